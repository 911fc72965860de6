/*
 * Keeps buckets as directories and objects as plain files under one root, and pairs a file with a
 * JSON sidecar that counts only while the size and nanosecond time in it equal the file's. New
 * content is prepared under .nimbra-tmp; commit renames it into place, adjusts the bucket's byte
 * total and then writes the sidecar. copy ends in commit, while move renames the object directly.
 * Readers stat the file first, then take the sidecar's values or fall back to the name's
 * extension. usageMu_ ties each rename or unlink of a file to its change of the total; mu_ guards
 * the digest cache and the temporary name counter.
 */
#include "store.h"

#include "codec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace emu {

namespace fs = std::filesystem;

namespace {

bool statPath(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }
// What a path adds to its bucket's usage, as the counting walk sees it.
int64_t usageOf(const std::string& p) {
  struct stat st;
  // Follows links, so a link to a file counts its target's size. Missing paths and directories
  // give 0, which lets callers subtract sizes without asking first whether the file exists.
  return statPath(p, st) && S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
}
// 5 s and 7 ns become 5000000007. Sidecars and the digest cache compare this number for equality.
int64_t mtimeNsOf(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Creates the parent directories of path; "conflict" when one is a file.
std::string makeParents(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (fs::is_directory(parent, ec)) return "";
  // Walk down to find a file in the way.
  fs::path cur;
  for (auto& part : parent) {
    cur /= part;
    struct stat st;
    // A parallel request may create the same directory between this stat and the mkdir, which is
    // why EEXIST is not treated as an error.
    if (statPath(cur.string(), st)) {
      if (!S_ISDIR(st.st_mode)) return "conflict";
    } else if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return "io";
    }
  }
  return "";
}

}  // namespace

Store::Store(std::string root) : root_(std::move(root)) {
  std::error_code ec;
  // The error_code form keeps a failure from throwing; it shows later, when files cannot be
  // created here.
  fs::create_directories(root_ + "/.nimbra-tmp", ec);
  fs::create_directories(root_ + "/.nimbra-meta", ec);
}

bool Store::ensureBucket(const std::string& bucket) {
  std::error_code ec;
  fs::create_directories(root_ + "/" + bucket, ec);
  // Asked separately because create_directories also returns false for a directory that already
  // exists.
  return fs::is_directory(root_ + "/" + bucket, ec);
}

// Joins the parts as text, so a key must bring its own leading slash. Trailing slashes go: "/a/"
// and "/a" give one path, and "/" or an empty key gives the bucket's directory.
std::string Store::objectPath(const std::string& bucket, const std::string& key) const {
  std::string p = root_ + "/" + bucket + key;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The object's name becomes a directory in the sidecar tree: "/a/b.txt" in bucket pics maps to
// .nimbra-meta/pics/a/b.txt/@meta.json.
std::string Store::metaPath(const std::string& bucket, const std::string& key) const {
  std::string k = key;
  while (!k.empty() && k.back() == '/') k.pop_back();
  return root_ + "/.nimbra-meta/" + bucket + k + "/@meta.json";
}

std::string Store::typeFromName(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"txt", "text/plain"},        {"html", "text/html"},       {"htm", "text/html"},
      {"css", "text/css"},          {"csv", "text/csv"},         {"js", "application/javascript"},
      {"json", "application/json"}, {"xml", "application/xml"},  {"pdf", "application/pdf"},
      {"zip", "application/zip"},   {"gz", "application/gzip"},  {"tar", "application/x-tar"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},      {"png", "image/png"},
      {"gif", "image/gif"},         {"webp", "image/webp"},      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},         {"ico", "image/x-icon"},     {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},         {"mp4", "video/mp4"},        {"webm", "video/webm"},
      {"flv", "video/x-flv"},       {"md", "text/markdown"},     {"exe", "application/octet-stream"},
  };
  auto slash = name.rfind('/');
  auto base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  // A leading dot alone makes no extension: ".html" gets the default type, while "a.tar.gz" is
  // looked up as "gz".
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  auto it = types.find(lower(base.substr(dot + 1)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<nlohmann::json> Store::readSidecar(const std::string& bucket, const std::string& key,
                                                 int64_t size, int64_t mtimeNs) {
  std::ifstream f(metaPath(bucket, key));
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  // With exceptions turned off, malformed text yields a discarded value, which the is_object test
  // rejects.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // No file has size -1, so a sidecar without a size counts as stale.
  if (j.value("size", int64_t(-1)) != size || j.value("mtime_ns", int64_t(-1)) != mtimeNs) return std::nullopt;
  return j;
}

bool Store::writeSidecar(const std::string& bucket, const std::string& key, const nlohmann::json& j) {
  std::string p = metaPath(bucket, key);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  // Written under a temporary name and then renamed, so a reader meets the old sidecar or the new
  // one, not one still being written. The inner block closes the stream before the rename.
  std::string tmp = tempPath();
  {
    std::ofstream f(tmp, std::ios::trunc);
    // Invalid UTF-8 in metadata is replaced, since the default handler would throw.
    f << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!f) return false;
  }
  return ::rename(tmp.c_str(), p.c_str()) == 0;
}

// Also tries to remove the directory that held the sidecar; rmdir refuses if other sidecars still
// lie beneath it, and that result is ignored on purpose.
void Store::dropSidecar(const std::string& bucket, const std::string& key) {
  std::string p = metaPath(bucket, key);
  ::unlink(p.c_str());
  ::rmdir(fs::path(p).parent_path().c_str());
}

// Gives the cached digest when path, size and time all match, otherwise reads the file in 1 MiB
// pieces. The lock is not held while reading, so two threads may hash one file at once and store
// the same entry. A failure returns an empty string and is not cached.
std::string Store::fileMd5(const std::string& path, int64_t size, int64_t mtimeNs) {
  {
    std::lock_guard l(mu_);
    auto it = md5Cache_.find(path);
    if (it != md5Cache_.end() && it->second.size == size && it->second.mtimeNs == mtimeNs) return it->second.md5;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  Md5 m;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    m.update(buf.data(), size_t(n));
  }
  ::close(fd);
  std::string d = m.hexDigest();
  std::lock_guard l(mu_);
  // Bounds the memory by emptying the whole cache; later requests fill it again.
  if (md5Cache_.size() > 10000) md5Cache_.clear();
  md5Cache_[path] = {size, mtimeNs, d};
  return d;
}

ObjectInfo Store::info(const std::string& bucket, const std::string& key, bool wantMd5) {
  ObjectInfo oi;
  std::string p = objectPath(bucket, key);
  struct stat st;
  if (!statPath(p, st)) return oi;
  oi.exists = true;
  oi.isDir = S_ISDIR(st.st_mode);
  oi.mtime = st.st_mtim.tv_sec;
  oi.mtimeNs = mtimeNsOf(st);
  if (oi.isDir) return oi;
  // Devices, sockets and the like are reported as absent, although the time fields are already
  // filled.
  if (!S_ISREG(st.st_mode)) {
    oi.exists = false;
    return oi;
  }
  oi.size = st.st_size;
  oi.contentType = typeFromName(key);
  if (auto j = readSidecar(bucket, key, oi.size, oi.mtimeNs)) {
    // An empty recorded type means none was given, so the one from the extension stays.
    if (j->contains("type") && (*j)["type"].is_string() && !(*j)["type"].get<std::string>().empty())
      oi.contentType = (*j)["type"];
    if (j->contains("md5") && (*j)["md5"].is_string()) oi.md5 = (*j)["md5"];
    if (j->contains("meta") && (*j)["meta"].is_object())
      for (auto& [k, v] : (*j)["meta"].items())
        if (v.is_string()) oi.meta[k] = v;
  }
  if (wantMd5 && oi.md5.empty()) oi.md5 = fileMd5(p, oi.size, oi.mtimeNs);
  return oi;
}

// Only makes up a name; the caller creates the file. The process id and the counter keep names
// apart, as in 4711-1 and 4711-2. mu_ is not recursive, so callers must not hold it.
std::string Store::tempPath() {
  std::lock_guard l(mu_);
  return root_ + "/.nimbra-tmp/" + std::to_string(::getpid()) + "-" + std::to_string(++tmpSeq_);
}

// When this fails the temporary file may still be there, and removing it is up to the caller, as
// copy does.
std::string Store::commit(const std::string& tmp, const std::string& bucket, const std::string& key,
                          const NewObjectMeta& m) {
  std::string p = objectPath(bucket, key);
  if (auto e = makeParents(p); !e.empty()) return e;
  struct stat st;
  {
    // Measuring, renaming and adjusting form one step; otherwise two commits of one name could
    // both subtract the same old size. Replacing 100 bytes with 250 adds 150.
    std::lock_guard l(usageMu_);
    if (statPath(p, st) && S_ISDIR(st.st_mode)) return "conflict";
    int64_t old = usageOf(p);
    if (::rename(tmp.c_str(), p.c_str()) != 0) return "io";
    adjustUsage(bucket, usageOf(p) - old);
    // Read before the lock is released, so a parallel commit cannot slip its own size and time
    // into this sidecar.
    if (!statPath(p, st)) return "io";
  }
  nlohmann::json j = {{"size", int64_t(st.st_size)}, {"mtime_ns", mtimeNsOf(st)}, {"md5", m.md5},
                      {"type", m.contentType}, {"meta", m.meta}};
  // The result is ignored because the object is already in place; without a matching sidecar, info
  // falls back to the extension and a computed digest.
  writeSidecar(bucket, key, j);
  return "";
}

std::string Store::mkdir(const std::string& bucket, const std::string& key) {
  std::string p = objectPath(bucket, key);
  struct stat st;
  // Asking for a directory that exists succeeds. Directories add nothing to the usage, so usageMu_
  // is not needed here.
  if (statPath(p, st)) return S_ISDIR(st.st_mode) ? "" : "conflict";
  if (auto e = makeParents(p); !e.empty()) return e;
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return "io";
  return "";
}

std::string Store::remove(const std::string& bucket, const std::string& key) {
  std::string p = objectPath(bucket, key);
  std::unique_lock l(usageMu_);
  struct stat st;
  if (!statPath(p, st)) return "io";
  if (S_ISDIR(st.st_mode)) {
    // Directories do not count towards usage. rmdir refuses one that still has entries, which
    // comes back as "io".
    l.unlock();
    if (::rmdir(p.c_str()) != 0) return "io";
    std::error_code ec;
    std::string mdir = fs::path(metaPath(bucket, key)).parent_path().string();
    // dropSidecar leaves emptied parent directories behind in the sidecar tree; they are cleared
    // here along with any leftover sidecars.
    fs::remove_all(mdir, ec);
    return "";
  }
  int64_t old = usageOf(p);
  if (::unlink(p.c_str()) != 0) return "io";
  adjustUsage(bucket, -old);
  l.unlock();
  dropSidecar(bucket, key);
  return "";
}

std::string Store::move(const std::string& bucket, const std::string& src, const std::string& dst) {
  ObjectInfo si = info(bucket, src, false);
  std::string sp = objectPath(bucket, src), dp = objectPath(bucket, dst);
  // Going on would count the file twice in old: moving 100 bytes onto themselves would take 100
  // off the total.
  if (sp == dp) return "";
  // Must be read before the rename. Renaming keeps size and modification time, so the same sidecar
  // stays valid under the new name.
  auto side = readSidecar(bucket, src, si.size, si.mtimeNs);
  if (auto e = makeParents(dp); !e.empty()) return e;
  {
    std::lock_guard l(usageMu_);
    struct stat st;
    if (statPath(dp, st) && S_ISDIR(st.st_mode)) return "conflict";
    // Moving 100 bytes over a target of 40 gives 140 here and 100 afterwards, so the total drops
    // by 40.
    int64_t old = usageOf(sp) + usageOf(dp);
    if (::rename(sp.c_str(), dp.c_str()) != 0) return "io";
    adjustUsage(bucket, usageOf(dp) - old);
  }
  dropSidecar(bucket, src);
  if (side) writeSidecar(bucket, dst, *side);
  return "";
}

std::string Store::copy(const std::string& bucket, const std::string& src, const std::string& dst,
                        const std::optional<std::map<std::string, std::string>>& meta) {
  ObjectInfo si = info(bucket, src, true);
  std::string tmp = tempPath();
  std::error_code ec;
  // Also catches a missing source or a directory, which is why si is not checked for either.
  if (!fs::copy_file(objectPath(bucket, src), tmp, fs::copy_options::overwrite_existing, ec)) return "io";
  // No map keeps the source's metadata; a given map, even an empty one, replaces all of it.
  NewObjectMeta m{si.contentType, si.md5, meta ? *meta : si.meta};
  auto e = commit(tmp, bucket, dst, m);
  if (!e.empty()) ::unlink(tmp.c_str());
  return e;
}

std::string Store::setMeta(const std::string& bucket, const std::string& key,
                           const std::map<std::string, std::string>& meta) {
  ObjectInfo oi = info(bucket, key, true);
  if (!oi.exists || oi.isDir) return "io";
  auto side = readSidecar(bucket, key, oi.size, oi.mtimeNs);
  // The file itself is untouched, so its size and time still match. A new sidecar gets an empty
  // type, which readers take as "go by the extension".
  nlohmann::json j = side ? *side : nlohmann::json{{"size", oi.size}, {"mtime_ns", oi.mtimeNs}, {"type", ""}};
  j["md5"] = oi.md5;
  j["meta"] = meta;
  return writeSidecar(bucket, key, j) ? "" : "io";
}

std::optional<std::vector<DirEntry>> Store::list(const std::string& bucket, const std::string& key) {
  std::string p = objectPath(bucket, key);
  DIR* d = ::opendir(p.c_str());
  if (!d) return std::nullopt;
  std::vector<DirEntry> out;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = name;
    if (e->d_type == DT_DIR) {
      de.isDir = true;
    } else if (e->d_type != DT_REG) {
      // Links and file systems without types: ask, following links.
      struct stat st;
      // Dangling links and special files are left out of the listing.
      if (!statPath(p + "/" + name, st) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
      de.isDir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  // Strings compare as unsigned bytes, so "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool Store::describe(const std::string& bucket, const std::string& dirKey, DirEntry& de) {
  // Dropping a lone "/" makes "/a.txt" out of "/" and "a.txt", not "//a.txt".
  std::string k = (dirKey == "/" ? "" : dirKey) + "/" + de.name;
  struct stat st;
  if (!statPath(objectPath(bucket, k), st)) return false;
  de.isDir = S_ISDIR(st.st_mode);
  de.size = de.isDir ? 0 : int64_t(st.st_size);
  de.mtime = st.st_mtim.tv_sec;
  if (de.isDir) {
    de.contentType = "folder";
    return true;
  }
  auto side = readSidecar(bucket, k, de.size, mtimeNsOf(st));
  if (side && side->contains("type") && (*side)["type"].is_string() && !(*side)["type"].get<std::string>().empty())
    de.contentType = (*side)["type"];
  else
    de.contentType = typeFromName(de.name);
  return true;
}

void Store::adjustUsage(const std::string& bucket, int64_t delta) {
  // A bucket not counted yet is counted in full when first asked.
  if (auto it = usage_.find(bucket); it != usage_.end()) it->second += delta;
}

int64_t Store::usage(const std::string& bucket) {
  std::lock_guard l(usageMu_);
  auto it = usage_.find(bucket);
  // The walk runs under usageMu_, so a commit made meanwhile waits and is then added to the
  // finished total, neither missed nor counted twice.
  if (it == usage_.end()) it = usage_.emplace(bucket, walkUsage(bucket)).first;
  return it->second;
}

std::map<std::string, int64_t> Store::recount() {
  // One lock spans all the walks and the copying of the result, so no store write falls between
  // them.
  std::lock_guard l(usageMu_);
  for (auto& [bucket, total] : usage_) total = walkUsage(bucket);
  return usage_;
}

int64_t Store::walkUsage(const std::string& bucket) {
  // Several threads stat the files: a sequential walk of a bucket of tens of
  // thousands of objects made every login check cost tens of milliseconds.
  // Like a plain recursive walk, links to directories are not entered and a
  // link to a file counts that file.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> dirs{root_ + "/" + bucket};
  // Number of threads now reading a directory. An empty list means the end only when this is 0,
  // because a reader may still bring subdirectories.
  size_t busy = 0;
  std::atomic<int64_t> total{0};
  auto work = [&] {
    std::unique_lock l(mu);
    for (;;) {
      cv.wait(l, [&] { return !dirs.empty() || busy == 0; });
      if (dirs.empty()) return;
      std::string dir = std::move(dirs.back());
      dirs.pop_back();
      ++busy;
      // Reading goes on without the lock, so threads work in parallel; found and sum stay private
      // until merged.
      l.unlock();
      std::vector<std::string> found;
      int64_t sum = 0;
      if (DIR* d = ::opendir(dir.c_str())) {
        int fd = ::dirfd(d);
        while (struct dirent* e = ::readdir(d)) {
          const char* n = e->d_name;
          if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
          struct stat st;
          // The entry's type usually saves a stat for directories. A link to a directory reaches
          // the last branch, which follows it, finds no regular file and adds nothing.
          if (e->d_type == DT_DIR) {
            found.push_back(dir + "/" + n);
          } else if (e->d_type == DT_UNKNOWN && ::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode)) {
            found.push_back(dir + "/" + n);
          } else if (::fstatat(fd, n, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            sum += int64_t(st.st_size);
          }
        }
        ::closedir(d);
      }
      total += sum;
      l.lock();
      // Lowering busy and adding the subdirectories happen under one lock; otherwise a waiting
      // thread could see no work and nobody busy, and leave too early.
      --busy;
      for (auto& f : found) dirs.push_back(std::move(f));
      cv.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  // hardware_concurrency may return 0, hence the lower bound of 1. The calling thread works too,
  // so n of 4 starts three helpers.
  unsigned n = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  for (unsigned i = 1; i < n; ++i) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  return total;
}

bool Store::confined(const std::string& bucket, const std::string& key) const {
  std::unique_ptr<char, decltype(&std::free)> root(::realpath(root_.c_str(), nullptr), &std::free);
  if (!root) return false;
  // The bucket's own directory: a link may lead neither out of the root nor
  // into another bucket or the emulator's own directories beside them.
  const std::string top = std::string(root.get()) + "/" + bucket;
  // Names not there yet cannot be links: the nearest existing one decides.
  std::string probe = objectPath(bucket, key);
  const std::string bucketDir = objectPath(bucket, "");
  for (;;) {
    struct stat st {};
    // lstat sees a dangling link as existing, so realpath then fails on it and the answer is
    // false; stat would make it look like a name not there yet.
    if (::lstat(probe.c_str(), &st) == 0) {
      std::unique_ptr<char, decltype(&std::free)> real(::realpath(probe.c_str(), nullptr), &std::free);
      if (!real) return false;
      const std::string r = real.get();
      // The slash test keeps a sibling out: with top "/srv/a", the path "/srv/ab/x" shares the
      // prefix but has "b" where the slash must be.
      return r == top || (r.size() > top.size() && r.compare(0, top.size(), top) == 0 && r[top.size()] == '/');
    }
    // ENOTDIR means a file stands where a directory is needed; the loop climbs until it reaches
    // that file.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    // A bucket that has no directory yet holds no link.
    if (probe == bucketDir) return true;
    // Drops the last segment, so a missing "/x/y" is tried next as "/x", then as the bucket's
    // directory.
    const size_t cut = probe.rfind('/');
    if (cut == std::string::npos || cut < root_.size()) return false;
    probe.resize(cut);
  }
}

}  // namespace emu
