//===- TraceWindow.h - The stretch of time a trace writes -------*- C++ -*-===//
//
// A trace may hold only a window of the run: from the first time at or
// after its start to the last time at or before its end. Before the window
// nothing is written, but the values of the written signals are kept (a
// TraceValueShadow), and the first time inside writes all of them, as the
// initial values of a whole run are. After the window nothing is written at
// all. The window opens once and ends once, whatever the times do after:
// a time that goes back does not reopen or reclose it.
//
// WindowedRecords puts a window in front of a format's run loop for the
// trace walk (TraceRecords.h). Besides the walk's three members, the format
// provides
//
//   void openWindow(uint64_t time, const TraceValueShadow &values);
//     The window opens at `time`: write that time and the value of every
//     tap that `values` holds.
//
// and it may provide
//
//   bool keepRun(TraceValueShadow &values, const uint64_t *words,
//                uint64_t &pos, uint64_t runEnd, uint64_t size);
//     Takes a run before the window into `values` with its absorbRun, as
//     the walk's run function: for a format that does more per line of
//     words read (VCD evicts it from the caches). Without it, the run goes
//     into `values` directly.
//
//===----------------------------------------------------------------------===//

#ifndef DROVN_OZRA_TRACE_TRACEWINDOW_H
#define DROVN_OZRA_TRACE_TRACEWINDOW_H

#include "trace/TraceValueShadow.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace drovn::ozra::runtime::impl {

/// Where a trace stands with respect to its window.
class TraceWindow {
public:
  enum Phase : uint8_t {
    /// No time inside the window has opened yet.
    Before,
    /// The window is open: what comes is written.
    Inside,
    /// A time past the end has opened: nothing more is written.
    After,
  };

  /// A window from \p start to \p end (femtoseconds, both included); either
  /// may be absent.
  TraceWindow(std::optional<uint64_t> start, std::optional<uint64_t> end)
      : start(start), end(end) {}

  /// Whether a window with these bounds can hold any time.
  bool isEmpty() const { return start && end && *start > *end; }

  Phase phase() const { return current; }

  /// Moves the phase on for the time \p time, which opens: Before stays
  /// until a time reaches the start, Inside ends at a time past the end.
  /// True when this time opens the window.
  bool reach(uint64_t time) {
    if (current == After)
      return false;
    if (end && time > *end) {
      current = After;
      return false;
    }
    if (current == Before && start && time < *start)
      return false;
    lastInside = time;
    if (current == Inside)
      return false;
    current = Inside;
    return true;
  }

  /// The last time that opened inside the window, if one did.
  std::optional<uint64_t> lastTimeInside() const { return lastInside; }

private:
  std::optional<uint64_t> start, end;
  std::optional<uint64_t> lastInside;
  Phase current = Before;
};

/// Whether \p Format takes the runs before the window itself (keepRun).
template <class Format, class = void>
struct KeepsRunsBeforeWindow : std::false_type {};
template <class Format>
struct KeepsRunsBeforeWindow<
    Format,
    std::void_t<decltype(std::declval<Format &>().keepRun(
        std::declval<TraceValueShadow &>(), std::declval<const uint64_t *>(),
        std::declval<uint64_t &>(), uint64_t(0), uint64_t(0)))>>
    : std::true_type {};

/// \p Format's records seen through \p window: taken into \p shadow before
/// it, written inside it, skipped after it.
template <class Format> class WindowedRecords {
public:
  WindowedRecords(Format &format, TraceWindow &window, TraceValueShadow &shadow)
      : format(format), window(window), shadow(shadow) {}

  void openTime(uint64_t time) {
    bool wasInside = window.phase() == TraceWindow::Inside;
    if (window.reach(time))
      format.openWindow(time, shadow);
    else if (wasInside && window.phase() == TraceWindow::Inside)
      format.openTime(time);
  }

  bool recordRun(const uint64_t *words, uint64_t &pos, uint64_t runEnd,
                 uint64_t size) {
    switch (window.phase()) {
    case TraceWindow::Before:
      if constexpr (KeepsRunsBeforeWindow<Format>::value)
        return format.keepRun(shadow, words, pos, runEnd, size);
      else
        return shadow.absorbRun(words, pos, runEnd, size);
    case TraceWindow::Inside:
      return format.recordRun(words, pos, runEnd, size);
    case TraceWindow::After:
      // Nothing more is read: the rest of the buffer is left as it is.
      pos = size;
      return true;
    }
    return false;
  }

  void afterRecords() {
    if (window.phase() == TraceWindow::Inside)
      format.afterRecords();
  }

private:
  Format &format;
  TraceWindow &window;
  TraceValueShadow &shadow;
};

} // namespace drovn::ozra::runtime::impl

#endif // DROVN_OZRA_TRACE_TRACEWINDOW_H
