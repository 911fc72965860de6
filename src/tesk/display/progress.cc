#include "tesk/display/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/shown.h"
#include "common/utf8.h"
#include "tesk/display/tree_progress.h"
#include "tesk/front/console.h"

namespace tesk {

int64_t slen(const std::string& text) {
  int64_t runes = 0;
  for (size_t i = 0; i < text.size(); ++runes) {
    const size_t len = common::utf8SequenceAt(text, i);
    i += len == 0 ? 1 : len;
  }
  const int64_t bytes = static_cast<int64_t>(text.size());
  return runes + (bytes - runes) / 2;
}

std::string shortPath(const std::string& path, int width) {
  if (width >= slen(path)) return path;
  const int head = (width - 3) / 2;
  const int tail = width - head - 3;
  const size_t n = path.size();
  size_t i = n;
  for (size_t k = 1; k < n; ++k) {
    if (slen(path.substr(0, k)) > head) {
      i = k;
      break;
    }
  }
  // j is a position, -1 when no tail is wide enough.
  int64_t j = -1;
  for (int64_t k = static_cast<int64_t>(n) - 1; k >= 0; --k) {
    if (slen(path.substr(static_cast<size_t>(k))) > tail) {
      j = k;
      break;
    }
  }
  return path.substr(0, i - 1) + "..." + path.substr(static_cast<size_t>(j + 1));
}

std::string leftAlign(const std::string& text, int width) {
  std::string out = text;
  // Each blank adds one byte and one code point: one column.
  const int64_t w = slen(out);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::unique_ptr<ProgressBar> AddBar(const std::string& description, int64_t total) {
  if (!ShowProgress.load() || !IsVerbose.load()) return nullptr;
  // A bar on a pipe or a file would only fill a log with redraws.
  if (!liveWanted()) return nullptr;
  catchInterruptForLiveLines();
  // A name from the service or the disk cannot act on the terminal.
  return std::make_unique<ProgressBar>(common::escapeShown(description), total, STDERR_FILENO, 0,
                                       TreeProgress::current());
}

std::unique_ptr<ProgressBar> AddCountingBar(int64_t total) {
  TreeProgress* tree = TreeProgress::current();
  if (!tree) return nullptr;
  return std::make_unique<ProgressBar>("", total, -1, 0, tree);
}

common::Error WrappedReader::read(char* buf, size_t cap, size_t* n) {
  common::Error err = r_->read(buf, cap, n);
  Copyed += static_cast<int64_t>(*n);
  if (bar_) bar_->Set64(Copyed);
  return err;
}

common::Error WrappedWriter::write(const char* buf, size_t n) {
  // common::File writes everything or fails; a failure may leave part of
  // it written, and the file's size is then the honest count.
  common::Error err = w_->write(buf, n);
  if (err) {
    auto st = w_->stat();
    if (!st.err && st.value.size >= Copyed) Copyed = st.value.size;
  } else {
    Copyed += static_cast<int64_t>(n);
  }
  if (bar_) bar_->Set64(Copyed);
  return err;
}

void ArrivalMeter::add(int64_t n) {
  if (!bar_ || n == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  at_ += n;
  bar_->Set64(std::min(at_, total_ - 1));
}

void ArrivalMeter::settle(int64_t held) {
  if (bar_) bar_->Set64(held);
}

common::Error WrappedWriter::Close() { return w_->close(); }

common::Result<std::unique_ptr<WrappedWriter>> NewFileWrappedWriter(int dirfd, const std::string& name,
                                                                    const std::string& localPath, ProgressBar* bar,
                                                                    bool continue_, bool absent) {
  if (absent) {
    // What this call makes is a new, empty regular file: nothing to check.
    // A name taken meanwhile is opened and checked as below.
    const int excl = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | (continue_ ? O_APPEND : 0);
    auto made = common::File::openAt(dirfd, name, localPath, excl, 0666);
    if (!made.err) {
      if (bar) bar->SetOffset(0);
      return {std::make_unique<WrappedWriter>(std::move(made.value), bar, 0), {}};
    }
    const auto* sys = made.err.as<common::SysError>();
    if (!sys || sys->code() != EEXIST) return {nullptr, made.err};
  }
  // Not blocking: a FIFO put in the file's place fails instead of waiting
  // for a reader for ever.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (continue_ ? O_APPEND : O_TRUNC);
  auto f = common::File::openAt(dirfd, name, localPath, flags, 0666);
  if (f.err) return {nullptr, f.err};
  auto st = f.value->stat();
  if (st.err) return {nullptr, st.err};
  if (!S_ISREG(st.value.mode)) return {nullptr, common::newError(localPath + " is not a regular file; left alone")};
  // Blocking writes again, the append mode kept.
  if (::fcntl(f.value->fd(), F_SETFL, continue_ ? O_APPEND : 0) != 0) {
    return {nullptr, common::sysError("fcntl", localPath, errno)};
  }
  if (bar) bar->SetOffset(st.value.size);
  return {std::make_unique<WrappedWriter>(std::move(f.value), bar, st.value.size), {}};
}

common::Result<std::unique_ptr<WrappedWriter>> NewFileWrappedWriter(const std::string& localPath, ProgressBar* bar,
                                                                    bool continue_) {
  return NewFileWrappedWriter(AT_FDCWD, localPath, localPath, bar, continue_);
}

}  // namespace tesk
