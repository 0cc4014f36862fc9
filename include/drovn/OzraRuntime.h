/*===- drovn/OzraRuntime.h - Run-time support for compiled models -*- C -*-===*\
|*                                                                            *|
|* The binary interface between models compiled by brellig and the runtime    *|
|* library libDROVNOzraRuntime: the constant model description, the state     *|
|* block of an instance, the print format descriptors and the exported entry  *|
|* points. Usable from C (C11) and C++.                                       *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/

#ifndef DROVN_OZRARUNTIME_H
#define DROVN_OZRARUNTIME_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define OZRA_RUNTIME_EXPORT __attribute__((visibility("default")))
#else
#define OZRA_RUNTIME_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The runtime API version that this header and library implement. */
#define OZRA_RUNTIME_API_VERSION 1u
/* Stored in OzraState.magic once an instance is fully allocated. */
#define OZRA_RUNTIME_STATE_MAGIC 0xAC1BB1CAu
/* Size of the state header; the model storage starts at this offset. */
#define OZRA_RUNTIME_STATE_HEADER_SIZE 32u
/* Written into the word just past the end of every trace buffer. */
#define OZRA_RUNTIME_TRACE_SENTINEL 0xABCD1234EFBA8765ull

/* One traced signal of a model. */
typedef struct OzraTraceTap {
  /* Byte offset of the signal's value within the model storage. */
  uint64_t stateOffset;
  /* Offset in the names pool of the NUL that ends this tap's last name. */
  uint64_t nameEndOffset;
  /* Width of the signal in bits. */
  uint32_t typeBits;
  uint32_t padding;
} OzraTraceTap;

/* Trace instrumentation of a model compiled with tracing. */
typedef struct OzraModelTraceInfo {
  /* Number of taps; may be 0. */
  uint64_t numTraceTaps;
  /* The taps, in tap-index order. */
  const OzraTraceTap *traceTaps;
  /* NUL-terminated tap names, tap by tap; a tap may have several names. */
  const char *traceTapNames;
  /* Number of 64-bit words in one trace buffer (below 2^32 - 1). */
  uint64_t traceBufferCapacity;
} OzraModelTraceInfo;

/* Constant description of a compiled model. */
typedef struct OzraRuntimeModelInfo {
  /* Must be OZRA_RUNTIME_API_VERSION. */
  uint64_t apiVersion;
  /* Size of the model storage that follows the state header. */
  uint64_t numStateBytes;
  /* Name of the model; may be null. */
  const char *modelName;
  /* Null when the model carries no trace instrumentation. */
  const OzraModelTraceInfo *traceInfo;
} OzraRuntimeModelInfo;

/* The state block of one instance: a 32-byte header, then the storage.
   The storage is a C99 flexible array member, which ISO C++ does not have;
   GCC and Clang accept it in C++ as an extension with the same layout, so
   their pedantic warning about it is silenced for this declaration only. */
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
typedef struct OzraState {
  /* The runtime's instance object; opaque to generated code. */
  void *impl;
  /* Words of the active trace buffer; null without a trace encoder. */
  uint64_t *traceBuffer;
  /* Number of words the model has written into the active buffer. */
  uint32_t traceBufferSize;
  /* OZRA_RUNTIME_STATE_MAGIC in a live block. */
  uint32_t magic;
  uint64_t reserved;
  /* The model storage; its first eight bytes hold the simulation time. */
  uint8_t modelState[];
} OzraState;
#if defined(__cplusplus) && defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* Kinds of print format descriptors. */
typedef enum OzraFormatKind {
  OzraFormatEnd = 0,
  OzraFormatString = 1,
  OzraFormatInlineString = 2,
  OzraFormatInteger = 3,
  OzraFormatChar = 4
} OzraFormatKind;

/* One segment of a print statement; a list ends with an OzraFormatEnd. */
typedef struct OzraFormatDescriptor {
  /* An OzraFormatKind; other values are skipped. */
  uint64_t kind;
  union {
    /* OzraFormatString: the bytes come from a pointer argument. */
    struct {
      uint64_t length;
      uint64_t unused;
    } string;
    /* OzraFormatInlineString: up to 15 bytes and a NUL. */
    char text[16];
    /* OzraFormatInteger: the value's words come from a pointer argument. */
    struct {
      int16_t bitWidth;
      int16_t minWidth;
      int8_t radix;
      char paddingChar;
      bool leftJustify;
      bool upperCase;
      bool isSigned;
      uint8_t unused[7];
    } integer;
  } payload;
} OzraFormatDescriptor;

/* Returns the runtime API version, always 1. */
OZRA_RUNTIME_EXPORT uint64_t ozraRuntimeGetAPIVersion(void);

/* Plain family: works on the state header. */
OZRA_RUNTIME_EXPORT OzraState *
ozraRuntimeAllocateInstance(const OzraRuntimeModelInfo *modelInfo,
                            const char *argString);
OZRA_RUNTIME_EXPORT void ozraRuntimeDeleteInstance(OzraState *state);
OZRA_RUNTIME_EXPORT void ozraRuntimeOnEval(OzraState *state);
OZRA_RUNTIME_EXPORT void ozraRuntimeOnInitialized(OzraState *state);

/* Returns the header of the block whose storage holds modelState at byte
 * offset `offset`. */
OZRA_RUNTIME_EXPORT OzraState *
ozraRuntimeGetStateFromModelState(uint8_t *modelState, uint64_t offset);

/* IR family: works on the model storage, 32 bytes past the header. */
OZRA_RUNTIME_EXPORT uint8_t *
ozraRuntimeIR_allocInstance(const OzraRuntimeModelInfo *modelInfo,
                            const char *argString);
OZRA_RUNTIME_EXPORT void ozraRuntimeIR_onEval(uint8_t *modelState);
OZRA_RUNTIME_EXPORT void ozraRuntimeIR_onInitialized(uint8_t *modelState);
OZRA_RUNTIME_EXPORT void ozraRuntimeIR_deleteInstance(uint8_t *modelState);
/* Hands the active trace buffer over and returns the words to fill next. */
OZRA_RUNTIME_EXPORT uint64_t *
ozraRuntimeIR_swapTraceBuffer(uint8_t *modelState);

/* Writes the segments of one print statement to the print output. */
OZRA_RUNTIME_EXPORT void ozraRuntimeIR_format(const OzraFormatDescriptor *fmt,
                                              ...);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layouts are fixed by the interface with generated code. */
#ifdef __cplusplus
#define OZRA_STATIC_ASSERT static_assert
#else
#define OZRA_STATIC_ASSERT _Static_assert
#endif
OZRA_STATIC_ASSERT(sizeof(OzraTraceTap) == 24, "OzraTraceTap layout");
OZRA_STATIC_ASSERT(offsetof(OzraTraceTap, nameEndOffset) == 8, "tap");
OZRA_STATIC_ASSERT(offsetof(OzraTraceTap, typeBits) == 16, "tap");
OZRA_STATIC_ASSERT(sizeof(OzraModelTraceInfo) == 32, "trace info layout");
OZRA_STATIC_ASSERT(offsetof(OzraModelTraceInfo, traceTaps) == 8, "trace");
OZRA_STATIC_ASSERT(offsetof(OzraModelTraceInfo, traceTapNames) == 16, "trace");
OZRA_STATIC_ASSERT(offsetof(OzraModelTraceInfo, traceBufferCapacity) == 24,
                   "trace");
OZRA_STATIC_ASSERT(sizeof(OzraRuntimeModelInfo) == 32, "model info layout");
OZRA_STATIC_ASSERT(offsetof(OzraRuntimeModelInfo, numStateBytes) == 8, "mi");
OZRA_STATIC_ASSERT(offsetof(OzraRuntimeModelInfo, modelName) == 16, "mi");
OZRA_STATIC_ASSERT(offsetof(OzraRuntimeModelInfo, traceInfo) == 24, "mi");
OZRA_STATIC_ASSERT(sizeof(OzraState) == 32, "state header layout");
OZRA_STATIC_ASSERT(offsetof(OzraState, traceBuffer) == 8, "state");
OZRA_STATIC_ASSERT(offsetof(OzraState, traceBufferSize) == 16, "state");
OZRA_STATIC_ASSERT(offsetof(OzraState, magic) == 20, "state");
OZRA_STATIC_ASSERT(offsetof(OzraState, reserved) == 24, "state");
OZRA_STATIC_ASSERT(offsetof(OzraState, modelState) == 32, "state");
OZRA_STATIC_ASSERT(sizeof(OzraFormatDescriptor) == 24, "descriptor layout");
OZRA_STATIC_ASSERT(offsetof(OzraFormatDescriptor, payload) == 8, "fmt");
OZRA_STATIC_ASSERT(offsetof(OzraFormatDescriptor, payload.integer.minWidth) ==
                       10,
                   "fmt");
OZRA_STATIC_ASSERT(offsetof(OzraFormatDescriptor, payload.integer.radix) == 12,
                   "fmt");
OZRA_STATIC_ASSERT(offsetof(OzraFormatDescriptor,
                            payload.integer.paddingChar) == 13,
                   "fmt");
OZRA_STATIC_ASSERT(offsetof(OzraFormatDescriptor,
                            payload.integer.leftJustify) == 14,
                   "fmt");
OZRA_STATIC_ASSERT(offsetof(OzraFormatDescriptor, payload.integer.upperCase) ==
                       15,
                   "fmt");
OZRA_STATIC_ASSERT(offsetof(OzraFormatDescriptor, payload.integer.isSigned) ==
                       16,
                   "fmt");
#undef OZRA_STATIC_ASSERT

#endif /* DROVN_OZRARUNTIME_H */
