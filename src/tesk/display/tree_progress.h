// The overall line of a transfer of many files (get, put, upload or sync of
// a directory): files done of the files known so far, bytes moved, rate,
// elapsed time and failures, kept on the bottom row of the live lines while
// the per-file bars are drawn above it. On a narrow terminal the rate goes
// first, then the bytes; the counts, the time and the failures stay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tesk/display/live_lines.h"

namespace tesk {

class TreeProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // A line drawn on fd in width columns (standard error and 0: the
  // process's live lines at the terminal's width), drawn at once.
  explicit TreeProgress(int fd, int width = 0);
  ~TreeProgress();
  TreeProgress(const TreeProgress&) = delete;
  TreeProgress& operator=(const TreeProgress&) = delete;

  // The line of the running command, or null.
  static TreeProgress* current();

  // Files found that will be transferred or checked.
  void found(int64_t files = 1);
  // A file is settled: transferred, found up to date, or failed.
  void done(bool failed);
  // A failure that is no file of the count (a directory that cannot be read).
  void failure();
  // Bytes moved (a file sent again counts again).
  void addBytes(int64_t n);

  // The live lines the line and its bars are drawn on.
  LiveLines& lines() { return *lines_; }

  // The last drawing, left above the live lines for good; later calls
  // draw nothing.
  void finish();

  std::string render(Clock::time_point now) const;

 private:
  void drawLocked(Clock::time_point now);
  std::string line(Clock::time_point now) const;
  void changed();

  const Clock::time_point start_;
  std::unique_ptr<LiveLines> own_;
  LiveLines* lines_;
  std::atomic<int64_t> known_{0}, done_{0}, failed_{0}, bytes_{0};
  mutable std::mutex mu_;
  bool finished_ = false;
  Clock::time_point lastDraw_;
};

// Shows the overall line for the lifetime of the scope when it is wanted
// (not for a dry run, which transfers nothing), the program's bars would
// be shown (a terminal, not quiet) and no line is shown yet: the one line
// of a command also covers what it runs inside (each tree of upload).
class TreeProgressScope {
 public:
  explicit TreeProgressScope(bool wanted = true);
  ~TreeProgressScope();
  TreeProgressScope(const TreeProgressScope&) = delete;
  TreeProgressScope& operator=(const TreeProgressScope&) = delete;

 private:
  TreeProgress* owned_ = nullptr;
};

// The counts of the current line, when there is one.
inline void TreeFound(int64_t files = 1) {
  if (auto* t = TreeProgress::current()) t->found(files);
}
inline void TreeDone(bool failed) {
  if (auto* t = TreeProgress::current()) t->done(failed);
}
inline void TreeFailure() {
  if (auto* t = TreeProgress::current()) t->failure();
}

}  // namespace tesk
