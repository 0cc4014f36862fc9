//===- StreamCapture.h - Standard streams into files, in process -*- C++
//-*-===//
//
// For code that writes its messages through C stdio and returns: standard
// output and error go to files from construction to `finish`, in this
// process, so the code's results stay at hand. Text buffered elsewhere, as
// in llvm::outs(), is not flushed here; run such code with runInChild.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_STREAMCAPTURE_H
#define OZRA_TESTS_STREAMCAPTURE_H

#include "Files.h"

#include <string>

namespace ozra_test {

class StreamCapture {
public:
  /// Flushes stdio and sends file descriptors 1 and 2 to files.
  StreamCapture();
  /// Gives the streams back unless `finish` did.
  ~StreamCapture();
  StreamCapture(const StreamCapture &) = delete;
  StreamCapture &operator=(const StreamCapture &) = delete;

  /// Flushes stdio, gives the streams back, and fills `out` and `err`.
  void finish();

  std::string out;
  std::string err;

private:
  void restore();

  TempDir dir;
  int savedOut = -1;
  int savedErr = -1;
};

} // namespace ozra_test

#endif // OZRA_TESTS_STREAMCAPTURE_H
