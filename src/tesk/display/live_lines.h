// The live lines at the bottom of standard error's terminal: one row per
// running transfer's bar and, for a tree, the overall line below them. Every
// row is cut to the terminal's width minus one, so nothing ever wraps and the
// cursor always knows how many rows to go up; the whole block is drawn again,
// each row cleared to its end, whenever one of them changes. Messages are
// written above the block (see console.h), a finished row is left above it
// for good, and an interrupt ends the block before the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tesk {

// Columns of standard error's terminal (80 when it tells none), read again
// after each SIGWINCH.
int terminalColumns();

// Colour codes are written only when NO_COLOR is unset and TERM is not
// "dumb"; the live lines only on a terminal whose TERM is not "dumb".
bool colourWanted();
bool liveWanted();

// Columns that text takes on a terminal: escape sequences none, every code
// point one, except that a sequence of three or four bytes (a CJK character,
// an emoji) takes two.
int64_t displayWidth(const std::string& text);

// text cut to at most width columns; escape sequences are kept whole, and a
// text cut inside a colour gets the reset.
std::string clipToWidth(const std::string& text, int64_t width);

// text with its middle given up for "..." so that it takes at most width
// columns, cut at whole code points; a third of the room goes to the head,
// the rest to the tail.
std::string shortenMiddle(const std::string& text, int64_t width);

class LiveLines {
 public:
  using Row = uint64_t;

  // The block of this process on standard error.
  static LiveLines& get();

  // A block drawn on fd, width columns and height rows (0: the terminal's).
  explicit LiveLines(int fd, int width = 0, int height = 0) : fd_(fd), width_(width), height_(height) {}

  // Columns a row may take: the width minus one.
  int room() const;

  // A new row for a bar, below the bars already shown; drawn on set.
  Row open();
  void set(Row row, const std::string& text);
  // The row leaves the block; a non-empty final text is written above the
  // block for good, an empty one leaves no trace.
  void close(Row row, const std::string& finalText);

  // The bottom line (empty: none).
  void setTotal(const std::string& text);
  // The bottom line drawn a last time as text and left above the block
  // for good.
  void endTotal(const std::string& text);

  // Whether anything is shown.
  bool active() const;

  // Runs write (a message to the terminal) with the block taken away first
  // and drawn again below what write printed.
  void aroundMessage(const std::function<void()>& write);

  // Every row drawn a last time and ended; later calls draw nothing. For
  // the end of the process.
  void endAll();

 private:
  struct Line {
    Row id;
    std::string text;
  };
  // Clears what is shown, row by row, and leaves the cursor at the start
  // of its top row.
  std::string eraseLocked();
  // The rows as they are now, the cursor left at the end of the last one.
  std::string drawLocked();
  void redrawLocked();
  int rowsLimit() const;

  const int fd_;
  const int width_;
  const int height_;
  mutable std::mutex mu_;
  std::vector<Line> bars_;
  std::string total_;
  Row next_ = 1;
  int shown_ = 0;  // rows on the screen, the cursor on the last
  bool ended_ = false;
};

// Makes Ctrl-C end the live lines cleanly: they are drawn a last time and
// ended, one line says the run was interrupted, and the process ends by the
// signal (status 130). Installed once, with the first live line.
void catchInterruptForLiveLines();

}  // namespace tesk
