#include "tesk/display/tree_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "tesk/display/progress_bar.h"
#include "tesk/front/console.h"

namespace tesk {

namespace {

constexpr int kTreeFallbackWidth = 80;
// Back to the start of the line, and the rest of the line cleared.
constexpr const char* kHome = "\r";
constexpr const char* kClearRest = "\x1b[K";
constexpr const char* kUp = "\x1b[A";

std::atomic<TreeProgress*> currentLine{nullptr};

}  // namespace

TreeProgress::TreeProgress(int fd, int width) : fd_(fd), width_(width), start_(Clock::now()) {
  std::lock_guard<std::mutex> lk(mu_);
  drawLocked(start_);
}

TreeProgress::~TreeProgress() = default;

TreeProgress* TreeProgress::current() { return currentLine.load(); }

void TreeProgress::found(int64_t files) {
  known_ += files;
  changed();
}

void TreeProgress::done(bool failed) {
  ++done_;
  if (failed) ++failed_;
  changed();
}

void TreeProgress::failure() {
  ++failed_;
  changed();
}

void TreeProgress::addBytes(int64_t n) {
  if (n <= 0) return;
  bytes_ += n;
  changed();
}

void TreeProgress::changed() {
  std::lock_guard<std::mutex> lk(mu_);
  const auto now = Clock::now();
  if (!finished_ && now - lastDraw_ >= ProgressBar::kThrottle) drawLocked(now);
}

void TreeProgress::drawBar(const std::string& barLine, bool last) {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_) {
    writeDrawing(fd_, kHome + barLine + (last ? "\n" : ""));
    return;
  }
  // The bar's row is the one above this line; when there is none yet, the
  // bar takes this line's row and the line moves one down.
  std::string out = barRow_ ? std::string(kUp) + kHome : std::string(kHome);
  out += barLine + kClearRest + "\n";
  barRow_ = !last;
  const auto now = Clock::now();
  lastDraw_ = now;
  writeDrawing(fd_, out + kHome + line(now) + kClearRest);
}

void TreeProgress::aroundMessage(const std::function<void()>& write) {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_) {
    write();
    return;
  }
  writeDrawing(fd_, std::string(kHome) + kClearRest);
  write();
  // The message now sits between any bar and this line.
  barRow_ = false;
  drawLocked(Clock::now());
}

void TreeProgress::finish() {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_) return;
  drawLocked(Clock::now());
  writeDrawing(fd_, "\n");
  finished_ = true;
}

std::string TreeProgress::render(Clock::time_point now) const {
  std::lock_guard<std::mutex> lk(mu_);
  return line(now);
}

void TreeProgress::drawLocked(Clock::time_point now) {
  lastDraw_ = now;
  writeDrawing(fd_, kHome + line(now) + kClearRest);
}

std::string TreeProgress::line(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int64_t bytes = bytes_.load();
  const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
  std::string text = "Total: " + std::to_string(done_.load()) + "/" + std::to_string(known_.load()) + " files, " +
                     formatBytes(bytes) + ", " + formatBytes(static_cast<int64_t>(rate)) + "/s, " +
                     formatSeconds(static_cast<int64_t>(elapsed)) + ", " + std::to_string(failed_.load()) +
                     " failed";
  // One column kept free so that the line never wraps (the text is ASCII).
  const size_t room = static_cast<size_t>(std::max(lineWidth() - 1, 1));
  if (text.size() > room) text.resize(room);
  return text;
}

int TreeProgress::lineWidth() const {
  if (width_ > 0) return width_;
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kTreeFallbackWidth;
}

TreeProgressScope::TreeProgressScope(bool wanted) {
  if (!wanted || TreeProgress::current() || !ShowProgress.load() || !IsVerbose.load()) return;
  if (::isatty(STDERR_FILENO) != 1) return;
  owned_ = new TreeProgress(STDERR_FILENO);
  currentLine.store(owned_);
  detail::setStatusLine(owned_);
}

TreeProgressScope::~TreeProgressScope() {
  if (!owned_) return;
  // Taken from the console first: a message being written is done with it.
  detail::setStatusLine(nullptr);
  currentLine.store(nullptr);
  owned_->finish();
  delete owned_;
}

}  // namespace tesk
