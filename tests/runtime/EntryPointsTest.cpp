//===- EntryPointsTest.cpp - The C interface of the shared library --------===//
//
// Everything here goes through the exported functions only, as generated
// code and drivers use them.
//
//===----------------------------------------------------------------------===//

#include "ChildProcess.h"
#include "TestModel.h"
#if OZRA_HAVE_FST
#include "fst/FSTCompressor.h"
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

using namespace ozra_test;
#if OZRA_HAVE_FST
using drovn::ozra::runtime::impl::FSTCompressor;
#endif

namespace {

// Prefix expected on a fatal message. expectInternalError() puts it in front of the text and adds
// the newline, so the tables below hold the bare message without either.
constexpr const char *InternalError = "[OzraRuntime] Internal Error: ";

/// Runs \p body in a child and expects it to abort with exactly the internal
/// error \p message on standard error and nothing on standard output.
void expectInternalError(const std::function<void()> &body,
                         const std::string &message) {
  // The body ends in an abort, which would take the whole test program with it, hence the child.
  // The streams stay separate here, because standard error is compared as a whole: a stray warning
  // before the fatal message fails the case as well.
  ChildResult r = runInChild(body);
  EXPECT_TRUE(r.aborted) << "wait status " << r.status;
  EXPECT_EQ(r.err, InternalError + message + "\n");
  EXPECT_EQ(r.out, "");
}

// Version 1 is also the value that InternalErrors brackets with its rejected versions 0 and 2, so
// a new API version means changing both tests.
TEST(EntryPoints, APIVersionNeedsNoInstance) {
  EXPECT_EQ(ozraRuntimeGetAPIVersion(), 1u);
}

// Tests that create instances do so in a child process, so that in every
// test the first instance has ID 0, whatever ran before in this process.
TEST(EntryPoints, BlockLayoutOfBothFamilies) {
  // One child holds an instance from each function family, so that the same checks run on both
  // blocks. The plain family hands out the header itself, the IR family a pointer to the model
  // state behind it.
  ChildResult r = runInChild(
      [] {
        TestModel model("top", 48);
        OzraState *plain = ozraRuntimeAllocateInstance(&model.info, nullptr);
        uint8_t *ir = ozraRuntimeIR_allocInstance(&model.info, "");
        // The header takes 32 bytes and the model state follows directly, so going back 32 bytes
        // from an IR pointer gives the header. The tests below use the same step whenever they
        // need header fields of an IR instance, and all of them break if the header changes size.
        OzraState *irHeader = reinterpret_cast<OzraState *>(ir - 32);
        for (OzraState *s : {plain, irHeader}) {
          EXPECT_NE(s->impl, nullptr);
          // The model has no taps, so there is no trace buffer: the pointer is null and the size
          // zero.
          EXPECT_EQ(s->traceBuffer, nullptr);
          EXPECT_EQ(s->traceBufferSize, 0u);
          EXPECT_EQ(s->magic, 0xAC1BB1CAu);
          EXPECT_EQ(s->reserved, 0u);
          // The model state must start out zeroed over its full 48 bytes, the size given to the
          // model above.
          for (int i = 0; i < 48; ++i)
            EXPECT_EQ(s->modelState[i], 0) << i;
          // The model state, not just the block, has to be 16-byte aligned. With a 32-byte header
          // this holds exactly when the block itself starts on a multiple of 16.
          EXPECT_EQ(reinterpret_cast<uintptr_t>(s->modelState) % 16, 0u);
        }
        EXPECT_EQ(ozraRuntimeGetStateFromModelState(ir, 0), irHeader);
        // The offset says how far the given pointer lies inside the model state. Here ir + 40 less
        // 40 is ir again, and 32 bytes further back is the header, the same result as with offset
        // 0.
        EXPECT_EQ(ozraRuntimeGetStateFromModelState(ir + 40, 40), irHeader);
        EXPECT_EQ(ozraRuntimeGetStateFromModelState(plain->modelState, 0),
                  plain);
        // Each family deletes with the kind of pointer it handed out: the header for the plain
        // function, the model state for the IR one.
        ozraRuntimeDeleteInstance(plain);
        ozraRuntimeIR_deleteInstance(ir);
      },
      /*mergeStreams=*/true);
  EXPECT_TRUE(r.exitedNormally) << r.combined;
}

TEST(EntryPoints, EmptyStorageStillHasAValidPointer) {
  ChildResult r = runInChild(
      [] {
        // With zero bytes of storage the IR pointer is one past the end of the header. It still
        // has to lead back to that header, and a whole life of initialisation, step and deletion
        // has to work with it. The null argument string is accepted too.
        TestModel model("empty", 0);
        uint8_t *p = ozraRuntimeIR_allocInstance(&model.info, nullptr);
        EXPECT_EQ(ozraRuntimeGetStateFromModelState(p, 0),
                  reinterpret_cast<OzraState *>(p - 32));
        ozraRuntimeIR_onInitialized(p);
        ozraRuntimeIR_onEval(p);
        ozraRuntimeIR_deleteInstance(p);
      },
      /*mergeStreams=*/true);
  EXPECT_TRUE(r.exitedNormally) << r.combined;
}

TEST(EntryPoints, InstanceIDsCountUpAndAreNeverReused) {
  // A fresh process, so that the first instance has ID 0.
  ChildResult r = runInChild([] {
    TestModel model("m", 8);
    // The debug argument makes the runtime print a creation message with the ID, which is how the
    // parent gets to see the numbers.
    OzraState *a = ozraRuntimeAllocateInstance(&model.info, "debug");
    OzraState *b = ozraRuntimeAllocateInstance(&model.info, "debug");
    // Deleting the first instance before creating the third is the point of the test: if IDs were
    // handed out again, the third would get 0 instead of 2.
    ozraRuntimeDeleteInstance(a);
    OzraState *c = ozraRuntimeAllocateInstance(&model.info, "debug");
    ozraRuntimeDeleteInstance(b);
    ozraRuntimeDeleteInstance(c);
  });
  ASSERT_TRUE(r.exitedNormally) << r.describe();
  // The newline in the pattern picks out the creation message. The deletion message also says
  // "with ID 0" but goes on with the step count, so it cannot match.
  EXPECT_NE(r.out.find("\"m\" with ID 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"m\" with ID 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"m\" with ID 2\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("with ID 3"), std::string::npos) << r.out;
}

TEST(EntryPoints, InternalErrors) {
  // Both models are static so that the lambdas without captures can use them. The first has no
  // taps; the second has one tap and a trace buffer of 4 words, the capacity that the size and
  // sentinel cases count from.
  static TestModel plainModel("plain", 16);
  static TestModel traced("traced", 16, {{8, 8, {"x"}}}, 4);
  struct Case {
    const char *name;
    std::function<void()> body;
    std::string message;
  };
  // Versions 0 and 2 lie on either side of the accepted 1, and must give this same text, one
  // through the plain allocation and the other through the IR one.
  const std::string apiMismatch =
      "API version mismatch.\nMake sure to use an OzraRuntime release "
      "matching the brellig version used to build the hardware model.";
  std::vector<Case> cases = {
      {"api version 0",
       [] {
         TestModel m("v0", 8);
         m.info.apiVersion = 0;
         ozraRuntimeAllocateInstance(&m.info, "debug");
       },
       apiMismatch},
      {"api version 2",
       [] {
         TestModel m("v2", 8);
         m.info.apiVersion = 2;
         ozraRuntimeIR_allocInstance(&m.info, "debug");
       },
       apiMismatch},
      {"null modelInfo", [] { ozraRuntimeIR_allocInstance(nullptr, ""); },
       "Model description pointer is null"},
      {"capacity of 2^32 - 1",
       [] {
         // 0xFFFFFFFF is 4294967295, the first capacity above the maximum of 4294967294.
         TestModel m("big", 16, {{8, 8, {"x"}}}, 0xFFFFFFFFull);
         ozraRuntimeIR_allocInstance(&m.info, "");
       },
       "Trace buffer capacity 4294967295 of model exceeds the maximum of "
       "4294967294 words"},
      {"capacity of 2^32",
       [] {
         // 2^32 would become 0 if it were cut to 32 bits before the check. The message has to show
         // the full 4294967296.
         TestModel m("big", 16, {{8, 8, {"x"}}}, 0x100000000ull);
         ozraRuntimeIR_allocInstance(&m.info, "");
       },
       "Trace buffer capacity 4294967296 of model exceeds the maximum of "
       "4294967294 words"},
      {"IR onEval null", [] { ozraRuntimeIR_onEval(nullptr); },
       "State pointer is null"},
      {"IR onInitialized null", [] { ozraRuntimeIR_onInitialized(nullptr); },
       "State pointer is null"},
      {"IR delete null", [] { ozraRuntimeIR_deleteInstance(nullptr); },
       "State pointer is null"},
      {"IR swap null", [] { ozraRuntimeIR_swapTraceBuffer(nullptr); },
       "State pointer is null"},
      {"recovery null", [] { ozraRuntimeGetStateFromModelState(nullptr, 0); },
       "State pointer is null"},
      {"plain onEval null", [] { ozraRuntimeOnEval(nullptr); },
       "State pointer is null"},
      {"plain onInitialized null", [] { ozraRuntimeOnInitialized(nullptr); },
       "State pointer is null"},
      {"IR onEval bad magic",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&plainModel.info, "");
         // The magic number is damaged after a proper allocation, so the entry point called next
         // is the one that has to notice. The following cases do the same for the other IR entry
         // points, each with a different wrong value.
         reinterpret_cast<OzraState *>(p - 32)->magic = 0x12345678;
         ozraRuntimeIR_onEval(p);
       },
       "Incorrect magic number for state"},
      {"IR onInitialized bad magic",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&plainModel.info, "");
         reinterpret_cast<OzraState *>(p - 32)->magic = 0;
         ozraRuntimeIR_onInitialized(p);
       },
       "Incorrect magic number for state"},
      {"IR delete bad magic",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&plainModel.info, "");
         reinterpret_cast<OzraState *>(p - 32)->magic = 1;
         ozraRuntimeIR_deleteInstance(p);
       },
       "Incorrect magic number for state"},
      {"IR swap bad magic",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&traced.info, "");
         reinterpret_cast<OzraState *>(p - 32)->magic = 2;
         ozraRuntimeIR_swapTraceBuffer(p);
       },
       "Incorrect magic number for state"},
      {"recovery with a wrong offset reads the reserved field",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&plainModel.info, "");
         // The pointer is 8 bytes into the model state while the offset claims 0. The header is
         // therefore looked for 8 bytes too late, and what is read there as the magic number does
         // not match.
         ozraRuntimeGetStateFromModelState(p + 8, 0);
       },
       "Incorrect magic number for state"},
      {"swap without instrumentation",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&plainModel.info, "");
         ozraRuntimeIR_swapTraceBuffer(p);
       },
       "swapTraceBuffer called on model without trace instrumentation"},
      {"swap of an empty buffer",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&traced.info, "");
         // A new instance has a buffer size of 0, so swapping right after the allocation hands
         // over nothing, which is an error and not a swap without effect.
         ozraRuntimeIR_swapTraceBuffer(p);
       },
       "Trace dispatch called on an empty buffer"},
      {"swap of more than the capacity",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&traced.info, "");
         // The buffer has room for 4 words, so 5 is the smallest size that is too large.
         reinterpret_cast<OzraState *>(p - 32)->traceBufferSize = 5;
         ozraRuntimeIR_swapTraceBuffer(p);
       },
       "Trace buffer size exceeds capacity"},
      {"sentinel overwritten, seen by the next step",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&traced.info, "");
         OzraState *s = reinterpret_cast<OzraState *>(p - 32);
         // Valid words have the indices 0 to 3; index 4 holds the sentinel right behind them. A
         // step has to find the damage even though no swap was asked for.
         s->traceBuffer[4] = 0;
         ozraRuntimeIR_onEval(p);
       },
       "Trace buffer sentinel overwritten"},
      {"sentinel overwritten, seen by deletion",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&traced.info, "");
         // Without a step or a swap in between, deletion is the last chance to report the damaged
         // sentinel, and it must abort there too.
         reinterpret_cast<OzraState *>(p - 32)->traceBuffer[4] = 7;
         ozraRuntimeIR_deleteInstance(p);
       },
       "Trace buffer sentinel overwritten"},
      {"sentinel checked before the size",
       [] {
         uint8_t *p = ozraRuntimeIR_allocInstance(&traced.info, "");
         OzraState *s = reinterpret_cast<OzraState *>(p - 32);
         // Two things are wrong at once, the sentinel and a size of 9 in a buffer of 4. The
         // message expected is the sentinel's, which fixes the order of the two checks.
         s->traceBuffer[4] = 7;
         s->traceBufferSize = 9;
         ozraRuntimeIR_swapTraceBuffer(p);
       },
       "Trace buffer sentinel overwritten"},
  };
  // A traced model whose description lacks the taps or the names that the
  // trace file needs, with each format this build writes.
  const std::string nullTapArrays =
      "Trace tap array or names pool pointer is null";
  // VCD is tested in each build, FST only where the build has it: without FST support that request
  // gets a DummyTraceEncoder, which would not give this error.
  std::vector<const char *> traceKeys = {"vcd"};
  if (OZRA_HAVE_FST)
    traceKeys.push_back("fst");
  for (const char *key : traceKeys) {
    // The trace goes to /dev/null, so the aborted children leave no file behind.
    std::string args = std::string(key) + ";traceFile=/dev/null";
    // The lambda copies the argument string, because the string belongs to this loop pass and the
    // body runs only later, in the loop over all cases.
    cases.push_back({"null names pool",
                     [args] {
                       TestModel m("t", 16, {{8, 8, {"x"}}}, 4);
                       m.trace.traceTapNames = nullptr;
                       uint8_t *p =
                           ozraRuntimeIR_allocInstance(&m.info, args.c_str());
                       ozraRuntimeIR_onInitialized(p);
                     },
                     nullTapArrays});
    // The same error through the plain family, this time with two taps and the names left in
    // place, so that the missing taps array alone has to cause it.
    cases.push_back({"null taps array",
                     [args] {
                       TestModel m("t", 16, {{8, 8, {"x"}}, {0, 1, {"y"}}}, 4);
                       m.trace.traceTaps = nullptr;
                       OzraState *s =
                           ozraRuntimeAllocateInstance(&m.info, args.c_str());
                       ozraRuntimeOnInitialized(s);
                     },
                     nullTapArrays});
  }
  // Each case runs in a child of its own, so an abort ends that case alone and the remaining ones
  // still run.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expectInternalError(c.body, c.message);
  }
}

TEST(EntryPoints, NullTapArraysThatNoTraceReads) {
  // Without a trace file nothing reads the taps or names, and a model
  // without taps has none to read.
  TempDir dir;
  std::string emptyTrace = "vcd;traceFile=" + dir.file("empty.vcd");
  struct Case {
    uint64_t numTaps;
    // The first two cases claim one tap but ask for no trace. The third asks for a VCD trace but
    // claims no taps. In all three the null arrays must go unnoticed.
    std::string args;
  } cases[] = {{1, ""}, {1, "other"}, {0, emptyTrace}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ChildResult r = runInChild([&] {
      TestModel m("t", 16, {{8, 8, {"x"}}}, 4);
      // The model is built with a real tap and its description changed afterwards, so the buffer
      // capacity of 4 stays in place even when the tap count is set to 0.
      m.trace.numTraceTaps = c.numTaps;
      m.trace.traceTaps = nullptr;
      m.trace.traceTapNames = nullptr;
      uint8_t *p = ozraRuntimeIR_allocInstance(&m.info, c.args.c_str());
      ozraRuntimeIR_onInitialized(p);
      ozraRuntimeIR_onEval(p);
      ozraRuntimeIR_deleteInstance(p);
    });
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // Proves that the third case did trace: a file is written for a model without taps. Without this
  // check the case would also pass if tracing had been skipped.
  EXPECT_TRUE(std::filesystem::exists(dir.file("empty.vcd")));
}

TEST(EntryPoints, DeletingNullOrImplLessStatesIsHarmless) {
  ChildResult r = runInChild([] {
    ozraRuntimeDeleteInstance(nullptr);
    // A header without impl: deletion only frees the block.
    auto *s = static_cast<OzraState *>(std::calloc(1, 40));
    // The block is zeroed, so impl is null, and 40 bytes are the 32 of the header plus 8 of model
    // state. The magic number has to be set by hand, because the IR deletion aborts without it.
    s->magic = 0xAC1BB1CA;
    ozraRuntimeDeleteInstance(s);
    s = static_cast<OzraState *>(std::calloc(1, 40));
    s->magic = 0xAC1BB1CA;
    // A second block is needed because the first is already freed. This one goes in by its model
    // state pointer, as the IR family expects.
    ozraRuntimeIR_deleteInstance(s->modelState);
  });
  EXPECT_TRUE(r.exitedNormally) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(EntryPoints, StateBlockThatCannotBeAllocated) {
  ChildResult r = runInChild([] {
    // 2^62 is 4611686018427387904, and with the 32-byte header the block comes to the
    // 4611686018427387936 bytes named in the message. The sum still fits in 64 bits, so it is the
    // allocation that fails and not the arithmetic.
    TestModel m("huge", uint64_t(1) << 62);
    ozraRuntimeAllocateInstance(&m.info, "");
  });
  EXPECT_TRUE(r.aborted);
  // A sanitizer's allocator may say a word of its own first.
  const std::string expected = std::string(InternalError) +
                               "Out of memory: unable to allocate a state "
                               "block of 4611686018427387936 bytes\n";
  // This has to stop the test if the output is too short: the subtraction below would wrap around
  // and substr() would throw.
  ASSERT_GE(r.err.size(), expected.size());
  EXPECT_EQ(r.err.substr(r.err.size() - expected.size()), expected);
}

TEST(EntryPoints, DummyTraceEncoderHandsTheSameBufferBack) {
  TempDir dir;
  std::filesystem::path old = std::filesystem::current_path();
  // The children start in an empty directory, so a trace file written under a default name would
  // show up in the check at the end.
  std::filesystem::current_path(dir.path());
  TestModel model("top", 16, {{8, 8, {"x"}}}, 8);
  // Without FST support a request for FST gets a DummyTraceEncoder too.
  std::vector<const char *> argStrings = {""};
  // With FST support these strings would set up a real trace, so they join the list only in builds
  // without it. Two of them also name vcd, which must not lead to a VCD file instead.
  if (!OZRA_HAVE_FST)
    argStrings.insert(argStrings.end(), {"fst", "vcd;fst", "fst;vcd"});
  for (const char *args : argStrings) {
    SCOPED_TRACE(args);
    ChildResult r = runInChild([&] {
      uint8_t *p = ozraRuntimeIR_allocInstance(&model.info, args);
      OzraState *s = reinterpret_cast<OzraState *>(p - 32);
      uint64_t *first = s->traceBuffer;
      ozraRuntimeIR_onInitialized(p);
      // Each round plays the part of generated code: write two words, report the size, step, swap.
      // Repeating it ten times shows that the same buffer keeps coming back and not just the first
      // time.
      for (int i = 0; i < 10; ++i) {
        s->traceBuffer[0] = 0;
        s->traceBuffer[1] = i;
        s->traceBufferSize = 2;
        ozraRuntimeIR_onEval(p);
        uint64_t *next = ozraRuntimeIR_swapTraceBuffer(p);
        if (next != first)
          failInChild("the buffer handed back is not the one handed over");
        // The caller stores the returned pointer and sets the size back to zero itself before it
        // writes again.
        s->traceBuffer = next;
        s->traceBufferSize = 0;
      }
      ozraRuntimeIR_deleteInstance(p);
    });
    EXPECT_TRUE(r.exitedNormally) << r.describe();
    EXPECT_EQ(r.out, "");
    // Expected exactly once in an instance's life, however many buffers are handed over
    // afterwards.
    std::string fstError =
        "[OzraRuntime] ERROR: FST tracing was requested but DROVN was not "
        "built with FST support (DROVN_LIBFST_ENABLED=OFF).\n";
    EXPECT_EQ(r.err, std::string(args).find("fst") != std::string::npos
                         ? fstError
                         : std::string());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow. The checks above are non-fatal, so a failed one does not skip this line.
  std::filesystem::current_path(old);
}

/// The messages of one whole instance life, both streams in one file so that
/// their order shows.
std::string lifeMessages(const OzraRuntimeModelInfo *info, const char *args,
                         int steps) {
  ChildResult r = runInChild(
      [&] {
        OzraState *s = ozraRuntimeAllocateInstance(info, args);
        // Half of the steps, rounded down, come before the initialisation and the rest after it.
        // With 3 steps that is 1 and 2, with 4 it is 2 and 2. The deletion message has to count
        // both halves.
        for (int i = 0; i < steps / 2; ++i)
          ozraRuntimeOnEval(s);
        ozraRuntimeOnInitialized(s);
        for (int i = steps / 2; i < steps; ++i)
          ozraRuntimeOnEval(s);
        ozraRuntimeDeleteInstance(s);
      },
      /*mergeStreams=*/true);
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  return r.combined;
}

TEST(EntryPoints, MessagesOfAnInstanceLife) {
#if OZRA_HAVE_FST
  // What the build does with FST chains: LZ4 where it has it, else zlib.
  const std::string fstChains =
      OZRA_HAVE_LZ4 ? std::string("compressed with LZ4")
                    : "compressed with zlib level " +
                          std::to_string(FSTCompressor::ChainZlibLevel);
#endif
  // Three models cover the variants of the messages: one without instrumentation, one with a tap,
  // and one whose name is null, which is printed as <NULL>.
  TestModel bare("bare", 8);
  TestModel traced("Counter", 16, {{8, 8, {"x"}}}, 8);
  TestModel unnamed(nullptr, 8);
  const std::string noInstrumentation =
      "[OzraRuntime] WARNING: Tracing has been requested but model \"bare\" "
      "contains no instrumentation. No trace will be produced.\n"
      "\t\tMake sure to compile the model with tracing enabled and that it "
      "contains observed signals.\n";
  // The cases without debug show which messages come regardless: none for plain use, the missing
  // instrumentation warning when a trace is requested. "Debug;VCD" stays silent because keys are
  // case-sensitive. With debug, the malformed argument is reported before the listing, which is
  // sorted by key and not in input order. For the bare model, "fst" gives the instrumentation
  // warning in builds with and without FST support.
  struct Case {
    const OzraRuntimeModelInfo *info;
    const char *args;
    int steps;
    std::string expected;
  } cases[] = {
    {&bare.info, nullptr, 3, ""},
    {&bare.info, "", 3, ""},
    {&bare.info, "vcd", 3, noInstrumentation},
    {&bare.info, "fst", 0, noInstrumentation},
    {&bare.info, "Debug;VCD", 0, ""},
    {&bare.info, "debug;x=\"1;2\";vcd;bad key", 4,
     "[OzraRuntime] WARNING: Malformed runtime argument: Invalid key for "
     "key \"bad\", ignoring\n"
     "[OzraRuntime] Argument string for instance ID 0: "
     "debug;x=\"1;2\";vcd;bad key\n"
     "[OzraRuntime] Parsed argument(s):\n"
     "[OzraRuntime]   debug\n"
     "[OzraRuntime]   vcd\n"
     "[OzraRuntime]   x = \"1;2\"\n"
     "[OzraRuntime] Created instance of model \"bare\" with ID 0\n"
     "[OzraRuntime] Model \"bare\" does not have trace instrumentation.\n" +
         noInstrumentation +
         "[OzraRuntime] Instance with ID 0 initialized\n"
         "[OzraRuntime] Deleting instance of model \"bare\" with ID 0 after "
         "4 step(s)\n"},
#if OZRA_HAVE_FST
    {&traced.info, "fst;debug;traceFile=/dev/null", 0,
     "[OzraRuntime] Argument string for instance ID 0: "
     "fst;debug;traceFile=/dev/null\n"
     "[OzraRuntime] Parsed argument(s):\n"
     "[OzraRuntime]   debug\n"
     "[OzraRuntime]   fst\n"
     "[OzraRuntime]   traceFile = \"/dev/null\"\n"
     "[OzraRuntime] Created instance of model \"Counter\" with ID 0\n"
     "[OzraRuntime] Model \"Counter\" has trace instrumentation.\n"
     "[OzraRuntime] Created FST trace file: \"/dev/null\"\n"
     "[OzraRuntime] FST trace file \"/dev/null\": chains " +
         fstChains +
         "\n"
         "[OzraRuntime] Starting trace worker thread.\n"
         "[OzraRuntime] Instance with ID 0 initialized\n"
         "[OzraRuntime] Deleting instance of model \"Counter\" with ID 0 after "
         "0 step(s)\n"
         "[OzraRuntime] Trace worker thread finished.\n"},
#else
    {&traced.info, "fst;debug", 0,
     "[OzraRuntime] Argument string for instance ID 0: fst;debug\n"
     "[OzraRuntime] Parsed argument(s):\n"
     "[OzraRuntime]   debug\n"
     "[OzraRuntime]   fst\n"
     "[OzraRuntime] Created instance of model \"Counter\" with ID 0\n"
     "[OzraRuntime] Model \"Counter\" has trace instrumentation.\n"
     "[OzraRuntime] ERROR: FST tracing was requested but DROVN was not "
     "built with FST support (DROVN_LIBFST_ENABLED=OFF).\n"
     "[OzraRuntime] Instance with ID 0 initialized\n"
     "[OzraRuntime] Deleting instance of model \"Counter\" with ID 0 after "
     "0 step(s)\n"},
#endif
    {&unnamed.info, "debug;vcd", 2,
     "[OzraRuntime] Argument string for instance ID 0: debug;vcd\n"
     "[OzraRuntime] Parsed argument(s):\n"
     "[OzraRuntime]   debug\n"
     "[OzraRuntime]   vcd\n"
     "[OzraRuntime] Created instance of model \"<NULL>\" with ID 0\n"
     "[OzraRuntime] Model \"<NULL>\" does not have trace "
     "instrumentation.\n"
     "[OzraRuntime] WARNING: Tracing has been requested but model "
     "\"<NULL>\" contains no instrumentation. No trace will be produced.\n"
     "\t\tMake sure to compile the model with tracing enabled and that it "
     "contains observed signals.\n"
     "[OzraRuntime] Instance with ID 0 initialized\n"
     "[OzraRuntime] Deleting instance of model \"<NULL>\" with ID 0 after "
     "2 step(s)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args ? c.args : "(null)");
    // The whole output is compared, so a message that is added, lost or moved fails the case.
    EXPECT_EQ(lifeMessages(c.info, c.args, c.steps), c.expected);
  }
}

TEST(EntryPoints, MessagesOfATracedInstanceLife) {
  TempDir dir;
  std::string path = dir.file("c.vcd");
  TestModel traced("Counter", 16, {{8, 8, {"x"}}}, 8);
  std::string args = "debug;vcd;traceFile=" + path;
  // The two steps fall one before and one after the initialisation, and the count is 2. The worker
  // starts before the instance reports itself initialised and finishes after the deletion message,
  // so deletion waits for it. In the listing traceFile comes before vcd, although the string has
  // them the other way round.
  EXPECT_EQ(lifeMessages(&traced.info, args.c_str(), 2),
            "[OzraRuntime] Argument string for instance ID 0: " + args +
                "\n"
                "[OzraRuntime] Parsed argument(s):\n"
                "[OzraRuntime]   debug\n"
                "[OzraRuntime]   traceFile = \"" +
                path +
                "\"\n"
                "[OzraRuntime]   vcd\n"
                "[OzraRuntime] Created instance of model \"Counter\" with ID "
                "0\n"
                "[OzraRuntime] Model \"Counter\" has trace instrumentation.\n"
                "[OzraRuntime] Created VCD trace file: \"" +
                path +
                "\"\n"
                "[OzraRuntime] Starting trace worker thread.\n"
                "[OzraRuntime] Instance with ID 0 initialized\n"
                "[OzraRuntime] Deleting instance of model \"Counter\" with ID "
                "0 after 2 step(s)\n"
                "[OzraRuntime] Trace worker thread finished.\n");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(EntryPoints, SwapMessageShowsTheReportedSize) {
  TestModel traced("t", 16, {{8, 8, {"x"}}}, 8);
  ChildResult r = runInChild([&] {
    uint8_t *p = ozraRuntimeIR_allocInstance(&traced.info, "debug");
    OzraState *s = reinterpret_cast<OzraState *>(p - 32);
    // Nothing is written to the buffer; only the reported size counts for the message. 6 is within
    // the capacity of 8, so the first swap succeeds.
    s->traceBufferSize = 6;
    ozraRuntimeIR_swapTraceBuffer(p);
    // The second swap aborts because of the empty buffer, but its message with size 0 must already
    // be out by then. The message therefore has to come before the check.
    s->traceBufferSize = 0;
    ozraRuntimeIR_swapTraceBuffer(p);
  });
  EXPECT_TRUE(r.aborted);
  EXPECT_NE(r.out.find("[OzraRuntime] Consuming trace buffer of size 6 for "
                       "instance ID 0\n[OzraRuntime] Consuming trace buffer "
                       "of size 0 for instance ID 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, std::string(InternalError) +
                       "Trace dispatch called on an empty buffer\n");
}

TEST(EntryPoints, UnusableWorkingDirectoryFallsBackToDummyTraceEncoder) {
  // The default trace path needs the working directory; when it is gone the
  // instance warns and still accepts trace buffers.
  TestModel traced("t", 16, {{8, 8, {"x"}}}, 8);
  ChildResult r = runInChild([&] {
    TempDir gone;
    // The child first enters the directory and then removes it, which leaves the process in a
    // working directory that no longer has a path.
    if (chdir(gone.path().c_str()) != 0 || rmdir(gone.path().c_str()) != 0)
      failInChild("cannot remove the working directory");
    // No traceFile is given, so the path has to be built from the working directory, and that is
    // what fails here.
    uint8_t *p = ozraRuntimeIR_allocInstance(&traced.info, "vcd");
    OzraState *s = reinterpret_cast<OzraState *>(p - 32);
    ozraRuntimeIR_onInitialized(p);
    s->traceBuffer[0] = 0;
    s->traceBuffer[1] = 1;
    s->traceBufferSize = 2;
    ozraRuntimeIR_onEval(p);
    uint64_t *first = s->traceBuffer;
    // Getting the same buffer back is the mark of the DummyTraceEncoder, as in the test for it
    // above.
    if (ozraRuntimeIR_swapTraceBuffer(p) != first)
      failInChild("the buffer handed back is not the one handed over");
    ozraRuntimeIR_deleteInstance(p);
  });
  EXPECT_TRUE(r.exitedNormally) << r.describe();
  EXPECT_EQ(r.out, "");
  // rfind() with position 0 matches only at the very start, so this is a prefix check. The reason
  // in the middle of the warning comes from the failure itself, so only the text before and after
  // it is compared.
  EXPECT_EQ(r.err.rfind("[OzraRuntime] WARNING: Unable to set up VCD tracing "
                        "for instance ID 0: ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find(". No trace will be produced.\n"), std::string::npos)
      << r.err;
}

} // namespace
