//===- Process.cpp - Children and programs with captured streams ----------===//

#include "Process.h"

#include "Files.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace ozra_test {

namespace {
/// Where failInChild writes, in a child of runForked.
std::string childFailurePath;
} // namespace

void failInChild(const std::string &why) {
  // The temporary stream closes at the end of this statement, so the reason is on disk before
  // _exit, which runs no destructors and flushes no stdio.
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
  // Keeps the end of long output: of 2500 bytes, "..." and the bytes from offset 500 on.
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

ChildResult runForked(const std::function<int()> &body, bool mergeStreams) {
  TempDir dir;
  std::string outPath = dir.file("out"), errPath = dir.file("err");
  std::string failurePath = dir.file("failure");
  // Text still buffered at the fork would be copied into the child and written a second time, into
  // its captured output.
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
    // When merged, both descriptors share one open file and thus one offset, so neither stream
    // overwrites the other.
    int errFd = mergeStreams
                    ? outFd
                    : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (outFd < 0 || errFd < 0)
      _exit(120);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // exit does not unwind the stack, so the child's copy of `dir` is not destroyed and the files
    // remain for the parent to read.
    std::exit(body());
  }
  int status = 0;
  // A signal handled in the parent can interrupt the wait before the child has ended, so it is
  // repeated.
  while (waitpid(pid, &status, 0) < 0) {
  }
  ChildResult result;
  result.status = status;
  result.failure = readFile(failurePath);
  // A child ended by another signal, such as SIGALRM, leaves both flags false; `status` still
  // holds the signal.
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

ChildResult runProgram(const std::vector<std::string> &argv,
                       bool mergeStreams) {
  return runForked(
      [&] {
        // The alarm survives exec and ends a program that never returns.
        alarm(60);
        std::vector<char *> args;
        for (const std::string &a : argv)
          args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // An empty `argv` leaves just the null terminator, so nothing is run. Since execv returns
        // only on failure, reaching the next statement means that no program started.
        if (!args.empty() && args[0])
          execv(args[0], args.data());
        failInChild("cannot run " + (argv.empty() ? "nothing" : argv[0]));
        return 127;
      },
      mergeStreams);
}

std::string findProgram(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry stands for the current directory: "/bin::/opt" tries /bin, then ".", then
    // /opt.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

} // namespace ozra_test
