// A terminal of a fixed width, fed the bytes a program wrote to it: the rows
// a user sees (scrollback included, the screen never limits the height), and
// the faults of a live display counted as they happen.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class Screen {
 public:
  explicit Screen(int width) : width_(width) {}

  // Carriage return, line feed, erase to the end of the line (ESC [ K) and
  // of the screen (ESC [ J), cursor up and down (ESC [ n A / B); colour
  // codes are ignored; a code point of three or four bytes takes two cells.
  void feed(const std::string& bytes);

  // Every row, trailing blanks dropped.
  std::vector<std::string> rows() const;
  // The last n rows that hold anything.
  std::vector<std::string> lastRows(size_t n) const;

  // A drawn row is text written after a carriage return and followed by
  // an erase of the row's rest (ESC [ K), as live rows are; a message, which
  // may wrap as it likes, ends with a line feed instead.
  // Drawn rows that went past the last column (the line wrapped).
  int wraps = 0;
  // Columns the widest drawn row reached.
  int widest = 0;
  // Redraws that wrote less than the row held and left without erasing
  // the rest: an old tail shown after new text.
  int staleTails = 0;

 private:
  void endSegment();
  void erase();
  std::vector<std::string>& row();

  const int width_;
  std::vector<std::vector<std::string>> cells_{1};
  size_t row_ = 0;
  int col_ = 0;
  // The redraw since the last carriage return.
  bool inSegment_ = false;
  bool erased_ = false;
  bool wrote_ = false;
  int pendingWraps_ = 0;
  int pendingWidest_ = 0;
  int heldBefore_ = 0;
};

}  // namespace testsupport
