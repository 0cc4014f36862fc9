//===- RuntimeArgs.h - The runtime argument string --------------*- C++ -*-===//
//
// What an instance is given at allocation: the map of its arguments, the
// trace format they ask for, and the parser that reads the string into the
// map.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_RUNTIME_RUNTIMEARGS_H
#define DROVN_OZRA_RUNTIME_RUNTIMEARGS_H

#include "llvm/ADT/STLFunctionalExtras.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace drovn::ozra::runtime::impl {

/// The requested trace format of an instance.
enum class TraceMode : uint32_t { None = 0, VCD = 1, FST = 2, SAIF = 3 };

/// Runtime arguments: key to optional value, ordered byte-wise by key. A key
/// given without "=" has no value; "k=" has the empty one.
using ArgMap = std::map<std::string, std::optional<std::string>>;

/// The trace format that \p args ask for: "saif" wins over "fst", which
/// wins over "vcd".
TraceMode traceModeOf(const ArgMap &args);

/// Parses the runtime argument string \p text into \p map, handing each
/// malformed argument's warning line to \p warn, in string order. A later
/// argument with the same key replaces the earlier one.
void parseArgString(llvm::StringRef text, ArgMap &map,
                    llvm::function_ref<void(llvm::StringRef)> warn);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_RUNTIME_RUNTIMEARGS_H
