// The REST interface: object information, download, upload, directories,
// listing, usage, move, copy, metadata and removal.
#include "codec.h"
#include "exchange_state.h"
#include "service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "common/channel.h"
#include "common/io.h"

namespace emu {

// The iterator value that marks the end of a listing. listDir hands it out when no entries are
// left and recognises it when a client sends it back.
const char* const kListEnd = "g2gCZAAEbmV4dGQAA2VvZg";

namespace {

// Splits a decoded path into bucket and key; false for names the service
// would never see from a well-behaved client (empty, "." or ".." segments)
// and for buckets beginning with ".", the emulator's own directories.
bool splitPath(const std::string& path, std::string& bucket, std::string& key, bool& trailing) {
  // An embedded NUL is refused because the name would end there once passed to the system as a C
  // string.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  auto segs = split(path.substr(1), '/');
  trailing = false;
  // One trailing slash is taken off and reported: "/b/a/c/" gives bucket "b", key "/a/c" and
  // trailing true. A second one leaves an empty segment, which the loop below refuses.
  if (segs.size() > 1 && segs.back().empty()) {
    trailing = true;
    segs.pop_back();
  }
  bucket = segs[0];
  if (bucket.empty() || bucket[0] == '.') return false;
  key.clear();
  for (size_t i = 1; i < segs.size(); ++i) {
    if (segs[i].empty() || segs[i] == "." || segs[i] == "..") return false;
    key += "/" + segs[i];
  }
  // A key starts with a slash, and "/" alone stands for the bucket itself; the handlers compare
  // with it to protect or list the bucket root.
  if (key.empty()) key = "/";
  return true;
}

// Collects the metadata headers under lower-case names, so that stored and given names compare
// equal. The prefix has 14 characters, and a header with nothing after it is dropped; of several
// with the same name the first one met is kept.
std::map<std::string, std::string> metaHeaders(const httplib::Request& req) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : req.headers) {
    std::string lk = lower(k);
    if (lk.rfind("x-nimbra-meta-", 0) == 0 && lk.size() > 14 && !m.count(lk)) m[lk] = v;
  }
  return m;
}

}  // namespace

// Gives code outside the unnamed namespace the same path rules as the REST requests.
bool parseObjectPath(const std::string& path, std::string& bucket, std::string& key, bool& trailing) {
  return splitPath(path, bucket, key, trailing);
}

// Fills in bucket, key and trailingSlash, on which the handlers rely, and confirms that the path
// stays inside the storage root before anything touches the store. Form uploads branch off ahead
// of the signature check, as theirs is in the body.
void Service::rest(Exchange& x) {
  if (!splitPath(x.path, x.bucket, x.key, x.trailingSlash)) return error(x, 400, "invalid path");
  if (!store_.confined(x.bucket, x.key)) return error(x, 403, "path leads out of the storage root");
  const std::string& m = x.req.method;
  // Form uploads carry their own signature in the body.
  if (m == "POST" && x.key == "/" && lower(x.header("Content-Type")).rfind("multipart/form-data", 0) == 0)
    return form(x);
  // Nothing is answered here on refusal, so authRest has to have done it.
  if (!authRest(x)) return;
  // Only the handlers of these three methods look at the query; with another method it is refused
  // instead of being ignored.
  if (x.hasQuery && m != "GET" && m != "HEAD" && m != "PATCH") return error(x, 400, "unexpected query");
  if (m == "GET" || m == "HEAD") return headOrGet(x);
  if (m == "PUT") return put(x);
  if (m == "POST") return post(x);
  if (m == "DELETE") return del(x);
  if (m == "PATCH") return patch(x);
  error(x, 405, "method not allowed");
}

void Service::headOrGet(Exchange& x) {
  bool get = x.req.method == "GET";
  // The one query known here is "usage", by GET on the bucket root. Everything else with a query,
  // HEAD included, ends in 400.
  if (x.hasQuery) {
    if (x.query == "usage" && x.key == "/" && get) {
      x.res.status = 200;
      x.res.set_content(std::to_string(store_.usage(x.bucket)), "text/plain");
      return;
    }
    return error(x, 400, "unknown query");
  }
  if (get && x.has("X-Nimbra-List-Type")) {
    if (x.header("X-Nimbra-List-Type") != "multi") return error(x, 400, "unknown list type");
    return multipartListUploads(x);
  }
  if (get && x.headerTrue("X-Nimbra-Multi-Info")) return multipartInfo(x);
  if (get && x.has("X-Nimbra-Multi-Uuid")) return multipartListParts(x);

  awaitDigest(x.bucket, x.key);  // rather than reading the object for it
  ObjectInfo oi = store_.info(x.bucket, x.key, true);
  if (!oi.exists) return error(x, 404, "file or directory not found");
  if (oi.isDir) {
    if (get && x.headerTrue("X-Nimbra-Folder")) return listDir(x);
    if (get) return error(x, 400, "is a folder; list it with X-Nimbra-Folder: true");
    x.res.status = 200;
    x.res.set_header("x-nimbra-file-size", "0");
    x.res.set_header("x-nimbra-file-type", "folder");
    x.res.set_header("x-nimbra-file-date", std::to_string(oi.mtime));
    x.res.set_header("Last-Modified", httpDate(oi.mtime));
    return;
  }
  // A trailing slash can name only a folder: with a file at "/b/a", a request for "/b/a/" is
  // answered 404.
  if (x.trailingSlash) return error(x, 404, "file or directory not found");
  if (get && x.headerTrue("X-Nimbra-Folder")) return error(x, 400, "not a folder");
  sendObject(x, oi, store_.objectPath(x.bucket, x.key), true);
}

// Sends file, or the part of it that Range asks for, with oi supplying size, type and dates. The
// function only prepares the answer: the body is read by the provider after it has returned, which
// is why the lambdas capture by value.
void Service::sendObject(Exchange& x, const ObjectInfo& oi, const std::string& file, bool nimbraHeaders) {
  auto& res = x.res;
  int64_t start = 0, length = oi.size;
  res.status = 200;
  if (x.has("Range")) {
    auto r = parseRange(x.header("Range"), oi.size);
    if (!r) {
      error(x, 416, "requested range not satisfiable");
      res.set_header("Content-Range", "bytes */" + std::to_string(oi.size));
      return;
    }
    // The end of a range is inclusive: bytes 0 to 99 of a 1000-byte object give length 100 and
    // "bytes 0-99/1000".
    start = r->start;
    length = r->end - r->start + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(r->start) + "-" + std::to_string(r->end) + "/" +
                                        std::to_string(oi.size));
  }
  if (nimbraHeaders) {
    res.set_header("x-nimbra-file-size", std::to_string(oi.size));
    res.set_header("x-nimbra-file-type", "file");
    res.set_header("x-nimbra-file-date", std::to_string(oi.mtime));
    if (!oi.md5.empty()) {
      res.set_header("Content-MD5", oi.md5);
      res.set_header("Etag", "\"" + oi.md5 + "\"");
    }
    for (auto& [k, v] : oi.meta) res.set_header(k, v);
  }
  res.set_header("Last-Modified", httpDate(oi.mtime));
  res.set_header("Accept-Ranges", "bytes");
  // An empty body needs no descriptor, so this returns before the file is opened.
  if (length == 0) {
    res.set_content("", oi.contentType);
    return;
  }
  // HEAD announces length and type without opening the file; the releaser below checks for the -1
  // this leaves.
  int fd = -1;
  if (!x.isHead()) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return error(x, 404, "file or directory not found");
  }
  // From here the descriptor belongs to the second lambda, which closes it whether or not the
  // transfer succeeded.
  res.set_content_provider(
      size_t(length), oi.contentType,
      [this, fd, start, length](size_t off, size_t len, httplib::DataSink& sink) {
        static constexpr size_t kChunk = 256 << 10;
        thread_local std::vector<char> buf(kChunk);
        size_t want = std::min(len, kChunk);
        // A cut counts bytes of the answer body, not of the file. With cut=300000 the first call
        // sends 262144 bytes and the second the remaining 37856, then returns false, which makes
        // the server drop the connection.
        if (tl.cut) {
          int64_t left = *tl.cut - int64_t(off);
          if (left <= 0) return false;
          want = std::min(want, size_t(left));
        }
        // The offset off runs from the start of the answer and start moves it into the file. A
        // short read is fine, since the next call goes on from what was written; zero bytes means
        // the file has shrunk below the announced length, and the transfer is aborted.
        ssize_t n = ::pread(fd, buf.data(), want, off_t(start) + off_t(off));
        if (n <= 0) return false;
        // Changes only the buffer, and counts from the start of the body: flip=5 on a range
        // starting at 100 inverts file byte 105.
        if (tl.flip && *tl.flip >= int64_t(off) && *tl.flip < int64_t(off) + n) {
          buf[size_t(*tl.flip - int64_t(off))] ^= char(0xff);
        }
        // The log entry is finished before the last bytes are written, so it precedes the moment a
        // client can hold the complete answer.
        bool last = int64_t(off) + n >= length || (tl.cut && int64_t(off) + n >= *tl.cut);
        if (last) finishLog(off + size_t(n));
        if (!sink.write(buf.data(), size_t(n))) return false;
        tl.respBytes += uint64_t(n);
        if (tl.cut && int64_t(off) + n >= *tl.cut) return false;
        return true;
      },
      [fd](bool) {
        if (fd >= 0) ::close(fd);
      });
}

// Serves one page of a folder. The iterator is the base64 form of the last name of the previous
// page, so no state per client is kept between requests.
void Service::listDir(Exchange& x) {
  int64_t limit = 100;
  if (x.has("X-List-Limit")) {
    auto v = parseInt(x.header("X-List-Limit"));
    if (!v || *v < 1 || *v > 4096) return error(x, 400, "invalid X-List-Limit");
    limit = *v;
  }
  std::string order = x.header("X-List-Order");
  if (!order.empty() && order != "asc" && order != "desc") return error(x, 400, "invalid X-List-Order");
  bool desc = order == "desc";
  std::string iter = x.header("X-List-Iter");
  std::optional<std::string> after;
  nlohmann::json files = nlohmann::json::array();
  // A client that asks again after the end gets an empty page and the same marker, without the
  // folder being looked at.
  if (iter == kListEnd) return json(x, 200, {{"files", files}, {"iter", kListEnd}});
  if (!iter.empty()) {
    after = base64Decode(iter);
    if (!after || after->empty()) return error(x, 400, "invalid X-List-Iter");
  }
  // A page is found by the iterator's name in a sorted snapshot: its cost is
  // the page's, not the directory's.
  auto entries = listings_.entries(store_, x.bucket, x.key, size_t(limit));
  if (!entries) return error(x, 404, "file or directory not found");
  const Entries& all = *entries;
  // Positions in ascending order; a descending page walks down from first.
  size_t n = all.size(), first = 0, count = 0;
  auto byName = [](const DirEntry& e, const std::string& v) { return e.name < v; };
  // The search is by name, so the page continues correctly even if the iterator's entry has since
  // been removed. With a to e, limit 2 and iterator b, first is 2 and the page is c, d; one entry
  // is left, so the next iterator is d.
  if (!desc) {
    first = after ? size_t(std::upper_bound(all.begin(), all.end(), *after,
                                            [](const std::string& v, const DirEntry& e) { return v < e.name; }) -
                           all.begin())
                  : 0;
    count = std::min(n - first, size_t(limit));
  } else {
    // Counts the entries below the iterator's name. With a to e, limit 2 and iterator d, below is
    // 3 and the page is c, b, leaving one entry for the next.
    size_t below = after ? size_t(std::lower_bound(all.begin(), all.end(), *after, byName) - all.begin()) : n;
    count = std::min(below, size_t(limit));
    first = below;  // one past the first entry served
  }
  auto at = [&](size_t k) -> const DirEntry& { return desc ? all[first - 1 - k] : all[first + k]; };
  for (size_t k = 0; k < count; ++k) {
    // Works on a copy, so that the snapshot keeps its entries as they are.
    DirEntry e = at(k);
    // A skipped entry makes the page shorter although more may follow, so a client has to go by
    // iter and not by the number of files.
    if (!store_.describe(x.bucket, x.key, e)) continue;  // removed meanwhile
    files.push_back({{"type", e.contentType}, {"name", e.name}, {"length", e.size}, {"last_modified", e.mtime}});
  }
  size_t left = desc ? first - count : n - first - count;
  // Entries can be left only when count has reached the limit, which is at least 1, so the index
  // is valid. The name comes from the snapshot, and a last entry skipped above still serves as
  // iterator.
  std::string next = left > 0 ? base64Encode(at(count - 1).name) : kListEnd;
  json(x, 200, {{"files", files}, {"iter", next}});
}

// Stores a body as an object, unless a header turns the request into a multipart stage, a move or
// a copy. The body goes to a temporary file and reaches its place only by commit, so a broken
// upload or a wrong digest leaves an existing object as it was.
void Service::put(Exchange& x) {
  if (x.has("X-Nimbra-Multi-Stage")) return multipartStage(x);
  if (x.has("X-Nimbra-Move-Source")) return moveOrCopy(x, true);
  if (x.has("X-Nimbra-Copy-Source")) return moveOrCopy(x, false);
  if (x.key == "/" || x.trailingSlash) return error(x, 400, "invalid object name");
  std::string want = x.header("Content-MD5");
  if (x.has("Content-MD5") && !isLowerHex32(lower(want))) return error(x, 400, "invalid Content-MD5");
  ObjectInfo cur = store_.info(x.bucket, x.key, false);
  if (cur.exists && cur.isDir) return error(x, 409, "a folder exists at this path");

  std::string tmp = store_.tempPath();
  std::string digest;
  int64_t size = 0;
  // On failure the answer is already set and the temporary file gone.
  if (!receiveToFile(x, tmp, digest, size)) return;
  if (x.has("Content-MD5") && lower(want) != digest) {
    ::unlink(tmp.c_str());
    return error(x, 400, "Content-MD5 mismatch");
  }
  NewObjectMeta nm{x.header("Content-Type"), digest, metaHeaders(x.req)};
  // The store reports success as an empty string; "conflict" becomes 409 and any other text 500.
  auto e = store_.commit(tmp, x.bucket, x.key, nm);
  if (!e.empty()) {
    ::unlink(tmp.c_str());
    return error(x, e == "conflict" ? 409 : 500, e == "conflict" ? "path conflicts with a file" : "cannot store");
  }
  x.res.status = 200;
  x.res.set_header("Content-MD5", digest);
  x.res.set_header("Etag", "\"" + digest + "\"");
}

// Receives the body into a new or truncated file. The caller has a file to commit or unlink only
// when this returns true.
bool Service::receiveToFile(Exchange& x, const std::string& path, std::string& digest, int64_t& size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error(x, 500, "cannot store the object");
    return false;
  }
  const bool ok = receiveInto(x, fd, 0, &digest, size);
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// Writes the body to fd from offset on and leaves the descriptor open for the caller. A null
// digest skips the digest thread. On failure it sets the error answer itself, so callers just
// return.
bool Service::receiveInto(Exchange& x, int fd, int64_t offset, std::string* digest, int64_t& size) {
  // Bodies are gathered into 1 MiB blocks. Once a body is larger than one
  // block, digesting and writing each get a thread of their own, so that
  // receiving, digest and disk overlap.
  constexpr size_t kBlock = 1 << 20;
  using Block = std::shared_ptr<const std::vector<char>>;
  Md5 md5;
  // Set by the writer thread and read by the receiving one, hence atomic.
  std::atomic<bool> ioOk{true};
  int64_t at = offset;  // written by one thread at a time
  auto writeBlock = [&](const std::vector<char>& b) {
    if (common::writeAllAt(fd, b.data(), b.size(), at) != 0) {
      ioOk = false;
      return;
    }
    at += int64_t(b.size());
  };
  common::Channel<Block> toDigest(4), toDisk(4);
  std::optional<std::thread> digester, writer;
  auto buf = std::make_shared<std::vector<char>>();
  buf->reserve(kBlock);
  // Passes the full block on, starting the threads at the first call. Both threads read the same
  // block through a shared pointer to const, and receiving goes on in a fresh buffer. A body of
  // 2.5 MiB is handed over as two full blocks and one half block after the stream ends.
  auto hand = [&] {
    if (!writer) {
      if (digest) {
        digester.emplace([&] {
          while (auto b = toDigest.recv()) md5.update((*b)->data(), (*b)->size());
        });
      }
      // After a failed write the loop keeps taking blocks and drops them, so that the sender is
      // not left without a reader.
      writer.emplace([&] {
        while (auto b = toDisk.recv())
          if (ioOk) writeBlock(**b);
      });
    }
    Block b = std::move(buf);
    if (digest) toDigest.send(b);
    toDisk.send(b);
    buf = std::make_shared<std::vector<char>>();
    buf->reserve(kBlock);
  };
  size = 0;
  bool ok = x.streamBody([&](const char* d, size_t n) {
    size += int64_t(n);
    while (n > 0) {
      size_t take = std::min(n, kBlock - buf->size());
      buf->insert(buf->end(), d, d + take);
      d += take;
      n -= take;
      if (buf->size() == kBlock) hand();
    }
    // A write error in the other thread shows up here at a later chunk and stops the receiving
    // early.
    return bool(ioOk);
  });
  // The last partial block must be sent before the channels close, and closing ends the loops so
  // that the joins return. This also runs after a broken body, since destroying a std::thread that
  // was not joined terminates the process. Only after the joins may the digest be read.
  if (writer) {
    if (ok && !buf->empty()) hand();
    toDigest.close();
    toDisk.close();
    if (digester) digester->join();
    writer->join();
  } else if (ok) {
    // No block was filled, so no thread exists and the calling one does both steps; an empty body
    // comes through here too.
    md5.update(buf->data(), buf->size());
    writeBlock(*buf);
  }
  // A failed write is tested first because it also cuts the stream short; the answer is then 500
  // and not "incomplete body".
  if (!ok || !ioOk) {
    error(x, ioOk ? 400 : 500, ioOk ? "incomplete body" : "cannot store the object");
    return false;
  }
  if (digest) *digest = md5.hexDigest();
  return true;
}

// Shared by PUT with a move source and with a copy source. The source passes the same path rules
// and confinement check as the target and has to be in the same bucket.
void Service::moveOrCopy(Exchange& x, bool move) {
  std::string src = x.header(move ? "X-Nimbra-Move-Source" : "X-Nimbra-Copy-Source");
  // The reference is escaped like a request path.
  auto decoded = percentDecode(src);
  std::string sb, sk;
  bool st = false;
  if (!decoded || !splitPath(*decoded, sb, sk, st) || sk == "/") return error(x, 400, "invalid source");
  if (sb != x.bucket) return error(x, 403, "source in another bucket");
  if (!store_.confined(sb, sk)) return error(x, 403, "source leads out of the storage root");
  if (x.key == "/" || x.trailingSlash) return error(x, 400, "invalid object name");
  x.drain();
  ObjectInfo si = store_.info(sb, sk, false);
  if (!si.exists) return error(x, 404, "source not found");
  if (si.isDir) return error(x, 400, "source is a folder");
  awaitDigest(sb, sk);  // the digest goes along
  std::string e;
  if (move) {
    e = store_.move(x.bucket, sk, x.key);
  } else {
    auto meta = metaHeaders(x.req);
    // Metadata headers on the request are passed as the copy's metadata; nullopt, unlike an empty
    // map, says that none were given.
    e = store_.copy(x.bucket, sk, x.key, meta.empty() ? std::nullopt : std::optional(meta));
  }
  if (!e.empty()) return error(x, e == "conflict" ? 409 : 500, e == "conflict" ? "path conflict" : "cannot store");
  x.res.status = 200;
}

// Creates a folder when a folder header is set, and otherwise accepts only a JSON body, as a
// synchronous task.
void Service::post(Exchange& x) {
  if (x.headerTrue("x-nimbra-folder") || x.headerTrue("folder")) {
    x.drain();
    if (x.key == "/") return error(x, 400, "invalid folder name");
    auto e = store_.mkdir(x.bucket, x.key);
    if (!e.empty())
      return error(x, e == "conflict" ? 409 : 500, e == "conflict" ? "a file exists at this path" : "cannot mkdir");
    x.res.status = 200;
    return;
  }
  if (lower(x.header("Content-Type")).rfind("application/json", 0) == 0) {
    // Synchronous tasks know only the unified scheme.
    if (!opts_.noAuth && !x.unified) return error(x, 401, "sign error");
    return syncTask(x);
  }
  error(x, 400, "unsupported request");
}

// Removes a file or an empty folder. The folder header has to agree with what is stored, in both
// directions, so a client cannot remove one kind while meaning the other.
void Service::del(Exchange& x) {
  if (x.key == "/") return error(x, 403, "cannot delete the bucket");
  ObjectInfo oi = store_.info(x.bucket, x.key, false);
  if (!oi.exists) return error(x, 404, "file or directory not found");
  bool folder = x.headerTrue("x-nimbra-folder");
  if (oi.isDir) {
    if (!folder) return error(x, 400, "deleting a folder needs x-nimbra-folder: true");
    auto entries = store_.list(x.bucket, x.key);
    if (entries && !entries->empty()) return error(x, 409, "folder not empty");
  } else {
    if (folder) return error(x, 400, "not a folder");
    if (x.trailingSlash) return error(x, 404, "file or directory not found");
  }
  if (!store_.remove(x.bucket, x.key).empty()) return error(x, 500, "cannot delete");
  x.res.status = 200;
}

// Changes only the metadata of a file. The operation follows "metadata=" in the query, which is 9
// characters long; a missing or different query leaves op empty and gives 400.
void Service::patch(Exchange& x) {
  std::string op;
  if (x.query.rfind("metadata=", 0) == 0) op = x.query.substr(9);
  if (op != "merge" && op != "replace" && op != "delete") return error(x, 400, "invalid metadata operation");
  ObjectInfo oi = store_.info(x.bucket, x.key, false);
  if (!oi.exists) return error(x, 404, "file or directory not found");
  if (oi.isDir) return error(x, 400, "is a folder");
  auto given = metaHeaders(x.req);
  // Starts from the stored set. With a=1, b=2 stored and b=3 given, replace leaves b=3, merge
  // leaves a=1, b=3 and delete leaves a=1, as it looks only at names. Replace without metadata
  // headers clears the set.
  auto meta = oi.meta;
  if (op == "replace") meta = given;
  else if (op == "merge")
    for (auto& [k, v] : given) meta[k] = v;
  else
    for (auto& [k, v] : given) meta.erase(k);
  awaitDigest(x.bucket, x.key);
  if (!store_.setMeta(x.bucket, x.key, meta).empty()) return error(x, 500, "cannot store metadata");
  x.res.status = 200;
}

}  // namespace emu
