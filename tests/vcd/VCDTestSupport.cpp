//===- VCDTestSupport.cpp - Driving traced models -------------------------===//

#include "VCDTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ozra_test {

// Only a reference to the model is kept, so the TestModel must outlive this instance.
TracedInstance::TracedInstance(const TestModel &model, const std::string &args)
    : model(model),
      modelState(ozraRuntimeIR_allocInstance(&model.info, args.c_str())) {}

TracedInstance::~TracedInstance() { remove(); }

// The state pointer that the runtime returns points just past the header, so stepping back 32
// bytes reaches it. The active buffer's address and fill count live there.
OzraState *TracedInstance::header() const {
  return reinterpret_cast<OzraState *>(modelState - 32);
}

void TracedInstance::initialize() { ozraRuntimeIR_onInitialized(modelState); }

// A record is one word holding the tap followed by the value words, and it may fill the buffer
// exactly. With a capacity of 16 and 14 words used, a one-word value ends at 16 and stays, while a
// two-word value would end at 17 and swaps first. The size is not checked again after the swap, so
// a record must fit an empty buffer.
void TracedInstance::record(uint64_t tap, const std::vector<uint64_t> &value) {
  OzraState *h = header();
  if (h->traceBufferSize + 1 + value.size() >
      model.info.traceInfo->traceBufferCapacity)
    swap();
  // Computed only after the possible swap, which replaces the buffer pointer and resets the count.
  uint64_t *words = h->traceBuffer + h->traceBufferSize;
  words[0] = tap;
  if (!value.empty())
    std::memcpy(words + 1, value.data(), value.size() * sizeof(uint64_t));
  h->traceBufferSize += uint32_t(1 + value.size());
}

// The caller must make sure that the words fit; unlike `record`, this never swaps.
void TracedInstance::writeWords(const std::vector<uint64_t> &words) {
  OzraState *h = header();
  if (!words.empty())
    std::memcpy(h->traceBuffer + h->traceBufferSize, words.data(),
                words.size() * sizeof(uint64_t));
  h->traceBufferSize += uint32_t(words.size());
}

void TracedInstance::swap() {
  OzraState *h = header();
  // The count is cleared only after the call, so during the hand-over the header still describes
  // the buffer being given away.
  h->traceBuffer = ozraRuntimeIR_swapTraceBuffer(modelState);
  h->traceBufferSize = 0;
  ++numSwaps;
}

void TracedInstance::setTime(uint64_t time) {
  // The time word is the first eight bytes of the model's storage.
  std::memcpy(modelState, &time, sizeof(time));
}

void TracedInstance::step(uint64_t time) {
  setTime(time);
  ozraRuntimeIR_onEval(modelState);
}

// Clearing the pointer makes a second call do nothing, so the destructor can follow an explicit
// removal.
void TracedInstance::remove() {
  if (!modelState)
    return;
  ozraRuntimeIR_deleteInstance(modelState);
  modelState = nullptr;
}

ChildResult runSmallTracedModel(const std::string &args, bool dropRoot) {
  static TestModel model("faulty", 32, {{8, 8, {"a/x"}}, {16, 70, {"y"}}},
                         /*capacity=*/16);
  // The group is changed before the user, because a process that has given up root may no longer
  // change its group. Doing this in the child leaves the test process's own rights alone.
  return runInChild([&] {
    // Permissions do not bind root; run the model as nobody instead.
    if (dropRoot && geteuid() == 0 &&
        (setgid(65534) != 0 || setuid(65534) != 0))
      failInChild("cannot drop root privileges");
    TracedInstance instance(model, args);
    instance.initialize();
    // Each pass writes 2 + 3 = 5 words, as the 70-bit tap needs two value words. Three passes fill
    // 15 of 16 words and the next one swaps, which gives 166 hand-overs in 500 passes, well above
    // the 100 required below.
    for (int s = 1; s <= 500; ++s) {
      instance.step(uint64_t(s));
      instance.record(0, {uint64_t(s)});
      instance.record(1, {uint64_t(s), 1});
    }
    if (instance.numSwaps < 100)
      failInChild("only " + std::to_string(instance.numSwaps) + " hand-overs");
    std::fputs("deleting\n", stderr);
    instance.remove();
  });
}

std::string quotedArgumentValue(const std::string &value) {
  std::string q = "\"";
  // Only quotes and backslashes get a backslash in front: a"b becomes "a\"b".
  for (char c : value) {
    if (c == '"' || c == '\\')
      q += '\\';
    q += c;
  }
  return q + "\"";
}

std::vector<UnopenablePath> unopenablePaths(const TempDir &dir,
                                            const std::string &fileName) {
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_all |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  std::string readOnly = dir.file("read-only");
  std::string quoted = dir.file("say \"hi\"");
  // If either directory cannot be made, the caller gets an empty list.
  if (mkdir(readOnly.c_str(), 0555) != 0 || mkdir(quoted.c_str(), 0755) != 0)
    return {};
  std::string missing = dir.file("missing/" + fileName);
  return {
      {"missing directory", missing, false, "\"" + missing + "\""},
      {"path is a directory", dir.path(), false, "\"" + dir.path() + "\""},
      {"read-only directory", readOnly + "/" + fileName, true,
       "\"" + readOnly + "/" + fileName + "\""},
      {"empty traceFile value", "", false, "\"\""},
      {"quotes in the path are escaped", quoted, false,
       "\"" + dir.path() + "/say \\\"hi\\\"\""},
      {"quotes and backslashes in a missing directory are escaped",
       dir.file("mi\"ss\\ing/" + fileName), false,
       "\"" + dir.path() + "/mi\\\"ss\\\\ing/" + fileName + "\""},
  };
}

ChildResult runWithLeavingPipeReader(const std::string &path, size_t readBytes,
                                     const std::function<ChildResult()> &run) {
  if (mkfifo(path.c_str(), 0600) != 0) {
    ChildResult failed;
    failed.failure = "mkfifo " + path + ": " + std::strerror(errno);
    return failed;
  }
  // The reader is a process of its own: a thread here would be copied
  // into the writing child by fork, which ThreadSanitizer cannot follow.
  // Trace files are opened without waiting for a reader, so the reader
  // opens its end first and says so through `ready`; it then waits for the
  // writer's first bytes (or its close), reads, and leaves.
  int ready[2];
  if (pipe(ready) != 0) {
    ChildResult failed;
    failed.failure = std::string("pipe: ") + std::strerror(errno);
    return failed;
  }
  pid_t reader = fork();
  if (reader == 0) {
    alarm(60); // should no writer ever come
    close(ready[0]);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    char signal = fd >= 0 ? 'y' : 'n';
    // The answer is sent even when the open failed, so the parent is not left waiting.
    if (write(ready[1], &signal, 1) != 1 || fd < 0)
      _exit(1);
    close(ready[1]);
    // A FIFO that no writer has opened yet reports neither data nor a
    // hang-up, so this waits for the writer.
    pollfd wait = {fd, POLLIN, 0};
    while (poll(&wait, 1, -1) < 0 && errno == EINTR)
      continue;
    // Back to blocking reads: otherwise a pause in the writer's output would make read fail and
    // end the loop before `readBytes` bytes had arrived.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char chunk[4096];
    for (size_t got = 0; got < readBytes;) {
      ssize_t n = read(fd, chunk, std::min(sizeof(chunk), readBytes - got));
      if (n <= 0)
        break;
      got += size_t(n);
    }
    // Skips the exit handlers and buffered output inherited from the parent.
    _exit(0);
  }
  // With the parent's copy of the write end closed, a reader that dies without answering shows up
  // as end of file instead of blocking the read below.
  close(ready[1]);
  char signal = 0;
  ssize_t got = reader > 0 ? read(ready[0], &signal, 1) : 0;
  close(ready[0]);
  if (got != 1 || signal != 'y') {
    // After a failed fork `reader` is -1, and waitpid would take that as any child.
    if (reader > 0)
      waitpid(reader, nullptr, 0);
    ChildResult failed;
    failed.failure = "the pipe's reader could not open " + path;
    return failed;
  }
  ChildResult result = run();
  if (reader > 0)
    waitpid(reader, nullptr, 0);
  return result;
}

} // namespace ozra_test
