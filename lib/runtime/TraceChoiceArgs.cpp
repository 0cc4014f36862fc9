//===- TraceChoiceArgs.cpp - Trace choices from the argument map ----------===//

#include "TraceChoiceArgs.h"
#include "support/Messages.h"
#include "support/Quantities.h"

namespace drovn::ozra::runtime::impl {

namespace {

/// The warning line for key \p key whose value \p value cannot be read (or
/// is missing), with what the key takes: \p takes and \p example, a good
/// argument.
std::string invalidValueLine(llvm::StringRef key,
                             const std::optional<std::string> &value,
                             llvm::StringRef takes, llvm::StringRef example) {
  std::string text;
  if (value) {
    text = "Invalid value ";
    appendQuotedPath(text, *value);
    text += " for ";
  } else {
    text = "Missing value for ";
  }
  text += key;
  text += ", which takes ";
  text += takes;
  text += " (for example ";
  text += example;
  text += "). Ignoring it.";
  return formatMessageLine(MessageLevel::Warning, text);
}

/// Reads the value of \p key, if given, with \p read, which leaves it
/// unread (false) when it cannot; then \p warn is told.
template <class Read>
void readKey(const ArgMap &args, llvm::StringRef key, llvm::StringRef takes,
             llvm::StringRef example,
             llvm::function_ref<void(llvm::StringRef)> warn, Read &&read) {
  auto it = args.find(key.str());
  if (it == args.end())
    return;
  if (!it->second || !read(llvm::StringRef(*it->second)))
    warn(invalidValueLine(key, it->second, takes, example));
}

} // namespace

TraceChoice readTraceChoice(const ArgMap &args, llvm::StringRef modelName,
                            llvm::function_ref<void(llvm::StringRef)> warn) {
  TraceChoice choice(modelName);
  auto time = [](std::optional<uint64_t> &out) {
    return [&out](llvm::StringRef value) {
      out = parseTimeFemtoseconds(value);
      return out.has_value();
    };
  };
  auto patterns = [](auto set) {
    return [set](llvm::StringRef value) {
      std::optional<std::vector<TracePathPattern>> list =
          parseTracePathPatterns(value);
      if (list)
        set(std::move(*list));
      return list.has_value();
    };
  };
  const char *const Time = "a time: a decimal number with an optional unit "
                           "fs, ps, ns, us, ms or s";
  const char *const Patterns = "comma-separated signal path patterns";
  // Keys in byte-wise order, as the map holds them.
  readKey(args, "traceDepth", "a number of levels from 1", "traceDepth=2", warn,
          [&](llvm::StringRef v) {
            unsigned depth = 0;
            if (v.getAsInteger(10, depth) || depth == 0)
              return false;
            choice.signals.setMaxDepth(depth);
            return true;
          });
  readKey(args, "traceEnd", Time, "traceEnd=20us", warn,
          time(choice.windowEnd));
  readKey(args, "traceExclude", Patterns, "traceExclude=top/cpu/**/debug*",
          warn, patterns([&](std::vector<TracePathPattern> list) {
            choice.signals.setExcludePatterns(std::move(list));
          }));
  readKey(
      args, "traceMaxSize",
      "a size: a decimal number with an optional unit K, M, G, kB, MB or GB",
      "traceMaxSize=512M", warn, [&](llvm::StringRef v) {
        choice.maxFileSize = parseByteSize(v);
        return choice.maxFileSize.has_value();
      });
  readKey(args, "traceScope", Patterns, "traceScope=top/cpu,top/mem/*", warn,
          patterns([&](std::vector<TracePathPattern> list) {
            choice.signals.setScopePatterns(std::move(list));
          }));
  readKey(args, "traceStart", Time, "traceStart=1.5us", warn,
          time(choice.windowStart));
  return choice;
}

} // namespace drovn::ozra::runtime::impl
