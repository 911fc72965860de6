// A terminal progress bar drawn on one line of a terminal: label, percentage,
// the bar itself in the full width of the line, current and total sizes, the
// rate, and the elapsed and remaining time. Each bar serialises its own
// drawing; bars do not coordinate with each other or with the console mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tesk {

class TreeProgress;

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // A bar for total bytes (-1: unknown, drawn as a spinner), drawn on fd in
  // a line of width columns (0: the terminal's width, asked at every draw).
  // The blank state is drawn at once. With a tree line, the bar is drawn
  // above it and adds the bytes it moves forward to it; with fd below 0 it
  // only counts for the tree line and is never drawn.
  ProgressBar(std::string label, int64_t total, int fd = 2, int width = 0, TreeProgress* tree = nullptr);

  // Moves to an absolute byte position. Redraws at most every 65 ms, except
  // the drawing that reaches the total; that one ends the line.
  void Set64(int64_t position);
  // Jumps to offset; the bytes before it do not count toward the rate.
  void SetOffset(int64_t offset);

  int64_t position() const;
  bool finished() const;

  // The line for a given moment, without drawing it (for the tests).
  std::string render(Clock::time_point now) const;

  static constexpr std::chrono::milliseconds kThrottle{65};

 private:
  // last: the drawing that reaches the total, which ends the line.
  void drawLocked(Clock::time_point now, bool last = false);
  std::string renderLocked(Clock::time_point now, int width) const;
  int lineWidth() const;

  const std::string label_;
  const int64_t total_;
  const int fd_;
  const int width_;
  const Clock::time_point start_;
  TreeProgress* const tree_;  // not owned
  mutable std::mutex mu_;
  int64_t pos_ = 0;
  int64_t offset_ = 0;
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
