//===- SAIFFileReplacer.h - Replacing a file by a complete one --*- C++ -*-===//
//
// A SAIF file is written whole, again and again while the model runs: into
// a temporary file beside the target, which is then renamed onto it. The
// target is thus always absent or a complete file, whatever moment the
// process is killed at. The first failure (the temporary file cannot be
// made or written, the disk is full, the rename fails) is reported once,
// with the target's name; no further file is written then, and the last
// complete one stays.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_SAIF_SAIFFILEREPLACER_H
#define DROVN_OZRA_SAIF_SAIFFILEREPLACER_H

#include "llvm/ADT/StringRef.h"

#include <string>

namespace drovn::ozra::runtime::impl {

class SAIFFileReplacer {
public:
  /// Replaces \p target; messages call the format \p formatName.
  SAIFFileReplacer(std::string target, llvm::StringRef formatName);

  /// Whether the target can be written: it names no directory and the
  /// temporary file can be made (it is removed again), so that a target
  /// that can never be written is known at once; errno tells why not. The
  /// failure state starts afresh.
  bool checkWritable();
  /// Writes \p text into the temporary file and renames it onto the target;
  /// does nothing after a failure.
  void replace(llvm::StringRef text);

  /// True once a replacement failed.
  bool failed() const { return hasFailed; }
  const std::string &targetPath() const { return target; }
  const std::string &temporaryPath() const { return temporary; }

private:
  /// Marks the replacer failed, removes the temporary file and warns.
  void fail();

  std::string target;
  std::string temporary;
  std::string formatName;
  bool hasFailed = false;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_SAIF_SAIFFILEREPLACER_H
