#include "mount/remote_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/ascii.h"
#include "mount/block_cache.h"
#include "mount/errno_map.h"
#include "nimbra/nimbra.h"

namespace mount {

namespace {

// Attempts of one range before its read fails.
constexpr int kRangeTries = 3;
// How long a reader waits for a block another thread is fetching; a fetch
// that takes longer has its own idle limit, so this only guards a lost one.
constexpr std::chrono::minutes kBlockWait{10};

int64_t toInt(std::string_view s, bool* ok) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  *ok = ec == std::errc() && p == s.data() + s.size();
  return v;
}

std::string unquoted(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return common::asciiLower(s);
}

// "bytes S-E/TOTAL" naming exactly the range asked for of an object of
// the version's size.
bool rangeMatches(const std::string& header, int64_t start, int64_t end, int64_t total) {
  const std::string_view h(header);
  if (h.rfind("bytes ", 0) != 0) return false;
  const size_t dash = h.find('-', 6), slash = h.find('/', 6);
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  bool a = false, b = false, c = false;
  const int64_t s = toInt(h.substr(6, dash - 6), &a);
  const int64_t e = toInt(h.substr(dash + 1, slash - dash - 1), &b);
  const int64_t t = toInt(h.substr(slash + 1), &c);
  return a && b && c && s == start && e == end && t == total;
}

}  // namespace

bool answerMatches(const nimbra::Response& resp, int64_t start, int64_t end, const Version& v) {
  if (resp.StatusCode != 206) return false;
  if (!rangeMatches(nimbra::headerGet(resp.Headers, "Content-Range"), start, end, v.size)) return false;
  const std::string date = nimbra::headerGet(resp.Headers, "x-nimbra-file-date");
  if (!date.empty()) {
    bool ok = false;
    if (toInt(date, &ok) != v.mtime || !ok) return false;
  }
  const std::string md5 = unquoted(nimbra::headerGet(resp.Headers, "Content-MD5"));
  return md5.empty() || v.md5.empty() || md5 == v.md5;
}

RemoteFile::RemoteFile(const ReadContext& ctx, std::string remotePath, Version v)
    : ctx_(ctx), path_(std::move(remotePath)), version_(std::move(v)) {
  key_ = path_ + '\0' + std::to_string(version_.size) + '\0' + std::to_string(version_.mtime) + '\0' + version_.md5;
  blocks_ = (version_.size + kBlockSize - 1) / kBlockSize;
}

int64_t RemoteFile::blockEnd(int64_t index) const { return std::min(version_.size, (index + 1) * kBlockSize); }

int RemoteFile::read(char* buf, size_t size, int64_t off) {
  if (off < 0) return -EINVAL;
  if (off >= version_.size || size == 0) return 0;
  const int64_t end = std::min<int64_t>(version_.size, off + int64_t(size));

  // The window grows while reads follow each other, and starts over at a
  // jump, so a random reader fetches only the blocks it touches.
  int64_t aheadFrom = 0, aheadTo = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The kernel sends the reads of one sequence from several threads, so
    // they arrive a little out of order: near the last one counts.
    const bool inSequence = off == next_ || (off >= next_ - kRangeMax && off <= std::max(ahead_, next_) + kBlockSize);
    if (!inSequence) {
      runFrom_ = off;
      window_ = 0;
      ahead_ = end;
    } else if (runFrom_ == 0 || end - runFrom_ >= kSequenceBeforeAhead) {
      const int64_t most = 2 * int64_t(std::max(1, ctx_.workers)) * kRangeMax;
      window_ = std::min(most, std::max(kFirstWindow, window_ * 2));
      // Asked for in large steps, once half the window is used: a step per
      // read would make requests as small as the reads.
      if (ahead_ - end < window_ / 2) {
        aheadFrom = std::max(ahead_, end);
        aheadTo = std::min(version_.size, end + window_);
        if (aheadTo > ahead_) ahead_ = aheadTo;
      }
    } else {
      ahead_ = std::max(ahead_, end);
    }
    next_ = inSequence ? std::max(next_, end) : end;
  }

  // The blocks this read needs: those nobody fetches yet are fetched here,
  // consecutive ones in one request.
  const int64_t first = off / kBlockSize, last = (end - 1) / kBlockSize;
  std::vector<std::shared_ptr<Block>> need;
  std::vector<std::shared_ptr<Block>> mine;
  int64_t mineFirst = -1;
  auto flushMine = [&] {
    if (!mine.empty()) fetch(mineFirst, mine);
    mine.clear();
  };
  for (int64_t i = first; i <= last; ++i) {
    bool created = false;
    auto b = ctx_.cache->acquire(key_, i, &created);
    need.push_back(b);
    if (created) {
      if (mine.empty()) mineFirst = i;
      mine.push_back(b);
    } else {
      flushMine();
    }
  }
  // Read-ahead goes out before this read waits on its own blocks.
  if (aheadTo > aheadFrom) readAhead(aheadFrom, aheadTo);
  flushMine();

  size_t copied = 0;
  const auto deadline = std::chrono::steady_clock::now() + kBlockWait;
  for (int64_t i = first; i <= last; ++i) {
    Block& b = *need[size_t(i - first)];
    if (!b.waitUntil(deadline)) return -EIO;
    if (b.state() == Block::State::Failed) return -b.error();
    const int64_t bstart = i * kBlockSize;
    const int64_t from = std::max(off, bstart), to = std::min(end, blockEnd(i));
    if (int64_t(b.data().size()) < to - bstart) return -EIO;
    std::memcpy(buf + copied, b.data().data() + (from - bstart), size_t(to - from));
    copied += size_t(to - from);
  }
  return int(copied);
}

void RemoteFile::readAhead(int64_t from, int64_t to) {
  const int64_t last = (to - 1) / kBlockSize;
  const int64_t perRange = kRangeMax / kBlockSize;
  int64_t i = from / kBlockSize;
  while (i <= last) {
    // The next run of blocks nobody holds, at most one range long.
    auto run = std::make_shared<std::vector<std::shared_ptr<Block>>>();
    int64_t runFirst = -1;
    for (; i <= last && int64_t(run->size()) < perRange; ++i) {
      bool created = false;
      auto b = ctx_.cache->acquire(key_, i, &created);
      if (!created) {
        if (!run->empty()) {
          ++i;
          break;
        }
        continue;
      }
      if (run->empty()) runFirst = i;
      run->push_back(std::move(b));
    }
    if (run->empty()) continue;
    auto self = shared_from_this();
    if (!ctx_.pool->submit([self, runFirst, run] { self->fetch(runFirst, *run); })) {
      for (size_t k = 0; k < run->size(); ++k) {
        (*run)[k]->setFailed(EIO);
        ctx_.cache->drop(key_, runFirst + int64_t(k));
      }
    }
  }
}

void RemoteFile::fetch(int64_t first, const std::vector<std::shared_ptr<Block>>& blocks) {
  size_t done = 0;
  int err = 0;
  for (int attempt = 1; attempt <= kRangeTries && done < blocks.size(); ++attempt) {
    err = fetchOnce(first, blocks, &done);
    if (err == 0 || err != EAGAIN) break;
    if (attempt < kRangeTries) std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  if (done == blocks.size()) return;
  if (err == 0 || err == EAGAIN) err = EIO;
  for (size_t k = done; k < blocks.size(); ++k) {
    blocks[k]->setFailed(err);
    ctx_.cache->drop(key_, first + int64_t(k));
  }
}

// 0 when every block is filled; EAGAIN for a failure worth another try
// (from the first block not filled, *done of them being filled); another
// errno for one that is not.
int RemoteFile::fetchOnce(int64_t first, const std::vector<std::shared_ptr<Block>>& blocks, size_t* done) {
  const int64_t startBlock = first + int64_t(*done);
  const int64_t start = startBlock * kBlockSize;
  const int64_t end = blockEnd(first + int64_t(blocks.size()) - 1) - 1;
  const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end);

  nimbra::GetRequestConfig c;
  c.Path = path_;
  c.headers = nimbra::Headers{{"Range", range}};
  auto r = ctx_.client->GetRequest(c);
  if (r.err) {
    if (transientFailure(r.err)) return EAGAIN;
    if (ctx_.log) ctx_.log("read " + path_ + ": " + r.err.text());
    return EIO;
  }
  nimbra::Response& resp = *r.value;
  struct Closer {
    nimbra::Response& r;
    ~Closer() { r.body->close(); }
  } closer{resp};

  const bool sameVersion = answerMatches(resp, start, end, version_);
  if (!sameVersion) {
    if (ctx_.log) ctx_.log("read " + path_ + ": the object changed on the service while it was open; reopen it");
    return EIO;
  }

  std::string cur;
  size_t k = *done;
  int64_t want = blockEnd(first + int64_t(k)) - (first + int64_t(k)) * kBlockSize;
  cur.reserve(size_t(want));
  char buf[64 * 1024];
  for (;;) {
    size_t n = 0;
    common::Error err = resp.body->read(buf, sizeof buf, &n);
    if (err) {
      if (ctx_.log) ctx_.log("read " + path_ + ": " + err.text());
      return EAGAIN;
    }
    if (n == 0) break;
    size_t at = 0;
    while (at < n) {
      if (k >= blocks.size()) return EIO;  // more than the range asked for
      const size_t take = std::min(n - at, size_t(want) - cur.size());
      cur.append(buf + at, take);
      at += take;
      if (int64_t(cur.size()) == want) {
        ctx_.cache->filled(want);
        blocks[k]->setReady(std::move(cur));
        ++k;
        *done = k;
        cur.clear();
        if (k < blocks.size()) {
          want = blockEnd(first + int64_t(k)) - (first + int64_t(k)) * kBlockSize;
          cur.reserve(size_t(want));
        }
      }
    }
  }
  return k == blocks.size() ? 0 : EAGAIN;
}

}  // namespace mount
