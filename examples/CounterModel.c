/*===- CounterModel.c - A hand-written sample model -----------------------===*\
|*                                                                            *|
|* The design: a clock derived from the simulation time; an 8-bit counter    *|
|* that counts rising edges while enabled; an enable that drops for one      *|
|* cycle in sixteen; a 2-bit state that steps whenever the counter wraps;    *|
|* and a 100-bit bus that shifts in a pseudo-random bit every cycle.         *|
|*                                                                            *|
\*===----------------------------------------------------------------------===*/

#include "CounterModel.h"

#include <string.h>

/* Layout of the model storage. The first eight bytes are the time word. */
enum {
  OffsetTime = 0,
  OffsetClk = 8,
  OffsetCount = 9,
  OffsetEn = 10,
  OffsetState = 11,
  OffsetBus = 16,   /* 100 bits in two words; bits 100 to 127 stay zero */
  OffsetCycle = 32, /* 64-bit cycle count, not traced */
  OffsetLfsr = 40,  /* 32-bit random source, not traced */
  NumStateBytes = 48
};

/* Tap indices, in the order of the tap array. */
enum { TapClk, TapCount, TapEn, TapBus, TapState, NumTaps };

/* Names of the taps, tap by tap; count and bus carry an alias each. */
static const char TapNames[] = "clk\0"
                               "core/count\0"
                               "count_out\0"
                               "core/sub/en\0"
                               "core/data/bus\0"
                               "bus_out\0"
                               "core/sub/ctrl/state";

static const OzraTraceTap Taps[NumTaps] = {
    /* stateOffset, nameEndOffset (the NUL after the tap's last name),
     * typeBits */
    {OffsetClk, 3, 1, 0},    {OffsetCount, 24, 8, 0}, {OffsetEn, 36, 1, 0},
    {OffsetBus, 58, 100, 0}, {OffsetState, 78, 2, 0},
};

/* Small buffers, so that a run of a few thousand cycles hands over many. */
#define TRACE_BUFFER_CAPACITY 256u

static const OzraModelTraceInfo TraceInfo = {NumTaps, Taps, TapNames,
                                             TRACE_BUFFER_CAPACITY};

const OzraRuntimeModelInfo CounterModelInfo = {
    OZRA_RUNTIME_API_VERSION, NumStateBytes, "Counter", &TraceInfo};

static OzraState *headerOf(uint8_t *storage) {
  return (OzraState *)(storage - OZRA_RUNTIME_STATE_HEADER_SIZE);
}

/* Appends the trace record of tap `tap` with `numWords` value words. When
 * the record would not fit, the filled buffer is handed over first. */
static void traceRecord(uint8_t *storage, uint64_t tap, const void *value,
                        uint32_t numWords) {
  OzraState *header = headerOf(storage);
  if (!header->traceBuffer)
    return;
  if (header->traceBufferSize + 1 + numWords > TRACE_BUFFER_CAPACITY) {
    header->traceBuffer = ozraRuntimeIR_swapTraceBuffer(storage);
    header->traceBufferSize = 0;
  }
  uint64_t *words = header->traceBuffer + header->traceBufferSize;
  words[0] = tap;
  memcpy(words + 1, value, numWords * sizeof(uint64_t));
  header->traceBufferSize += 1 + numWords;
}

/* Writes an 8-bit or 1-bit signal and records it if it changed. */
static void setByte(uint8_t *storage, unsigned offset, uint64_t tap,
                    uint8_t value) {
  if (storage[offset] == value)
    return;
  storage[offset] = value;
  uint64_t word = value;
  traceRecord(storage, tap, &word, 1);
}

static const OzraFormatDescriptor PrintCycle[] = {
    {OzraFormatInlineString, {.text = "cycle "}},
    {OzraFormatInteger,
     {.integer =
          {.bitWidth = 64, .minWidth = 0, .radix = 10, .paddingChar = ' '}}},
    {OzraFormatInlineString, {.text = ": count = "}},
    {OzraFormatInteger,
     {.integer =
          {.bitWidth = 8, .minWidth = -1, .radix = 10, .paddingChar = ' '}}},
    {OzraFormatChar, {.text = ""}},
    {OzraFormatEnd, {.text = ""}},
};

void counterInit(uint8_t *storage) {
  storage[OffsetEn] = 1;
  uint64_t bus[2] = {0x0123456789abcdefull, 0x5a5a5ull};
  memcpy(storage + OffsetBus, bus, sizeof(bus));
  uint32_t seed = 0xace1u;
  memcpy(storage + OffsetLfsr, &seed, sizeof(seed));
}

/* One step of a 32-bit Galois LFSR; returns the bit shifted out. */
static unsigned nextRandomBit(uint8_t *storage) {
  uint32_t lfsr;
  memcpy(&lfsr, storage + OffsetLfsr, sizeof(lfsr));
  unsigned bit = lfsr & 1u;
  lfsr = (lfsr >> 1) ^ (bit ? 0x80200003u : 0u);
  memcpy(storage + OffsetLfsr, &lfsr, sizeof(lfsr));
  return bit;
}

void counterEval(uint8_t *storage) {
  uint64_t time;
  memcpy(&time, storage + OffsetTime, sizeof(time));
  uint8_t clk = (uint8_t)((time / COUNTER_HALF_PERIOD) & 1u);
  int risingEdge = clk && !storage[OffsetClk];
  setByte(storage, OffsetClk, TapClk, clk);

  if (risingEdge) {
    uint64_t cycle;
    memcpy(&cycle, storage + OffsetCycle, sizeof(cycle));
    ++cycle;
    memcpy(storage + OffsetCycle, &cycle, sizeof(cycle));

    if (storage[OffsetEn]) {
      uint8_t count = (uint8_t)(storage[OffsetCount] + 1u);
      setByte(storage, OffsetCount, TapCount, count);
      if (count == 0)
        setByte(storage, OffsetState, TapState,
                (uint8_t)((storage[OffsetState] + 1u) & 3u));
    }
    setByte(storage, OffsetEn, TapEn, cycle % 16 != 15);

    /* Shift the bus left by one, taking a random bit in at bit 0. */
    uint64_t bus[2];
    memcpy(bus, storage + OffsetBus, sizeof(bus));
    bus[1] = ((bus[1] << 1) | (bus[0] >> 63)) & ((1ull << 36) - 1);
    bus[0] = (bus[0] << 1) | nextRandomBit(storage);
    memcpy(storage + OffsetBus, bus, sizeof(bus));
    traceRecord(storage, TapBus, bus, 2);

    if (cycle % COUNTER_PRINT_INTERVAL == 0) {
      uint64_t count = storage[OffsetCount];
      ozraRuntimeIR_format(PrintCycle, &cycle, &count, '\n');
    }
  }

  time += COUNTER_HALF_PERIOD;
  memcpy(storage + OffsetTime, &time, sizeof(time));
}
