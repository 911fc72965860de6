#include "tesk/display/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/io.h"
#include "tesk/display/progress.h"
#include "tesk/display/tree_progress.h"

namespace tesk {

namespace {

constexpr int kFallbackWidth = 80;
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";
// Spinner style 14, for a bar without a total.
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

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
    : label_(std::move(label)),
      total_(total < 0 ? -1 : total),
      fd_(fd),
      width_(width),
      start_(Clock::now()),
      tree_(tree) {
  std::lock_guard<std::mutex> lk(mu_);
  drawLocked(start_);
}

void ProgressBar::Set64(int64_t position) {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_) return;
  if (tree_) tree_->addBytes(position - pos_);
  pos_ = position;
  const auto now = Clock::now();
  if (total_ >= 0 && pos_ >= total_) {
    // The last drawing is never throttled away, and the line is ended.
    drawLocked(now, true);
    finished_ = true;
    return;
  }
  if (now - lastDraw_ >= kThrottle) drawLocked(now);
}

void ProgressBar::SetOffset(int64_t offset) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (finished_) return;
    offset_ = offset;
    pos_ = offset;  // bytes that were there already: not moved by this run
    lastDraw_ = Clock::time_point{};  // the jump is shown at once
  }
  Set64(offset);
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
  return renderLocked(now, lineWidth());
}

int ProgressBar::lineWidth() const {
  if (width_ > 0) return width_;
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kFallbackWidth;
}

void ProgressBar::drawLocked(Clock::time_point now, bool last) {
  lastDraw_ = now;
  ++spin_;
  if (fd_ < 0) return;
  if (tree_) return tree_->drawBar(renderLocked(now, lineWidth()), last);
  writeDrawing(fd_, "\r" + renderLocked(now, lineWidth()) + (last ? "\n" : ""));
}

std::string ProgressBar::renderLocked(Clock::time_point now, int width) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int64_t counted = std::max<int64_t>(pos_ - offset_, 0);
  const double rate = elapsed > 0 ? static_cast<double>(counted) / elapsed : 0;
  const std::string rateText = formatBytes(static_cast<int64_t>(rate)) + "/s";
  const std::string elapsedText = formatSeconds(static_cast<int64_t>(elapsed));

  if (total_ < 0) {
    std::string line = label_ + " " + kSpinner[spin_ % std::size(kSpinner)] + " (" + formatBytes(pos_) + ", " +
                       rateText + ") [" + elapsedText + "]";
    return line;
  }

  const int64_t shown = std::clamp<int64_t>(pos_, 0, total_);
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(shown) / static_cast<double>(total_);
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(fraction * 100));
  std::string remaining = "?";
  if (shown >= total_) {
    remaining = "0s";
  } else if (rate > 0) {
    remaining = formatSeconds(static_cast<int64_t>(static_cast<double>(total_ - shown) / rate));
  }
  const std::string head = label_ + " " + pct + " [";
  const std::string tail = "] (" + formatBytes(shown) + "/" + formatBytes(total_) + ", " + rateText + ") [" +
                           elapsedText + ":" + remaining + "]";
  // Full width, one column kept free so that the line never wraps.
  const int64_t fixed = slen(head) + slen(tail);
  const int64_t cells = std::max<int64_t>(static_cast<int64_t>(width) - 1 - fixed, 0);
  int64_t filled = static_cast<int64_t>(fraction * static_cast<double>(cells));
  std::string bar;
  if (filled > 0) {
    const bool complete = filled >= cells;
    bar += kGreen;
    bar.append(static_cast<size_t>(complete ? filled : filled - 1), '=');
    if (!complete) bar += ">";
    bar += kReset;
  }
  bar.append(static_cast<size_t>(cells - filled), ' ');
  return head + bar + tail;
}

}  // namespace tesk
