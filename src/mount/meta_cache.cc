/*
 * Answers lookups from two maps under one mutex: attrs_ holds single paths, known absences
 * included, and dirs_ holds whole listings. A fresh entry in attrs_ wins over the listing of its
 * directory. Age is tested on reading, so a stale entry stays in its map until it is overwritten
 * or erased.
 */
#include "mount/meta_cache.h"

namespace mount {

std::pair<std::string, std::string> splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"/", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string childPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

MetaCache::Known MetaCache::lookup(const std::string& path, Attr* out) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = attrs_.find(path);
  // A stale entry is not an answer; the directory's listing may still be fresh.
  if (it != attrs_.end() && fresh(it->second.at)) {
    if (!it->second.attr) return Known::Absent;
    *out = *it->second.attr;
    return Known::Present;
  }
  const auto [dir, name] = splitPath(path);
  auto d = dirs_.find(dir);
  if (d == dirs_.end() || !fresh(d->second.at)) return Known::Unknown;
  auto e = d->second.entries.find(name);
  // The listing is complete, so a name it lacks is known to be absent.
  if (e == d->second.entries.end()) return Known::Absent;
  *out = e->second;
  return Known::Present;
}

void MetaCache::putAttr(const std::string& path, const Attr& a) {
  std::lock_guard<std::mutex> lk(mu_);
  attrs_[path] = Entry{a, Clock::now()};
}

void MetaCache::putAbsent(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  attrs_[path] = Entry{std::nullopt, Clock::now()};
}

void MetaCache::putListing(const std::string& dir, const Listing& entries) {
  std::lock_guard<std::mutex> lk(mu_);
  Dir d;
  d.at = Clock::now();
  // Of entries with the same name, emplace keeps the first.
  for (const auto& [name, a] : entries) d.entries.emplace(name, a);
  dirs_[dir] = std::move(d);
  // The listing answers for its entries from now on.
  for (const auto& e : entries) attrs_.erase(childPath(dir, e.first));
}

bool MetaCache::listing(const std::string& dir, Listing* out) {
  std::lock_guard<std::mutex> lk(mu_);
  auto d = dirs_.find(dir);
  if (d == dirs_.end() || !fresh(d->second.at)) return false;
  out->assign(d->second.entries.begin(), d->second.entries.end());
  return true;
}

void MetaCache::added(const std::string& path, const Attr& a) {
  std::lock_guard<std::mutex> lk(mu_);
  attrs_[path] = Entry{a, Clock::now()};
  const auto [dir, name] = splitPath(path);
  // The listing keeps its old time, so a local change does not prolong trust in its other entries:
  // with a ttl of 10 s, one stored at 0 and changed at 8 still expires at 10.
  if (auto d = dirs_.find(dir); d != dirs_.end()) d->second.entries[name] = a;
}

void MetaCache::removed(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  attrs_[path] = Entry{std::nullopt, Clock::now()};
  const auto [dir, name] = splitPath(path);
  if (auto d = dirs_.find(dir); d != dirs_.end()) d->second.entries.erase(name);
  // What was below a removed directory is gone with it.
  dirs_.erase(path);
}

void MetaCache::forget(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  attrs_.erase(path);
  // Without this, lookup() could go on answering for path from its directory's listing.
  dirs_.erase(splitPath(path).first);
}

void MetaCache::madeDir(const std::string& path, int64_t mtime) {
  const Attr a{true, 0, mtime};
  // Called before locking: added() takes mu_ itself, and the mutex is not recursive.
  added(path, a);
  std::lock_guard<std::mutex> lk(mu_);
  dirs_[path] = Dir{{}, Clock::now()};
}

}  // namespace mount
