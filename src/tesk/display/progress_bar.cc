/*
 * Turns byte positions into the text of one row, hands it to a LiveLines block and passes movement
 * on to a TreeProgress. Calls that move the bar lock mu_ and go through moveLocked, which feeds
 * the tree, stores the position and then either ends the row at the total or draws it if the
 * throttle allows. renderLocked computes the fields from that state, and layout fits them into the
 * columns. Once finished_ is set, movement is ignored, so a row is closed once. A tree given to a
 * bar must outlive it.
 */
#include "tesk/display/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/io.h"
#include "tesk/display/tree_progress.h"

namespace tesk {

namespace {

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";
// Spinner style 14, for a bar without a total.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
// The label keeps a column of this width while the row has room, so that
// the bars of a tree line up; it is shortened to kMinLabel before any
// field is left out, and the bar gets at least kMinCells cells.
constexpr int64_t kLabelColumn = 30;
constexpr int64_t kMinLabel = 12;
constexpr int64_t kMinCells = 10;

// What a row shows besides its label.
struct Fields {
  std::string state;  // percentage, spinner or "failed"
  bool bar = false;
  double fraction = 0;
  std::string sizes, rate, time;
};

std::string padTo(const std::string& text, int64_t width) {
  const int64_t w = displayWidth(text);
  return w >= width ? text : text + std::string(size_t(width - w), ' ');
}

// The arrowhead takes the last filled cell, so the result is n columns wide either way: 0.5 of 10
// gives "====>" and five blanks, 1.0 gives ten "=" and no arrow.
std::string cells(double fraction, int64_t n) {
  const int64_t filled = std::clamp<int64_t>(int64_t(fraction * double(n)), 0, n);
  std::string out;
  if (filled > 0) {
    const bool colour = colourWanted();
    if (colour) out += kGreen;
    out.append(size_t(filled >= n ? filled : filled - 1), '=');
    if (filled < n) out += ">";
    if (colour) out += kReset;
  }
  out.append(size_t(n - filled), ' ');
  return out;
}

// The row in at most room columns: the label shortened first (down to
// kMinLabel), then the bar, the rate and the sizes left out in that order.
std::string layout(const std::string& label, const Fields& f, int64_t room) {
  struct Choice {
    bool bar, sizes, rate;
  };
  // Tried in order; the first that leaves the label enough room wins. A spinner or failed row has
  // no bar and starts at the second.
  const Choice choices[] = {{true, true, true}, {false, true, true}, {false, true, false}, {false, false, false}};
  const int64_t labelFull = displayWidth(label);
  const int64_t labelCap = std::max(kLabelColumn, room / 3);
  for (size_t k = 0; k < std::size(choices); ++k) {
    const Choice& c = choices[k];
    if (c.bar && !f.bar) continue;
    std::string info;
    if (c.sizes && !f.sizes.empty()) info = f.sizes;
    if (c.rate && !f.rate.empty()) info += (info.empty() ? "" : ", ") + f.rate;
    if (!info.empty()) info = " (" + info + ")";
    const std::string tail = info + " [" + f.time + "]";
    // Everything but the label, at its smallest: 1 for the blank before the state, 3 for " [" and
    // "]", kMinCells for the bar. With 79 columns, a state of 4 and a tail of 40 this is 58, which
    // leaves 21 for the label.
    const int64_t rest = 1 + displayWidth(f.state) + (c.bar ? 3 + kMinCells : 0) + displayWidth(tail);
    const int64_t labelRoom = room - rest;
    const bool last = k + 1 == std::size(choices);
    // A label shorter than kMinLabel asks only for its own width. The last choice is taken however
    // little is left; labelW is then raised to 0 if negative, and the row is clipped.
    if (labelRoom < std::min(labelFull, kMinLabel) && !last) continue;
    // A short label is padded to the common column, a longer one may take up to a third of a wide
    // row: a label of 60 gets 50 at 150 columns but 30 at 79, if that much is left.
    int64_t labelW = std::min(labelRoom, labelFull < kLabelColumn ? kLabelColumn : std::min(labelFull, labelCap));
    labelW = std::max<int64_t>(labelW, 0);
    std::string row = padTo(shortenMiddle(label, labelW), labelW) + " " + f.state;
    // rest already contains kMinCells, so it is added back: the bar takes what the label left over
    // and the row comes out exactly room columns wide.
    if (c.bar) row += " [" + cells(f.fraction, room - labelW - rest + kMinCells) + "]";
    return clipToWidth(row + tail, room);
  }
  return {};
}

}  // namespace

void writeDrawing(int fd, const std::string& s) {
  // A line that cannot be drawn is no failure of the transfer.
  (void)common::writeAll(fd, s.data(), s.size());
}

std::string formatBytes(int64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  double f = static_cast<double>(bytes);
  size_t i = 0;
  while (f >= 1024 && i + 1 < std::size(units)) {
    f /= 1024;
    ++i;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", f, units[i]);
  return buf;
}

std::string formatSeconds(int64_t s) {
  if (s < 0) s = 0;
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "h%" PRId64 "m%" PRId64 "s", s / 3600, s / 60 % 60, s % 60);
  } else if (s >= 60) {
    std::snprintf(buf, sizeof buf, "%" PRId64 "m%" PRId64 "s", s / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRId64 "s", s);
  }
  return buf;
}

ProgressBar::ProgressBar(std::string label, int64_t total, int fd, int width, TreeProgress* tree)
    : label_(std::move(label)), total_(total < 0 ? -1 : total), start_(Clock::now()), tree_(tree), width_(width) {
  if (fd >= 0) {
    if (tree) {
      // Sharing the tree's block matters: two blocks on one terminal would each move the cursor
      // without counting the other's rows.
      lines_ = &tree->lines();
    } else if (fd == STDERR_FILENO && width == 0) {
      lines_ = &LiveLines::get();
    } else {
      own_ = std::make_unique<LiveLines>(fd, width);
      lines_ = own_.get();
    }
    row_ = lines_->open();
  }
  std::lock_guard<std::mutex> lk(mu_);
  drawLocked(start_);
}

ProgressBar::~ProgressBar() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!finished_) endLocked("");
}

void ProgressBar::Set64(int64_t position) {
  std::lock_guard<std::mutex> lk(mu_);
  moveLocked(position);
}

// Needs mu_ held. addBytes takes the tree's own lock, so the order is bar first, then tree; the
// tree must not call back into a bar.
void ProgressBar::moveLocked(int64_t position) {
  if (finished_) return;
  // A step back gives a negative number, which addBytes drops, so repeated bytes count again: 0 to
  // 100, back to 40 and up to 100 adds 160.
  if (tree_) tree_->addBytes(position - pos_);
  pos_ = position;
  const auto now = Clock::now();
  if (total_ >= 0 && pos_ >= total_ && !hold_) {
    // The last drawing is never throttled away, and the row is left.
    endLocked(renderLocked(now, lines_ ? lines_->room() : 0));
    return;
  }
  // The position is kept when the drawing is skipped, and no timer catches up: a later call past
  // the throttle shows it.
  if (now - lastDraw_ >= kThrottle) drawLocked(now);
}

void ProgressBar::SetOffset(int64_t offset) {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_) return;
  offset_ = offset;
  pos_ = offset;  // bytes that were there already: not moved by this run
  lastDraw_ = Clock::time_point{};  // the jump is shown at once
  moveLocked(offset);
}

void ProgressBar::AddOffset(int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_ || n <= 0) return;
  // Moving both by n leaves pos_ - offset_, from which the rate is made, as it was, and moveLocked
  // then sees a step of 0 for the tree.
  offset_ += n;
  pos_ += n;
  moveLocked(pos_);
}

void ProgressBar::HoldBeforeTotal() {
  std::lock_guard<std::mutex> lk(mu_);
  hold_ = true;
}

void ProgressBar::Complete() {
  std::lock_guard<std::mutex> lk(mu_);
  // Cleared first, since a held bar does not take the ending branch of moveLocked. With a known
  // total the jump also credits the tree with the rest: at 60 of 100 it adds 40.
  hold_ = false;
  moveLocked(total_ < 0 ? pos_ : std::max(pos_, total_));
  // Without a total moveLocked has no end to reach, so the row is ended here.
  if (total_ < 0 && !finished_) endLocked(renderLocked(Clock::now(), lines_ ? lines_->room() : 0));
}

void ProgressBar::Fail() {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_) return;
  endLocked(renderLocked(Clock::now(), lines_ ? lines_->room() : 0, true));
}

int64_t ProgressBar::position() const {
  std::lock_guard<std::mutex> lk(mu_);
  return pos_;
}

bool ProgressBar::finished() const {
  std::lock_guard<std::mutex> lk(mu_);
  return finished_;
}

std::string ProgressBar::render(Clock::time_point now) const {
  std::lock_guard<std::mutex> lk(mu_);
  return renderLocked(now, lines_ ? lines_->room() : (width_ > 0 ? width_ - 1 : 79));
}

void ProgressBar::drawLocked(Clock::time_point now) {
  lastDraw_ = now;
  // The spinner steps once per drawing, so it stands still while no call moves the bar.
  ++spin_;
  if (lines_) lines_->set(row_, renderLocked(now, lines_->room()));
}

// Callers check finished_ first: row_ is given up here and must not be set or closed again.
void ProgressBar::endLocked(const std::string& finalText) {
  finished_ = true;
  if (lines_) lines_->close(row_, finalText);
}

std::string ProgressBar::renderLocked(Clock::time_point now, int room, bool failed) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // A position moved back below the offset counts as 0 rather than giving a negative rate.
  const int64_t counted = std::max<int64_t>(pos_ - offset_, 0);
  const double rate = elapsed > 0 ? static_cast<double>(counted) / elapsed : 0;
  Fields f;
  f.rate = formatBytes(static_cast<int64_t>(rate)) + "/s";
  const std::string elapsedText = formatSeconds(static_cast<int64_t>(elapsed));

  if (total_ < 0) {
    f.state = failed ? "failed" : kSpinner[spin_ % std::size(kSpinner)];
    f.sizes = formatBytes(pos_);
    f.time = elapsedText;
    return layout(label_, f, room);
  }
  int64_t shown = std::clamp<int64_t>(pos_, 0, total_);
  // Read but not yet stored: one byte short.
  if (hold_ && shown >= total_ && total_ > 0) shown = total_ - 1;
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(shown) / static_cast<double>(total_);
  f.sizes = formatBytes(shown) + "/" + formatBytes(total_);
  if (failed) {
    f.state = "failed";
    f.time = elapsedText;
    return layout(label_, f, room);
  }
  char pct[8];
  // Truncated, not rounded: 199 of 200 gives 99%, as does a held bar of 200 that has read
  // everything.
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
  // Bytes left over the average rate since the start: 700 left at 100 per second gives "7s". The
  // "?" stays while the rate is 0, which also avoids the division.
  std::string remaining = "?";
  if (shown >= total_) {
    remaining = "0s";
  } else if (rate > 0) {
    remaining = formatSeconds(static_cast<int64_t>(static_cast<double>(total_ - shown) / rate));
  }
  f.state = pct;
  f.bar = true;
  f.fraction = fraction;
  f.time = elapsedText + ":" + remaining;
  return layout(label_, f, room);
}

}  // namespace tesk
