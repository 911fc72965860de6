// A terminal progress bar: one row of the live lines (live_lines.h) with the
// label, percentage, the bar itself in the rest of the row, current and
// total sizes, the rate, and the elapsed and remaining time. The row always
// fits the terminal: when it is short the label is shortened in the middle
// first, then the bar, the rate and the sizes are left out, in that order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tesk/display/live_lines.h"

namespace tesk {

class TreeProgress;

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // A bar for total bytes (-1: unknown, drawn as a spinner) labelled with
  // the description. With a tree line the bar is a row of the same live
  // lines, above that line, and adds the bytes it moves forward to it; with
  // fd below 0 it only counts for the tree line and is never drawn.
  // Otherwise it is drawn on fd in width columns (standard error and 0:
  // the process's live lines at the terminal's width). The blank state is
  // drawn at once.
  ProgressBar(std::string label, int64_t total, int fd = 2, int width = 0, TreeProgress* tree = nullptr);
  // An unfinished bar leaves the live lines without a trace.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Moves to an absolute byte position. Redraws at most every 65 ms, except
  // the drawing that reaches the total; that one leaves the row for good.
  void Set64(int64_t position);
  // Jumps to offset; the bytes before it do not count toward the rate.
  void SetOffset(int64_t offset);
  // n more bytes that were there already (parts a continued upload finds
  // on the service): shown, but not counted toward the rate or the tree.
  void AddOffset(int64_t n);
  // Until Release, the bar stops one byte short of its total: bytes read
  // for an upload are not yet stored.
  void HoldBeforeTotal();
  // The transfer succeeded: the bar shows its total and leaves its row.
  void Complete();
  // The transfer failed: the row is left for good saying so, never 100 %.
  void Fail();

  int64_t position() const;
  bool finished() const;

  // The line for a given moment, without drawing it (for the tests).
  std::string render(Clock::time_point now) const;

  static constexpr std::chrono::milliseconds kThrottle{65};

 private:
  void moveLocked(int64_t position);
  void drawLocked(Clock::time_point now);
  void endLocked(const std::string& finalText);
  std::string renderLocked(Clock::time_point now, int width, bool failed = false) const;

  const std::string label_;
  const int64_t total_;
  const Clock::time_point start_;
  TreeProgress* const tree_;  // not owned
  std::unique_ptr<LiveLines> own_;
  LiveLines* lines_ = nullptr;  // null: never drawn
  LiveLines::Row row_ = 0;
  const int width_;
  mutable std::mutex mu_;
  int64_t pos_ = 0;
  int64_t offset_ = 0;
  bool hold_ = false;
  bool finished_ = false;
  unsigned spin_ = 0;
  Clock::time_point lastDraw_;
};

// Writes s to fd whole; a failure is ignored, as a drawing that cannot be
// made is no failure of the transfer.
void writeDrawing(int fd, const std::string& s);

// "1.5 MiB": sizes with binary units.
std::string formatBytes(int64_t bytes);
// "1h2m3s", "4m0s", "12s": whole seconds, largest unit first.
std::string formatSeconds(int64_t seconds);

}  // namespace tesk
