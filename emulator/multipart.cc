// Multipart uploads: initiate, upload parts, complete, and the inspection
// requests (uploads of a bucket, parts of an upload, resume information).
// Parts are streamed to files under ROOT/.nimbra-multi; the object appears
// only when the upload is completed.
#include "codec.h"
#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/io.h"

namespace emu {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kMaxParts = 10000;

std::optional<int64_t> headerInt(Exchange& x, const std::string& name) {
  if (!x.has(name)) return std::nullopt;
  return parseInt(x.header(name));
}

}  // namespace

// Runs when the last holder of the shared Assembly lets go. multipartComplete sets fd to -1 after
// closing it, so a descriptor number reused since then is not closed here.
Service::Assembly::~Assembly() {
  if (fd >= 0) ::close(fd);
}

void Service::digestParts(Upload& snap, const std::string& uuid) {
  Assembly& a = *snap.assembly;
  std::vector<char> buf(1 << 20);
  for (auto& [id, p] : snap.parts) {
    if (!p.md5.empty()) continue;
    Md5 md5;
    {
      auto al = a.take();
      for (int64_t done = 0; a.fd >= 0 && done < p.size;) {
        ssize_t n = ::pread(a.fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), p.size - done)),
                            id * snap.partSize + done);
        if (n <= 0) break;
        md5.update(buf.data(), size_t(n));
        done += n;
      }
    }
    p.md5 = md5.hexDigest();
    std::lock_guard l(mu_);
    auto u = uploads_.find(uuid);
    if (u == uploads_.end()) continue;
    auto held = u->second.parts.find(id);
    if (held != u->second.parts.end() && held->second.md5.empty()) held->second.md5 = p.md5;
  }
}

void Service::digestHeldParts(Assembly& a, const std::string& uuid, bool yield) {
  std::vector<char> buf;
  while (!(yield && a.waiting > 0)) {
    int64_t offset = 0, size = 0;
    {
      std::lock_guard l(mu_);
      auto u = uploads_.find(uuid);
      if (u == uploads_.end()) return;
      auto p = u->second.parts.find(a.next);
      if (p == u->second.parts.end()) return;
      offset = a.next * u->second.partSize;
      size = p->second.size;
    }
    buf.resize(1 << 20);
    // A thread waiting for the assembly is let in between two reads, not
    // only between two parts: the digester runs behind everything else and
    // may be slow to get through a whole part.
    while (a.partDone < size) {
      if (yield && a.waiting > 0) return;
      ssize_t n = ::pread(a.fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), size - a.partDone)),
                          offset + a.partDone);
      if (n <= 0) {
        a.stale = true;  // digested again from the file at completion
        return;
      }
      a.md5->update(buf.data(), size_t(n));
      a.partDone += n;
    }
    ++a.next;
    a.partDone = 0;
  }
}

// Callers hold mu_, and the pointer is good only as long as they do. A uuid that belongs to
// another bucket or key counts as not found.
Service::Upload* Service::findUpload(Exchange& x) {
  auto it = uploads_.find(x.header("X-Nimbra-Multi-Uuid"));
  if (it == uploads_.end() || it->second.bucket != x.bucket || it->second.key != x.key) return nullptr;
  return &it->second;
}

void Service::multipartStage(Exchange& x) {
  std::string stage = x.header("X-Nimbra-Multi-Stage");
  if (x.key == "/" || x.trailingSlash) return error(x, 400, "invalid object name");
  if (stage == "initiate") return multipartInitiate(x);
  if (stage == "upload") return multipartUpload(x);
  if (stage == "complete") return multipartComplete(x);
  error(x, 400, "unknown multipart stage");
}

void Service::multipartInitiate(Exchange& x) {
  x.drain();
  auto ps = headerInt(x, "X-Nimbra-Multi-Part-Size");
  if (!ps) return error(x, 400, "X-Nimbra-Multi-Part-Size required");
  if (*ps < kMiB || *ps % kMiB != 0) return error(x, 400, "part size must be a multiple of 1 MiB");
  // Every position of every part (id * size, for ids below kMaxParts) must fit.
  if (*ps > INT64_MAX / kMaxParts) return error(x, 400, "part size too large");
  int64_t length = -1;
  if (x.has("X-Nimbra-Multi-Length")) {
    auto l = headerInt(x, "X-Nimbra-Multi-Length");
    if (!l || *l <= 0) return error(x, 400, "invalid X-Nimbra-Multi-Length");
    if ((*l - 1) / *ps + 1 > kMaxParts) return error(x, 400, "too many parts");  // no overflow near the top
    length = *l;
  }
  std::string disorder = x.header("X-Nimbra-Multi-Disorder");
  if (!disorder.empty() && disorder != "true" && disorder != "false")
    return error(x, 400, "invalid X-Nimbra-Multi-Disorder");
  ObjectInfo cur = store_.info(x.bucket, x.key, false);
  if (cur.exists && cur.isDir) return error(x, 409, "a folder exists at this path");

  Upload u;
  u.uuid = newId();
  u.bucket = x.bucket;
  u.key = x.key;
  u.type = x.header("X-Nimbra-Multi-Type");
  u.partSize = *ps;
  u.length = length;
  u.disorder = disorder == "true";
  u.created = std::time(nullptr);
  std::error_code ec;
  std::filesystem::create_directories(opts_.root + "/.nimbra-multi/" + u.uuid, ec);
  if (ec) return error(x, 500, "cannot start the upload");
  // Shared, so that the copies of Upload made under mu_ use one file, one lock and one running
  // digest.
  u.assembly = std::make_shared<Assembly>();
  u.assembly->path = opts_.root + "/.nimbra-multi/" + u.uuid + "/object";
  u.assembly->fd = ::open(u.assembly->path.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
  if (u.assembly->fd < 0) return error(x, 500, "cannot start the upload");
  {
    // Entered into the map only now that directory and file exist, so no request can find it half
    // set up. seq gives an order where created, in whole seconds, could tie.
    std::lock_guard l(mu_);
    u.seq = ++uploadSeq_;
    uploads_[u.uuid] = u;
  }
  x.res.status = 204;
  x.res.set_header("X-Nimbra-Multi-Uuid", u.uuid);
  x.res.set_header("X-Nimbra-Multi-Part-Size", std::to_string(u.partSize));
}

void Service::multipartUpload(Exchange& x) {
  auto id = headerInt(x, "X-Nimbra-Part-Id");
  if (!id || *id < 0 || *id >= kMaxParts) return error(x, 400, "invalid X-Nimbra-Part-Id");
  auto len = headerInt(x, "Content-Length");
  if (!len) return error(x, 411, "Content-Length required");
  std::string want = lower(x.header("Content-MD5"));
  if (x.has("Content-MD5") && !isLowerHex32(want)) return error(x, 400, "invalid Content-MD5");
  Upload snap;
  {
    std::lock_guard l(mu_);
    Upload* u = findUpload(x);
    if (!u) return error(x, 404, "upload not found");
    if (u->completed || u->completing) return error(x, 409, "upload already completed");
    snap = *u;
  }
  int64_t ps = snap.partSize;
  if (snap.length >= 0) {
    int64_t count = (snap.length - 1) / ps + 1;  // the length is at least 1
    if (*id >= count) return error(x, 400, "part id beyond the announced length");
    int64_t expect = *id == count - 1 ? snap.length - (count - 1) * ps : ps;
    if (*len != expect) return error(x, 400, "part size mismatch");
  } else if (*len <= 0 || *len > ps) {
    return error(x, 400, "part size mismatch");
  }
  if (!snap.disorder) {
    int64_t next = 0;
    while (snap.parts.count(next)) ++next;
    if (*id > next) return error(x, 400, "part out of order");
  }
  // A part that is neither held nor on its way goes straight into its
  // place; any other goes through a file of its own first, so that what is
  // in place is always the bytes of one whole request. Either way the part
  // is in receiving while its place is written, and a completion waits for
  // receiving to empty before it reads the parts.
  const std::string uuid = snap.uuid;
  Assembly& a = *snap.assembly;
  const int64_t offset = *id * ps;
  bool direct = false;
  {
    std::lock_guard l(mu_);
    Upload* u = findUpload(x);
    if (!u || u->completed || u->completing) return error(x, 409, "upload already completed");
    direct = !u->parts.count(*id) && !u->receiving.count(*id);
    if (direct) u->receiving.insert(*id);
  }
  std::string digest;
  int64_t size = 0;
  if (direct) {
    const bool ok = receiveInto(x, a.fd, offset, x.has("Content-MD5") ? &digest : nullptr, size);
    std::lock_guard l(mu_);
    Upload* u = findUpload(x);
    if (u) u->receiving.erase(*id);
    recvCv_.notify_all();
    if (!ok) return;
    if (x.has("Content-MD5") && want != digest) return error(x, 400, "Content-MD5 mismatch");
    // A completion that began meanwhile waited for this part and counts it.
    if (!u || u->completed) return error(x, 409, "upload already completed");
    u->parts[*id] = Part{size, digest, std::time(nullptr)};
  } else {
    std::string tmp = store_.tempPath();
    if (!receiveToFile(x, tmp, digest, size)) return;
    if (x.has("Content-MD5") && want != digest) {
      ::unlink(tmp.c_str());
      return error(x, 400, "Content-MD5 mismatch");
    }
    // A copy still on its way into the place is let finish before this one
    // takes the place.
    {
      std::unique_lock l(mu_);
      Upload* u = nullptr;
      recvCv_.wait(l, [&] {
        u = findUpload(x);
        return !u || u->completed || u->completing || !u->receiving.count(*id);
      });
      if (!u || u->completed || u->completing) {
        ::unlink(tmp.c_str());
        return error(x, 409, "upload already completed");
      }
      u->receiving.insert(*id);
    }
    auto al = a.take();
    bool copied = false;
    if (int in = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
      std::vector<char> buf(1 << 20);
      int64_t done = 0;
      ssize_t n;
      while ((n = ::read(in, buf.data(), buf.size())) > 0) {
        if (common::writeAllAt(a.fd, buf.data(), size_t(n), offset + done) != 0) break;
        done += n;
      }
      copied = done == size;
      ::close(in);
    }
    ::unlink(tmp.c_str());
    if (*id < a.next || (*id == a.next && a.partDone > 0)) a.stale = true;
    std::lock_guard l(mu_);
    Upload* u = findUpload(x);
    if (u) u->receiving.erase(*id);
    recvCv_.notify_all();
    if (!copied) {
      if (u) u->parts.erase(*id);  // its place holds neither copy whole
      return error(x, 500, "cannot store the part");
    }
    if (!u || u->completed) return error(x, 409, "upload already completed");
    u->parts[*id] = Part{size, digest, std::time(nullptr)};
  }
  x.res.status = 204;
  toDigest_.send(uuid);
}

void Service::multipartComplete(Exchange& x) {
  x.drain();
  std::string wantMd5 = lower(x.header("X-Nimbra-Multi-Md5"));
  if (x.has("X-Nimbra-Multi-Md5") && !wantMd5.empty() && !isLowerHex32(wantMd5))
    return error(x, 400, "invalid X-Nimbra-Multi-Md5");
  Upload snap;
  int64_t total = 0;
  {
    std::unique_lock l(mu_);
    Upload* u = findUpload(x);
    if (!u) return error(x, 404, "upload not found");
    if (u->completed || u->completing) return error(x, 409, "upload already completed");
    // Why the held parts make no object, or "" (and their total).
    auto invalid = [&]() -> std::string {
      total = 0;
      if (u->parts.empty()) return "no parts uploaded";
      int64_t last = u->parts.rbegin()->first;
      for (int64_t i = 0; i <= last; ++i) {
        auto it = u->parts.find(i);
        if (it == u->parts.end()) return "part " + std::to_string(i) + " missing";
        if (i < last && it->second.size != u->partSize) return "part " + std::to_string(i) + " is shorter than the part size";
        total += it->second.size;
      }
      if (u->length >= 0 && total != u->length) return "parts do not add up to the announced length";
      return "";
    };
    if (auto why = invalid(); !why.empty()) return error(x, 400, why);
    // No part starts into its place from now on; those on their way are let
    // finish, and the parts are checked again as they are then in place.
    if (!u->receiving.empty()) {
      u->completing = true;
      recvCv_.notify_all();  // copies waiting for a place give up
      recvCv_.wait(l, [&] { return u->receiving.empty(); });
      if (auto why = invalid(); !why.empty()) {
        u->completing = false;
        recvCv_.notify_all();
        return error(x, 400, why);
      }
    }
    u->completing = true;
    snap = *u;
  }
  auto fail = [&](int status, const std::string& msg) {
    {
      std::lock_guard l(mu_);
      if (Upload* u = findUpload(x)) u->completing = false;
      recvCv_.notify_all();
    }
    error(x, status, msg);
  };
  Assembly& a = *snap.assembly;
  auto al = a.take();
  // The object's digest is recorded with it, so that no later HEAD or GET
  // reads the whole object for it. A digest to compare is computed now: the
  // running digest, caught up, or, when a part sent again made it stale,
  // read from the assembled parts. Without one the answer does not wait:
  // the digest is finished behind it and HEAD and GET wait for it.
  const bool check = !wantMd5.empty();
  std::string digest;
  if (check) digestHeldParts(a, snap.uuid, false);
  if (!a.stale && a.next == int64_t(snap.parts.size())) {
    digest = a.md5->hexDigest();
  } else if (check) {
    Md5 md5;
    std::vector<char> buf(1 << 20);
    for (int64_t done = 0; done < total;) {
      ssize_t n = ::pread(a.fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), total - done)), done);
      if (n <= 0) return fail(500, "cannot assemble the object");
      md5.update(buf.data(), size_t(n));
      done += n;
    }
    digest = md5.hexDigest();
  }
  if (::ftruncate(a.fd, total) != 0) return fail(500, "cannot assemble the object");
  if (check && wantMd5 != digest) return fail(400, "X-Nimbra-Multi-Md5 mismatch");
  const std::string pendKey = snap.bucket + snap.key;
  const bool later = digest.empty();
  if (later) {
    std::lock_guard l(pendMu_);
    ++pending_[pendKey];  // before the object appears: a HEAD right after waits
  }
  auto unpend = [&] {
    std::lock_guard l(pendMu_);
    if (--pending_[pendKey] == 0) pending_.erase(pendKey);
    pendCv_.notify_all();
  };
  const std::string tmp = a.path;
  auto e = store_.commit(tmp, snap.bucket, snap.key, NewObjectMeta{snap.type, digest, {}});
  if (!e.empty()) {
    if (later) unpend();
    return fail(e == "conflict" ? 409 : 500, e == "conflict" ? "path conflicts with a file" : "cannot store");
  }
  if (later) {
    std::unique_ptr<Md5> md5 = a.stale ? std::make_unique<Md5>() : std::move(a.md5);
    finishDigest(a.fd, std::move(md5), a.stale ? 0 : a.next * snap.partSize + a.partDone, total, snap.bucket, snap.key);
    a.md5 = std::make_unique<Md5>();
  } else {
    ::close(a.fd);
  }
  a.fd = -1;
  a.stale = true;  // the running digest is used up
  {
    std::lock_guard l(mu_);
    if (Upload* u = findUpload(x)) {
      u->completed = true;
      u->completing = false;
      u->parts.clear();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(opts_.root + "/.nimbra-multi/" + snap.uuid, ec);
  x.res.status = 204;
  if (!digest.empty()) x.res.set_header("Content-MD5", digest);
}

void Service::finishDigest(int fd, std::unique_ptr<Md5> md5, int64_t from, int64_t total, const std::string& bucket,
                           const std::string& key) {
  const std::string pendKey = bucket + key;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;  // the committed file, to tell it from a later one
  {
    std::lock_guard l(pendMu_);
    ++finishers_;
  }
  std::thread([this, fd, md5 = std::move(md5), from, total, bucket, key, pendKey, known, st] {
    bool ok = known;
    std::vector<char> buf(1 << 20);
    for (int64_t done = from; ok && done < total;) {
      ssize_t n = ::pread(fd, buf.data(), size_t(std::min<int64_t>(int64_t(buf.size()), total - done)), done);
      if (n <= 0) ok = false;
      else md5->update(buf.data(), size_t(n));
      done += n;
    }
    ::close(fd);
    // A failed read leaves the object without a recorded digest: a HEAD
    // then computes it from the object.
    if (ok)
      store_.recordMd5(bucket, key, uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size),
                       int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, md5->hexDigest());
    std::lock_guard l(pendMu_);
    if (--pending_[pendKey] == 0) pending_.erase(pendKey);
    --finishers_;
    pendCv_.notify_all();
  }).detach();
}

void Service::awaitDigest(const std::string& bucket, const std::string& key) {
  std::unique_lock l(pendMu_);
  pendCv_.wait_for(l, std::chrono::seconds(60), [&] { return !pending_.count(bucket + key); });
}

void Service::multipartListUploads(Exchange& x) {
  if (x.key != "/") return error(x, 400, "multipart uploads are listed at the bucket root");
  std::string prefix;
  if (x.has("X-Nimbra-List-Prefix")) {
    auto p = base64Decode(x.header("X-Nimbra-List-Prefix"));
    if (!p) return error(x, 400, "invalid X-Nimbra-List-Prefix");
    prefix = *p;
  }
  int64_t limit = 100;
  if (x.has("X-Nimbra-List-Limit")) {
    auto l = headerInt(x, "X-Nimbra-List-Limit");
    if (!l || *l < 1) return error(x, 400, "invalid X-Nimbra-List-Limit");
    limit = std::min<int64_t>(*l, 4096);
  }
  std::vector<const Upload*> found;
  // Held to the end, since found points into uploads_.
  std::lock_guard l(mu_);
  for (auto& [id, u] : uploads_) {
    if (u.bucket != x.bucket) continue;
    // A prefix may be given with or without the leading "/".
    if (!prefix.empty() && u.key.rfind(prefix, 0) != 0 && u.key.substr(1).rfind(prefix, 0) != 0) continue;
    found.push_back(&u);
  }
  // Sorted before the limit cuts the list, so a limit of 2 gives the two matching uploads begun
  // first.
  std::sort(found.begin(), found.end(), [](const Upload* a, const Upload* b) { return a->seq < b->seq; });
  nlohmann::json files = nlohmann::json::array();
  for (size_t i = 0; i < found.size() && int64_t(i) < limit; ++i)
    files.push_back({{"key", found[i]->key},
                     {"uuid", found[i]->uuid},
                     {"completed", found[i]->completed},
                     {"created_at", found[i]->created}});
  json(x, 200, {{"files", files}});
}

void Service::multipartListParts(Exchange& x) {
  int64_t begin = 0;
  if (x.has("X-Nimbra-Part-Id")) {
    auto b = headerInt(x, "X-Nimbra-Part-Id");
    if (!b || *b < 0) return error(x, 400, "invalid X-Nimbra-Part-Id");
    begin = *b;
  }
  Upload snap;
  {
    std::lock_guard l(mu_);
    Upload* u = findUpload(x);
    if (!u) return error(x, 404, "upload not found");
    snap = *u;
  }
  // Dropped before digestParts, so parts the client did not ask for are not read from the file.
  // After completion no parts are held and the answer is an empty list.
  snap.parts.erase(snap.parts.begin(), snap.parts.lower_bound(begin));
  digestParts(snap, snap.uuid);
  nlohmann::json parts = nlohmann::json::array();
  for (auto& [id, p] : snap.parts) parts.push_back({{"etag", p.md5}, {"size", p.size}, {"id", id}});
  json(x, 200, {{"parts", parts}});
}

void Service::multipartInfo(Exchange& x) {
  Upload snap;
  {
    std::lock_guard l(mu_);
    const Upload* latest = nullptr;
    for (auto& [id, u] : uploads_)
      if (u.bucket == x.bucket && u.key == x.key && !u.completed && (!latest || u.seq > latest->seq)) latest = &u;
    if (!latest) return error(x, 404, "no multipart upload in progress");
    snap = *latest;
  }
  // The first gap, not the number of parts: with 0, 1 and 3 held it is 2.
  int64_t next = 0;
  while (snap.parts.count(next)) ++next;
  x.res.status = 200;
  x.res.set_header("X-Nimbra-Multi-Uuid", snap.uuid);
  x.res.set_header("X-Nimbra-Next-Part-Size", std::to_string(snap.partSize));
  x.res.set_header("X-Nimbra-Next-Part-Id", std::to_string(next));
  // When parts may come in any order, one next id does not tell what is held, so the parts are
  // listed as well.
  if (snap.disorder) {
    digestParts(snap, snap.uuid);
    nlohmann::json parts = nlohmann::json::array();
    for (auto& [id, p] : snap.parts)
      parts.push_back({{"id", id}, {"size", p.size}, {"last_modified", p.mtime}, {"etag", p.md5}});
    json(x, 200, {{"parts", parts}});
  }
}

}  // namespace emu
