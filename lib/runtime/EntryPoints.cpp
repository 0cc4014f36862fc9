//===- EntryPoints.cpp - The exported C functions -------------------------===//
//
// Thin C boundary: every function checks what it must, forwards to the
// instance, and lets no C++ exception escape. The entry points have no error
// return, so anything that cannot be survived ends the process through
// fatalError.
//
//===----------------------------------------------------------------------===//

#include "ModelInstance.h"
#include "drovn/OzraRuntime.h"
#include "support/Messages.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

using namespace drovn::ozra::runtime::impl;

namespace {

constexpr uint64_t APIVersion = OZRA_RUNTIME_API_VERSION;
constexpr uint32_t StateMagic = OZRA_RUNTIME_STATE_MAGIC;
constexpr size_t HeaderSize = OZRA_RUNTIME_STATE_HEADER_SIZE;
/// Trace buffers keep their capacity in 32 bits and add a sentinel word.
constexpr uint64_t MaxTraceBufferCapacity = 0xFFFFFFFEull;

/// Runs \p body and turns any exception that would leave it into an internal
/// error naming \p what.
template <typename Fn> auto guarded(const char *what, Fn body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    fatalError(std::string("Out of memory while ") + what);
  } catch (const std::exception &e) {
    fatalError(std::string("Unexpected failure while ") + what + ": " +
               e.what());
  } catch (...) {
    fatalError(std::string("Unexpected failure while ") + what);
  }
}

uint32_t readMagic(const uint8_t *modelState) {
  uint32_t magic;
  // The storage pointer points at `modelState`; the magic lies before it.
  constexpr size_t MagicBeforeStorage =
      offsetof(OzraState, modelState) - offsetof(OzraState, magic);
  std::memcpy(&magic, modelState - MagicBeforeStorage, sizeof(magic));
  return magic;
}

/// The header of the block whose storage holds \p p at byte offset
/// \p offset (the storage pointer itself for 0), after the null and magic
/// checks.
OzraState *checkedState(uint8_t *p, uint64_t offset = 0) {
  if (!p)
    fatalError("State pointer is null");
  uint8_t *storage = p - offset;
  if (readMagic(storage) != StateMagic)
    fatalError("Incorrect magic number for state");
  return reinterpret_cast<OzraState *>(storage - HeaderSize);
}

OzraState *checkedPlainState(OzraState *state) {
  if (!state)
    fatalError("State pointer is null");
  return state;
}

ModelInstance *instanceOf(OzraState *state) {
  return static_cast<ModelInstance *>(state->impl);
}

OzraState *allocateInstance(const OzraRuntimeModelInfo *modelInfo,
                            const char *argString) {
  if (!modelInfo)
    fatalError("Model description pointer is null");
  if (modelInfo->apiVersion != APIVersion)
    fatalError("API version mismatch.\nMake sure to use an OzraRuntime "
               "release matching the brellig version used to build the "
               "hardware model.");
  if (modelInfo->traceInfo &&
      modelInfo->traceInfo->traceBufferCapacity > MaxTraceBufferCapacity)
    fatalError("Trace buffer capacity " +
               std::to_string(modelInfo->traceInfo->traceBufferCapacity) +
               " of model exceeds the maximum of " +
               std::to_string(MaxTraceBufferCapacity) + " words");

  uint64_t numStateBytes = modelInfo->numStateBytes;
  if (numStateBytes > SIZE_MAX - HeaderSize)
    fatalError("Out of memory: unable to allocate a state block of " +
               std::to_string(numStateBytes) + " storage bytes");
  void *block = std::calloc(1, HeaderSize + numStateBytes);
  if (!block)
    fatalError("Out of memory: unable to allocate a state block of " +
               std::to_string(HeaderSize + numStateBytes) + " bytes");
  auto *state = static_cast<OzraState *>(block);
  state->impl = guarded("creating a model instance", [&] {
    return new ModelInstance(modelInfo, argString, state);
  });
  state->magic = StateMagic;
  return state;
}

void deleteInstance(OzraState *state) {
  guarded("deleting a model instance", [&] {
    delete instanceOf(state);
    state->impl = nullptr;
  });
  std::free(state);
}

} // namespace

extern "C" {

uint64_t ozraRuntimeGetAPIVersion(void) { return APIVersion; }

OzraState *ozraRuntimeAllocateInstance(const OzraRuntimeModelInfo *modelInfo,
                                       const char *argString) {
  return allocateInstance(modelInfo, argString);
}

void ozraRuntimeDeleteInstance(OzraState *state) {
  if (!state)
    return;
  deleteInstance(state);
}

// onEval throws nothing, so the per-step entry points need no guard.
void ozraRuntimeOnEval(OzraState *state) {
  instanceOf(checkedPlainState(state))->onEval(state);
}

void ozraRuntimeOnInitialized(OzraState *state) {
  checkedPlainState(state);
  guarded("initializing a model instance",
          [&] { instanceOf(state)->onInitialized(state); });
}

OzraState *ozraRuntimeGetStateFromModelState(uint8_t *modelState,
                                             uint64_t offset) {
  return checkedState(modelState, offset);
}

uint8_t *ozraRuntimeIR_allocInstance(const OzraRuntimeModelInfo *modelInfo,
                                     const char *argString) {
  return allocateInstance(modelInfo, argString)->modelState;
}

void ozraRuntimeIR_onEval(uint8_t *modelState) {
  OzraState *state = checkedState(modelState);
  instanceOf(state)->onEval(state);
}

void ozraRuntimeIR_onInitialized(uint8_t *modelState) {
  OzraState *state = checkedState(modelState);
  guarded("initializing a model instance",
          [&] { instanceOf(state)->onInitialized(state); });
}

void ozraRuntimeIR_deleteInstance(uint8_t *modelState) {
  deleteInstance(checkedState(modelState));
}

uint64_t *ozraRuntimeIR_swapTraceBuffer(uint8_t *modelState) {
  OzraState *state = checkedState(modelState);
  return guarded("handing over a trace buffer",
                 [&] { return instanceOf(state)->swapTraceBuffer(); });
}

} // extern "C"
