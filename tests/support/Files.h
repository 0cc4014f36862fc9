//===- Files.h - Temporary directories and whole files ----------*- C++ -*-===//

#ifndef OZRA_TESTS_FILES_H
#define OZRA_TESTS_FILES_H

#include <string>

namespace ozra_test {

/// Reads a whole file; returns the empty string when it cannot be read.
std::string readFile(const std::string &path);

/// A fresh, empty directory in the system's temporary directory (TMPDIR,
/// else /tmp), removed with everything in it by the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return dirPath; }
  std::string file(const std::string &name) const {
    return dirPath + "/" + name;
  }

private:
  std::string dirPath;
};

} // namespace ozra_test

#endif // OZRA_TESTS_FILES_H
