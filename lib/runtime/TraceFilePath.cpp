//===- TraceFilePath.cpp - Where an instance writes its trace -------------===//

#include "ModelInstance.h"

namespace drovn::ozra::runtime::impl {

// Takes an instance's trace path from "traceFile" as given, or builds one when that key is absent
// or has no value.
std::filesystem::path
ModelInstance::getTraceFilePath(const std::string &suffix) const {
  auto it = args.find("traceFile");
  if (it != args.end() && it->second)
    return std::filesystem::path(*it->second);

  std::string name = modelInfo->modelName ? modelInfo->modelName : "";
  // Keeps the name one path component: "a/b" with ID 3 and ".vcd" gives "a_b_3.vcd".
  for (char &c : name)
    if (c == ' ' || c == '/' || c == '\\')
      c = '_';
  name += '_';
  name += std::to_string(instanceID);
  name += suffix;
  return std::filesystem::current_path() / name;
}

} // namespace drovn::ozra::runtime::impl
