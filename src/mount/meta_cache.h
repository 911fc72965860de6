// Attributes and directory listings seen from the service, trusted for the
// directory cache time. Changes made through the mount update them at once,
// so the mount sees its own changes without asking the service again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mount {

struct Attr {
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch
};

using Listing = std::vector<std::pair<std::string, Attr>>;

class MetaCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MetaCache(std::chrono::seconds ttl) : ttl_(ttl) {}

  enum class Known { Present, Absent, Unknown };
  // What the cache knows of path (mount-relative, "/a/b"): from its own
  // entry, or from the fresh complete listing of its directory.
  Known lookup(const std::string& path, Attr* out);
  void putAttr(const std::string& path, const Attr& a);
  void putAbsent(const std::string& path);
  // A complete listing of dir; every entry's attributes too.
  void putListing(const std::string& dir, const Listing& entries);
  // The fresh complete listing of dir, in name order.
  bool listing(const std::string& dir, Listing* out);

  // Changes made through the mount.
  void added(const std::string& path, const Attr& a);
  void removed(const std::string& path);
  // Nothing is known of path any more: it and its directory's listing are
  // asked for again.
  void forget(const std::string& path);
  // A new, empty directory: its listing is known to be empty.
  void madeDir(const std::string& path, int64_t mtime);

 private:
  struct Entry {
    std::optional<Attr> attr;  // nullopt: known absent
    Clock::time_point at;
  };
  struct Dir {
    std::map<std::string, Attr> entries;
    Clock::time_point at;
  };
  bool fresh(Clock::time_point at) const { return Clock::now() - at < ttl_; }

  const std::chrono::seconds ttl_;
  std::mutex mu_;
  std::map<std::string, Entry> attrs_;
  std::map<std::string, Dir> dirs_;
};

// "/a/b" → ("/a", "b"); "/b" → ("/", "b").
std::pair<std::string, std::string> splitPath(const std::string& path);
// dir joined with name: "/" + "b" → "/b".
std::string childPath(const std::string& dir, const std::string& name);

}  // namespace mount
