#include "listing.h"

#include <ctime>

namespace emu {

namespace {

// At most this many snapshots, each dropped once unused for the age: a
// listing that is given up costs memory for a while only.
constexpr size_t kMaxSnapshots = 8;
constexpr auto kMaxAge = std::chrono::seconds(60);

int64_t nsOf(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }
bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether a change after `now` is sure to give the directory another change
// time than `ctime`. File times come from the kernel's coarse clock, so a
// change within the same tick as the read could keep the time; a zero
// fraction hints at a file system that keeps whole seconds only.
bool settled(const timespec& ctime, const timespec& now) {
  int64_t margin = ctime.tv_nsec == 0 ? 2000000000 : 10000000;
  return nsOf(now) - nsOf(ctime) > margin;
}

}  // namespace

std::shared_ptr<const Entries> Listings::entries(Store& store, const std::string& bucket, const std::string& key,
                                                 size_t keepAbove) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  struct stat st;
  if (::stat(store.objectPath(bucket, key).c_str(), &st) != 0) st = {};
  std::string id = bucket + key;
  {
    std::lock_guard l(mu_);
    auto it = snaps_.find(id);
    if (it != snaps_.end()) {
      auto& s = it->second;
      if (st.st_ino != 0 && s.dev == st.st_dev && s.ino == st.st_ino && same(s.ctime, st.st_ctim) &&
          same(s.mtime, st.st_mtim)) {
        s.used = Clock::now();
        return s.entries;
      }
      snaps_.erase(it);
    }
  }
  auto list = store.list(bucket, key);
  if (!list) return nullptr;
  auto out = std::make_shared<const Entries>(std::move(*list));
  if (out->size() <= keepAbove || st.st_ino == 0 || !settled(st.st_ctim, now)) return out;
  std::lock_guard l(mu_);
  auto t = Clock::now();
  for (auto it = snaps_.begin(); it != snaps_.end();)
    it = t - it->second.used > kMaxAge ? snaps_.erase(it) : std::next(it);
  while (snaps_.size() >= kMaxSnapshots) {
    auto oldest = snaps_.begin();
    for (auto it = snaps_.begin(); it != snaps_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    snaps_.erase(oldest);
  }
  snaps_[id] = Snapshot{st.st_dev, st.st_ino, st.st_ctim, st.st_mtim, out, t};
  return out;
}

}  // namespace emu
