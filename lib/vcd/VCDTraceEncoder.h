//===- VCDTraceEncoder.h - Trace encoder writing VCD files ------*- C++ -*-===//

#ifndef DROVN_OZRA_VCD_VCDTRACEENCODER_H
#define DROVN_OZRA_VCD_VCDTRACEENCODER_H

#include "trace/TraceEncoder.h"

#include <filesystem>

namespace drovn::ozra::runtime::impl {

/// Writes the signals of a model's trace taps into a Value Change Dump file.
class VCDTraceEncoder final : public TraceEncoder {
public:
  VCDTraceEncoder(const OzraRuntimeModelInfo *modelInfo, OzraState *state,
                  const std::filesystem::path &outFilePath, bool debug);
  ~VCDTraceEncoder() override;

protected:
  bool initialize(const OzraState *state) override;
  void startUpWorker() override;
  void encode(TraceBuffer &buffer) override;
  void windDownWorker() override;
  void finalize(const OzraState *state) override;

private:
  std::filesystem::path outFilePath;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_VCD_VCDTRACEENCODER_H
