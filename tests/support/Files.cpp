//===- Files.cpp - Temporary directories and whole files ------------------===//

#include "Files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace ozra_test {

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file and an empty one both leave the stream without text, so callers cannot tell
  // them apart.
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ozra-test-XXXXXX").string();
  // mkdtemp fills in the six X's in place and returns a pointer into `pattern`, so the name is
  // copied to `dirPath` before `pattern` goes away.
  char *made = mkdtemp(pattern.data());
  if (!made) {
    std::perror("mkdtemp");
    std::abort();
  }
  dirPath = made;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dirPath, ec);
}

} // namespace ozra_test
