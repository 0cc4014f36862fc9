//===- TraceChoiceArgs.h - Trace choices from the argument map --*- C++ -*-===//
//
// Reads the keys that choose what a trace holds: "traceStart" and
// "traceEnd" (times such as 1.5us), "traceScope" and "traceExclude"
// (comma-separated path patterns), "traceDepth" (levels below the top
// scope, from 1) and "traceMaxSize" (bytes such as 512M or 2GB). A value
// that cannot be read is reported once, naming the key, the value and an
// example of a good one, and the key is ignored; the other keys still
// apply.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_RUNTIME_TRACECHOICEARGS_H
#define DROVN_OZRA_RUNTIME_TRACECHOICEARGS_H

#include "runtime/RuntimeArgs.h"
#include "trace/TraceChoice.h"

#include "llvm/ADT/STLFunctionalExtras.h"

namespace drovn::ozra::runtime::impl {

/// The trace choices in \p args for a model named \p modelName, each
/// unreadable value's warning line handed to \p warn in key order.
TraceChoice readTraceChoice(const ArgMap &args, llvm::StringRef modelName,
                            llvm::function_ref<void(llvm::StringRef)> warn);

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_RUNTIME_TRACECHOICEARGS_H
