// The overall line of a transfer of many files (get, put, upload or sync of
// a directory): files done of the files known so far, bytes moved, rate,
// elapsed time and failures, kept on the bottom line of the terminal while
// the per-file bars are drawn on the line above it. The line also owns the
// drawing of those bars and of the program's messages while it is shown, so
// that none of them lands inside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tesk {

class TreeProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // A line drawn on fd in width columns (0: the terminal's width at every
  // draw), drawn at once.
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

  // Draws a per-file bar's line above this one; last keeps that line and
  // starts the next bar on a fresh one.
  void drawBar(const std::string& line, bool last);
  // Runs write (a message going to a terminal) with the line taken away
  // first and drawn again below what write printed.
  void aroundMessage(const std::function<void()>& write);
  // The last drawing, ending the line; later calls draw nothing.
  void finish();

  std::string render(Clock::time_point now) const;

 private:
  void drawLocked(Clock::time_point now);
  std::string line(Clock::time_point now) const;
  int lineWidth() const;
  void changed();

  const int fd_;
  const int width_;
  const Clock::time_point start_;
  std::atomic<int64_t> known_{0}, done_{0}, failed_{0}, bytes_{0};
  mutable std::mutex mu_;
  bool barRow_ = false;  // a bar's row is right above the line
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
