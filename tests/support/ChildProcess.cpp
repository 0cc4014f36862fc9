//===- ChildProcess.cpp - Run test code with captured streams ------------===//

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace ozra_test {

namespace {
/// Where failInChild writes, in a child of runInChild.
std::string childFailurePath;
} // namespace

void failInChild(const std::string &why) {
  std::ofstream(childFailurePath, std::ios::binary) << why;
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

std::string ChildResult::describe() const {
  std::string text;
  if (WIFEXITED(status))
    text = "exited with status " + std::to_string(WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    text = "killed by signal " + std::to_string(WTERMSIG(status));
  else
    text = "wait status " + std::to_string(status);
  if (!failure.empty())
    text += ": " + failure;
  auto tail = [](const std::string &s) {
    return s.size() <= 2000 ? s : "..." + s.substr(s.size() - 2000);
  };
  if (!out.empty())
    text += "\nstdout: " + tail(out);
  if (!err.empty())
    text += "\nstderr: " + tail(err);
  if (!combined.empty())
    text += "\noutput: " + tail(combined);
  return text;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "ozra-test-XXXXXX").string();
  char *made = mkdtemp(pattern.data());
  if (!made) {
    std::perror("mkdtemp");
    std::abort();
  }
  dirPath = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dirPath, ec);
}

ChildResult runInChild(const std::function<void()> &body, bool mergeStreams) {
  TempDir dir;
  std::string outPath = dir.file("out"), errPath = dir.file("err");
  std::string failurePath = dir.file("failure");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    childFailurePath = failurePath;
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = mergeStreams
                    ? outFd
                    : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (outFd < 0 || errFd < 0)
      _exit(120);
    dup2(outFd, 1);
    dup2(errFd, 2);
    body();
    // Expectations that failed in the child fail it; its report of them is
    // in the captured output.
    std::exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  ChildResult result;
  result.status = status;
  result.failure = readFile(failurePath);
  result.exitedNormally = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
  if (mergeStreams) {
    result.combined = readFile(outPath);
  } else {
    result.out = readFile(outPath);
    result.err = readFile(errPath);
  }
  return result;
}

} // namespace ozra_test
