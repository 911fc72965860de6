/*
 * Keeps the counters of a transfer of many files and draws them as the bottom line of a LiveLines
 * block. Counting calls raise the atomics first and then go through changed, which takes mu_ and
 * limits the drawings to one per kThrottle. TreeProgressScope publishes the line in currentLine,
 * where the inline helpers and new bars find it, and withdraws it at the end.
 */
#include "tesk/display/tree_progress.h"

#include <unistd.h>

#include "tesk/display/progress_bar.h"
#include "tesk/front/console.h"

namespace tesk {

namespace {

std::atomic<TreeProgress*> currentLine{nullptr};

}  // namespace

TreeProgress::TreeProgress(int fd, int width) : start_(Clock::now()) {
  if (fd == STDERR_FILENO && width == 0) {
    lines_ = &LiveLines::get();
  } else {
    own_ = std::make_unique<LiveLines>(fd, width);
    lines_ = own_.get();
  }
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
  // A failed file is done as well, so done_ can still reach known_; failure raises failed_ alone.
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
  // A skipped drawing is not made up by a timer; finish reads the counters afresh, so the last
  // line is current.
  if (!finished_ && now - lastDraw_ >= ProgressBar::kThrottle) drawLocked(now);
}

void TreeProgress::finish() {
  std::lock_guard<std::mutex> lk(mu_);
  if (finished_) return;
  lines_->endTotal(line(Clock::now()));
  finished_ = true;
}

std::string TreeProgress::render(Clock::time_point now) const {
  std::lock_guard<std::mutex> lk(mu_);
  return line(now);
}

void TreeProgress::drawLocked(Clock::time_point now) {
  lastDraw_ = now;
  lines_->setTotal(line(now));
}

std::string TreeProgress::line(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int64_t bytes = bytes_.load();
  const double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
  const std::string counts = std::to_string(done_.load()) + "/" + std::to_string(known_.load());
  const std::string end = formatSeconds(static_cast<int64_t>(elapsed)) + ", " + std::to_string(failed_.load()) +
                          " failed";
  const std::string size = formatBytes(bytes);
  const std::string speed = formatBytes(static_cast<int64_t>(rate)) + "/s";
  // The fullest form that fits: the rate goes first, then the bytes, then
  // the words; the counts, the time and the failures stay to the last.
  const std::string forms[] = {
      "Total: " + counts + " files, " + size + ", " + speed + ", " + end,
      "Total: " + counts + " files, " + size + ", " + end,
      "Total: " + counts + " files, " + end,
      "Total: " + counts + ", " + end,
      counts + ", " + end,
  };
  // With 3/10 files, 1.5 MiB, 3s and no failure the forms take 53, 40, 31, 25 and 18 columns, so a
  // room of 39 gets the third.
  const int64_t room = lines_->room();
  for (const auto& f : forms) {
    if (displayWidth(f) <= room) return f;
  }
  return clipToWidth(forms[std::size(forms) - 1], room);
}

TreeProgressScope::TreeProgressScope(bool wanted) {
  // A nested scope leaves owned_ null, and its destructor then does not touch the outer line.
  if (!wanted || TreeProgress::current() || !ShowProgress.load() || !IsVerbose.load()) return;
  if (!liveWanted()) return;
  catchInterruptForLiveLines();
  owned_ = new TreeProgress(STDERR_FILENO);
  currentLine.store(owned_);
}

TreeProgressScope::~TreeProgressScope() {
  if (!owned_) return;
  // Withdrawn before the delete, so that later lookups find null. Bars and threads that already
  // hold the pointer must be done with it by now.
  currentLine.store(nullptr);
  owned_->finish();
  delete owned_;
}

}  // namespace tesk
