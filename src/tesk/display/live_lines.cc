#include "tesk/display/live_lines.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/io.h"
#include "common/utf8.h"
#include "tesk/front/console.h"

namespace tesk {

namespace {

constexpr int kColumnsUnknown = 80;
constexpr const char* kEraseLineEnd = "\x1b[K";
constexpr const char* kColourOff = "\x1b[0m";

// The size is read again after the terminal said it changed.
std::atomic<bool> sizeChanged{true};
std::atomic<int> columns{kColumnsUnknown};
std::atomic<int> rows{0};

void onWinch(int) { sizeChanged.store(true); }

void readSize() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = onWinch;
    sa.sa_flags = SA_RESTART;  // nothing else notices the signal
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
  });
  if (!sizeChanged.exchange(false)) return;
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    columns.store(ws.ws_col);
    rows.store(ws.ws_row);
  } else {
    columns.store(kColumnsUnknown);
    rows.store(0);
  }
}

int terminalRows() {
  readSize();
  return rows.load();
}

bool termIsDumb() {
  const char* term = std::getenv("TERM");
  return term && std::strcmp(term, "dumb") == 0;
}

// Length of the escape sequence at text[i] (an ESC byte): a control
// sequence up to its final byte, or ESC and the byte after it.
size_t escapeLength(const std::string& text, size_t i) {
  if (i + 1 < text.size() && text[i + 1] == '[') {
    size_t j = i + 2;
    while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
    return std::min(j + 1, text.size()) - i;
  }
  return std::min<size_t>(2, text.size() - i);
}

// Columns of the code point (or lone byte) at text[i]; its length in *len.
int columnsAt(const std::string& text, size_t i, size_t* len) {
  const size_t n = common::utf8SequenceAt(text, i);
  *len = n == 0 ? 1 : n;
  return n >= 3 ? 2 : 1;
}

std::string cursorUp(int n) { return n == 1 ? "\x1b[A" : "\x1b[" + std::to_string(n) + "A"; }

int interruptPipe[2] = {-1, -1};

void onInterrupt(int) {
  const char c = 'i';
  (void)!::write(interruptPipe[1], &c, 1);
}

}  // namespace

int terminalColumns() {
  readSize();
  return columns.load();
}

bool colourWanted() {
  static const bool wanted = std::getenv("NO_COLOR") == nullptr && !termIsDumb();
  return wanted;
}

bool liveWanted() {
  static const bool wanted = ::isatty(STDERR_FILENO) == 1 && !termIsDumb();
  return wanted;
}

int64_t displayWidth(const std::string& text) {
  int64_t width = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += escapeLength(text, i);
      continue;
    }
    size_t len = 0;
    width += columnsAt(text, i, &len);
    i += len;
  }
  return width;
}

std::string clipToWidth(const std::string& text, int64_t width) {
  std::string out;
  int64_t used = 0;
  bool escapes = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      const size_t len = escapeLength(text, i);
      out.append(text, i, len);
      escapes = true;
      i += len;
      continue;
    }
    size_t len = 0;
    const int cols = columnsAt(text, i, &len);
    if (used + cols > width) return escapes ? out + kColourOff : out;
    out.append(text, i, len);
    used += cols;
    i += len;
  }
  return out;
}

std::string shortenMiddle(const std::string& text, int64_t width) {
  if (displayWidth(text) <= width) return text;
  if (width <= 3) return std::string(size_t(std::max<int64_t>(width, 0)), '.');
  // The tail (a path's file name) tells more than the head.
  const int64_t head = (width - 3) / 3;
  const int64_t tail = width - 3 - head;
  // Code points from the front while they fit the head...
  size_t front = 0;
  for (int64_t used = 0; front < text.size();) {
    size_t len = 0;
    const int cols = columnsAt(text, front, &len);
    if (used + cols > head) break;
    used += cols;
    front += len;
  }
  // ...and from the back while they fit the tail.
  std::vector<size_t> starts;
  for (size_t i = front; i < text.size();) {
    starts.push_back(i);
    size_t len = 0;
    columnsAt(text, i, &len);
    i += len;
  }
  size_t back = text.size();
  int64_t used = 0;
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    size_t len = 0;
    const int cols = columnsAt(text, *it, &len);
    if (used + cols > tail) break;
    used += cols;
    back = *it;
  }
  return text.substr(0, front) + "..." + text.substr(back);
}

LiveLines& LiveLines::get() {
  static LiveLines* lines = new LiveLines(STDERR_FILENO);  // lives to the last exit
  return *lines;
}

int LiveLines::room() const {
  const int width = width_ > 0 ? width_ : terminalColumns();
  return std::max(width - 1, 1);
}

int LiveLines::rowsLimit() const {
  const int height = height_ > 0 ? height_ : terminalRows();
  // The overall line and one row for the cursor stay free; an unknown
  // height shows every bar.
  return height > 0 ? std::max(height - 2, 1) : 1 << 20;
}

LiveLines::Row LiveLines::open() {
  std::lock_guard<std::mutex> lk(mu_);
  const Row id = next_++;
  if (!ended_) bars_.push_back({id, ""});
  return id;
}

void LiveLines::set(Row row, const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (ended_) return;
  for (auto& l : bars_) {
    if (l.id == row) {
      l.text = text;
      return redrawLocked();
    }
  }
}

void LiveLines::close(Row row, const std::string& finalText) {
  std::lock_guard<std::mutex> lk(mu_);
  if (ended_) return;
  auto it = std::find_if(bars_.begin(), bars_.end(), [row](const Line& l) { return l.id == row; });
  if (it == bars_.end()) return;
  bars_.erase(it);
  std::string out = eraseLocked();
  if (!finalText.empty()) out += clipToWidth(finalText, room()) + kEraseLineEnd + "\n";
  out += drawLocked();
  (void)common::writeAll(fd_, out.data(), out.size());
}

void LiveLines::setTotal(const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (ended_) return;
  total_ = text;
  redrawLocked();
}

void LiveLines::endTotal(const std::string& text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (ended_) return;
  total_ = text;
  std::string out = eraseLocked();
  out += clipToWidth(total_, room()) + kEraseLineEnd + "\n";
  total_.clear();
  out += drawLocked();
  (void)common::writeAll(fd_, out.data(), out.size());
}

bool LiveLines::active() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !ended_ && (!bars_.empty() || !total_.empty());
}

void LiveLines::aroundMessage(const std::function<void()>& write) {
  std::lock_guard<std::mutex> lk(mu_);
  if (ended_ || shown_ == 0) return write();
  const std::string erase = eraseLocked();
  (void)common::writeAll(fd_, erase.data(), erase.size());
  write();
  const std::string draw = drawLocked();
  (void)common::writeAll(fd_, draw.data(), draw.size());
}

void LiveLines::endAll() {
  std::lock_guard<std::mutex> lk(mu_);
  if (ended_) return;
  std::string out = eraseLocked();
  out += drawLocked();
  if (shown_ > 0) out += "\n";
  ended_ = true;
  shown_ = 0;
  bars_.clear();
  total_.clear();
  (void)common::writeAll(fd_, out.data(), out.size());
}

std::string LiveLines::eraseLocked() {
  if (shown_ == 0) return {};
  // Row by row rather than by erasing the rest of the screen: some
  // terminals keep a screen erased from its top left in their scrollback.
  std::string out;
  if (shown_ > 1) out += cursorUp(shown_ - 1);
  out += "\r";
  out += kEraseLineEnd;
  for (int k = 1; k < shown_; ++k) out += std::string("\n\r") + kEraseLineEnd;
  if (shown_ > 1) out += cursorUp(shown_ - 1) + "\r";
  shown_ = 0;
  return out;
}

std::string LiveLines::drawLocked() {
  const int width = room();
  const size_t limit = size_t(rowsLimit());
  std::string out;
  int n = 0;
  auto row = [&](const std::string& text) {
    if (n > 0) out += "\n";
    out += "\r" + clipToWidth(text, width) + kEraseLineEnd;
    ++n;
  };
  for (size_t i = 0; i < bars_.size() && i < limit; ++i) {
    if (!bars_[i].text.empty()) row(bars_[i].text);
  }
  if (!total_.empty()) row(total_);
  shown_ = n;
  return out;
}

void LiveLines::redrawLocked() {
  // Each row is drawn over the one before, cleared to its end, without
  // clearing first: nothing flickers. Rows no longer shown are cleared.
  const int before = shown_;
  std::string out = before > 1 ? cursorUp(before - 1) : std::string();
  const std::string rows = drawLocked();
  if (shown_ == 0) {
    shown_ = before;
    out = eraseLocked();
  } else {
    out += rows;
    for (int k = shown_; k < before; ++k) out += std::string("\n\r") + kEraseLineEnd;
    if (shown_ < before) out += cursorUp(before - shown_);
  }
  (void)common::writeAll(fd_, out.data(), out.size());
}

void catchInterruptForLiveLines() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(interruptPipe, O_CLOEXEC) != 0) return;
    // The watcher takes no signal itself: the handler only wakes it.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    std::thread([] {
      char c;
      while (::read(interruptPipe[0], &c, 1) < 0 && errno == EINTR) {
      }
      detail::endForInterrupt();
      // Ended by the signal itself, so that a calling shell sees it.
      signal(SIGINT, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, SIGINT);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(SIGINT);
      ::_exit(kInterruptedStatus);
    }).detach();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    struct sigaction sa{};
    sa.sa_handler = onInterrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace tesk
