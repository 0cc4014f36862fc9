//===- TestModel.h - Model descriptions built by tests ----------*- C++ -*-===//
//
// Generated code emits its model description as constant data. Tests build
// the same records at run time from a list of taps and their names.
//
//===----------------------------------------------------------------------===//

#ifndef OZRA_TESTS_TESTMODEL_H
#define OZRA_TESTS_TESTMODEL_H

#include "drovn/OzraRuntime.h"

#include <cstring>
#include <string>
#include <vector>

namespace ozra_test {

struct TapSpec {
  /// Byte offset of the value in the model storage.
  uint64_t stateOffset;
  /// Width in bits.
  uint32_t typeBits;
  /// The tap's names; at least one.
  std::vector<std::string> names;
};

/// A model description that owns the records it points to. Not movable once
/// an instance uses it, since instances keep pointers into it.
class TestModel {
public:
  /// A model without trace instrumentation.
  TestModel(const char *name, uint64_t numStateBytes) {
    info.apiVersion = 1;
    info.numStateBytes = numStateBytes;
    info.modelName = name;
    info.traceInfo = nullptr;
  }

  /// A model with trace instrumentation.
  TestModel(const char *name, uint64_t numStateBytes,
            const std::vector<TapSpec> &tapSpecs, uint64_t capacity)
      : TestModel(name, numStateBytes) {
    for (const TapSpec &spec : tapSpecs) {
      for (const std::string &n : spec.names)
        names.insert(names.end(), n.begin(), n.end()), names.push_back('\0');
      OzraTraceTap tap{};
      tap.stateOffset = spec.stateOffset;
      tap.nameEndOffset = names.size() - 1;
      tap.typeBits = spec.typeBits;
      taps.push_back(tap);
    }
    names.push_back('\0');
    trace.numTraceTaps = taps.size();
    trace.traceTaps = taps.data();
    trace.traceTapNames = names.data();
    trace.traceBufferCapacity = capacity;
    info.traceInfo = &trace;
  }

  TestModel(const TestModel &) = delete;
  TestModel &operator=(const TestModel &) = delete;

  OzraRuntimeModelInfo info{};
  OzraModelTraceInfo trace{};
  std::vector<OzraTraceTap> taps;
  std::vector<char> names;
};

} // namespace ozra_test

#endif // OZRA_TESTS_TESTMODEL_H
