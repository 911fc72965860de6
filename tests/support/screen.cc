/*
 * Replays the bytes a program wrote into a grid of cells and judges each redraw on the way. feed()
 * moves row_ and col_ and stores one code point per cell; a carriage return opens a segment, which
 * erase() and endSegment() settle. Wraps and widths stay pending until an erase follows the text,
 * so a wrapped message leaves the public counters alone. State carries over between feed() calls,
 * but an escape sequence or code point has to arrive whole in one call.
 */
#include "support/screen.h"

#include <algorithm>

namespace testsupport {

namespace {

// Cells a row holds up to its last non-blank one.
int used(const std::vector<std::string>& r) {
  int n = int(r.size());
  while (n > 0 && (r[size_t(n - 1)].empty() || r[size_t(n - 1)] == " ")) --n;
  return n;
}

// The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. A stray continuation
// byte counts as one, which keeps feed() moving.
size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 1;
}

}  // namespace

std::vector<std::string>& Screen::row() {
  while (cells_.size() <= row_) cells_.emplace_back();
  return cells_[row_];
}

void Screen::endSegment() {
  // A row that held 10 cells and was rewritten up to column 6 without an erase still shows old
  // ones.
  if (inSegment_ && wrote_ && !erased_ && col_ < heldBefore_) ++staleTails;
  inSegment_ = false;
  wrote_ = false;
  pendingWraps_ = 0;
  pendingWidest_ = 0;
}

void Screen::erase() {
  if (!inSegment_) return;
  if (wrote_) {
    // Text, then the rest of the row erased: a row the program drew.
    wraps += pendingWraps_;
    widest = std::max(widest, pendingWidest_);
    pendingWraps_ = 0;
  }
  // Also set when nothing was written yet: clearing first and drawing afterwards leaves no old
  // tail either.
  erased_ = true;
}

void Screen::feed(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      // Has to run before col_ and heldBefore_ change, since it judges the last redraw by them.
      endSegment();
      col_ = 0;
      inSegment_ = true;
      erased_ = false;
      heldBefore_ = used(row());
      ++i;
      continue;
    }
    if (c == '\n') {
      endSegment();
      // The column stays; only a carriage return goes back to 0.
      ++row_;
      row();
      ++i;
      continue;
    }
    if (c == 0x1b) {
      if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        int n = 0;
        bool number = false;
        while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) {
          if (bytes[j] != ';') n = n * 10 + (bytes[j] - '0'), number = true;
          ++j;
        }
        const char final = j < bytes.size() ? bytes[j] : '\0';
        if (!number) n = 1;
        auto& r = row();
        switch (final) {
          case 'K':
            if (size_t(col_) < r.size()) r.resize(size_t(col_));
            erase();
            break;
          case 'J':
            if (size_t(col_) < r.size()) r.resize(size_t(col_));
            cells_.resize(row_ + 1);
            erase();
            break;
          case 'A':
            endSegment();
            row_ = row_ >= size_t(n) ? row_ - size_t(n) : 0;
            break;
          case 'B':
            endSegment();
            row_ += size_t(n);
            row();
            break;
          default:
            break;  // colours and the rest change no cell
        }
        i = j + 1;
      } else {
        i += 2;
      }
      continue;
    }
    const size_t len = std::min(sequenceLength(c), bytes.size() - i);
    const int w = len >= 3 ? 2 : 1;
    // At width 80 a two-cell character at column 79 wraps, while a one-cell character fits there
    // and leaves col_ at 80.
    if (col_ + w > width_) {
      // Counted only if the program erases the rest of the row after it:
      // a message may wrap, a drawn row may not.
      if (inSegment_) ++pendingWraps_;
      ++row_;
      col_ = 0;
    }
    auto& r = row();
    if (r.size() < size_t(col_ + w)) r.resize(size_t(col_ + w));
    r[size_t(col_)] = bytes.substr(i, len);
    if (w == 2) r[size_t(col_ + 1)] = "";
    col_ += w;
    if (inSegment_) {
      wrote_ = true;
      // After a wrap at width 80, column 5 counts as 85.
      pendingWidest_ = std::max(pendingWidest_, col_ + (pendingWraps_ > 0 ? width_ : 0));
    }
    i += len;
  }
}

std::vector<std::string> Screen::rows() const {
  std::vector<std::string> out;
  for (const auto& r : cells_) {
    std::string s;
    // An empty cell after one of three or more bytes is the right half of a wide character and
    // adds nothing; other empty cells were skipped over and show as a blank.
    for (int k = 0; k < used(r); ++k) s += r[size_t(k)].empty() ? (k > 0 && r[size_t(k) - 1].size() >= 3 ? "" : " ") : r[size_t(k)];
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> Screen::lastRows(size_t n) const {
  std::vector<std::string> all = rows();
  while (!all.empty() && all.back().empty()) all.pop_back();
  if (all.size() > n) all.erase(all.begin(), all.end() - long(n));
  return all;
}

}  // namespace testsupport
