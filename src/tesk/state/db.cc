// The synchronisation database on LevelDB: its statuses become this program's
// error values here (the resume records of uploads live in resume_db.cc).
#include "tesk/state/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/io.h"
#include "common/lexpath.h"
#include "common/utf8.h"
#include "nimbra/nimbra.h"
#include "tesk/front/console.h"
#include "tesk/ops/local_walk.h"
#include "tesk/state/config.h"
#include "tesk/state/json_writer.h"
#include "tesk/state/owned.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

namespace lp = common::lexpath;

constexpr size_t kBlockCacheBytes = 1 << 20;
constexpr int kOpenTables = 64;
constexpr size_t kWriteBufferBytes = 1 << 20;
const char* const kDBDirName = ".tesk.db";

std::mutex dbOpenMutex;

// Table files are read with pread into the small block cache instead of
// being mapped: the mapped pages of the whole database counted in a run's
// memory, which then grew with the database.
class PreadFile : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PreadFile() override { ::close(fd_); }
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result, char* scratch) const override {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, scratch + got, n - got, off_t(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *result = leveldb::Slice(scratch, 0);
        return leveldb::Status::IOError(name_, std::strerror(errno));
      }
      if (r == 0) break;
      got += size_t(r);
    }
    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

 private:
  std::string name_;
  int fd_;
};

class PreadEnv : public leveldb::EnvWrapper {
 public:
  PreadEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewRandomAccessFile(const std::string& name, leveldb::RandomAccessFile** out) override {
    *out = nullptr;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      return e == ENOENT ? leveldb::Status::NotFound(name, std::strerror(e)) : leveldb::Status::IOError(name, std::strerror(e));
    }
    *out = new PreadFile(name, fd);
    return leveldb::Status::OK();
  }
};
// Opened once and left open until the process ends; LevelDB itself accepts
// concurrent calls from the walking thread and the workers.
std::atomic<leveldb::DB*> dbHandle{nullptr};

common::Error statusError(const leveldb::Status& s) { return s.ok() ? common::Error() : common::newError(s.ToString()); }

leveldb::DB* handle() { return dbHandle.load(std::memory_order_acquire); }

common::Error notOpen() { return common::newError("database not opened"); }

// initDB without create found no store: every lookup finds nothing.
std::atomic<bool> dbAbsent{false};

std::string currentBucket() { return session ? session->Bucket : std::string(); }

using Json = nlohmann::ordered_json;

// Member names match without regard to ASCII case, as JSON readers of such
// records commonly do.
bool sameName(const std::string& a, const char* b) { return common::asciiEqualFold(a, b); }

// Each reader keeps the first mismatch and goes on with the other members.
void keep(common::Error& first, common::Error err) {
  if (!first && err) first = err;
}

common::Error readString(const Json& j, const char* name, std::string* out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return common::newError(std::string("member \"") + name + "\" is not a string");
  *out = j.get_ref<const std::string&>();
  return {};
}

common::Error readBool(const Json& j, const char* name, bool* out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return common::newError(std::string("member \"") + name + "\" is not a boolean");
  *out = j.get<bool>();
  return {};
}

common::Error readInt64(const Json& j, const char* name, int64_t* out) {
  if (j.is_null()) return {};
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    *out = j.get<int64_t>();
    return {};
  }
  if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    *out = int64_t(j.get<uint64_t>());
    return {};
  }
  return common::newError(std::string("member \"") + name + "\" is not a 64-bit integer");
}

common::Error parseObject(std::string_view bytes, Json* out) {
  Json j = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) return common::newError("not valid JSON");
  if (!j.is_object() && !j.is_null()) return common::newError("not a JSON object");
  *out = std::move(j);
  return {};
}

common::Error decodeFileMeta(const Json& j, fileMeta* meta) {
  if (j.is_null()) return {};
  if (!j.is_object()) return common::newError("member \"items\" holds an entry that is not an object");
  common::Error first;
  for (const auto& [name, v] : j.items()) {
    if (sameName(name, "name")) keep(first, readString(v, "name", &meta->Name));
    else if (sameName(name, "isdir")) keep(first, readBool(v, "isdir", &meta->IsDir));
  }
  return first;
}

// The compact form encodeDBValue writes, read member by member without a
// general parser: each step is false for anything else (white space, other
// members or their order, escapes it does not write, numbers it does not
// write), which the general decoder then reads.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view s) : s_(s) {}
  bool lit(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  bool atEnd() const { return i_ == s_.size(); }
  bool int64(int64_t* out) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // JSON allows no leading zero, and from_chars refuses what overflows.
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + i_, *out);
    return ec == std::errc() && p == s_.data() + i_;
  }
  bool string(std::string* out) {
    if (!lit("\"")) return false;
    out->clear();
    for (;;) {
      const size_t run = i_;
      while (i_ < s_.size() && plain(static_cast<unsigned char>(s_[i_]))) ++i_;
      out->append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        const size_t n = common::utf8SequenceAt(s_, i_);
        if (n == 0) return false;
        out->append(s_.data() + i_, n);
        i_ += n;
      } else {
        return false;  // a raw control character
      }
    }
  }

 private:
  static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
  bool escape(std::string* out) {
    if (i_ + 1 >= s_.size()) return false;
    const char e = s_[i_ + 1];
    i_ += 2;
    switch (e) {
      case '"': out->push_back('"'); return true;
      case '\\': out->push_back('\\'); return true;
      case '/': out->push_back('/'); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    if (i_ + 4 > s_.size()) return false;
    unsigned cp = 0;
    auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, cp, 16);
    if (ec != std::errc() || p != s_.data() + i_ + 4) return false;
    i_ += 4;
    // Surrogate pairs are left to the general decoder.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | (cp >> 6)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      common::appendUTF8Char3(*out, cp);
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool decodeCanonicalValue(std::string_view bytes, dbValue* value) {
  CanonicalReader r(bytes);
  dbValue v;
  if (!r.lit("{\"modify_time\":") || !r.int64(&v.ModifyTime) || !r.lit(",\"md5\":") || !r.string(&v.Md5) ||
      !r.lit(",\"isdir\":") || !r.string(&v.IsDir) || !r.lit(",\"items\":")) {
    return false;
  }
  if (r.lit("[")) {
    auto& items = v.Items.emplace();
    if (!r.lit("]")) {
      for (;;) {
        fileMeta m;
        if (!r.lit("{\"name\":") || !r.string(&m.Name) || !r.lit(",\"isdir\":")) return false;
        if (r.lit("true")) {
          m.IsDir = true;
        } else if (!r.lit("false")) {
          return false;
        }
        if (!r.lit("}")) return false;
        items.push_back(std::move(m));
        if (r.lit("]")) break;
        if (!r.lit(",")) return false;
      }
    }
  } else if (!r.lit("null")) {
    return false;
  }
  if (!r.lit("}") || !r.atEnd()) return false;
  *value = std::move(v);
  return true;
}

void writeValue(JSONWriter& w, const dbValue& v) {
  w.beginObject();
  w.key("modify_time").integer(v.ModifyTime);
  w.key("md5").string(v.Md5);
  w.key("isdir").string(v.IsDir);
  w.key("items");
  if (!v.Items) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& m : *v.Items) w.beginObject().key("name").string(m.Name).key("isdir").boolean(m.IsDir).endObject();
    w.endArray();
  }
  w.endObject();
}

}  // namespace

std::string getDBName() {
  // Beside the configuration file, so both follow the same profile directory.
  return common::lexpath::join({common::lexpath::dir(getConfigName()), kDBDirName});
}

common::Error checkDBDir() { return checkOwnDir(getDBName()); }

namespace {

// The process that holds the store's lock (a write lock on its LOCK file,
// taken by every open of the store), or 0 when none does.
pid_t lockHolder(const std::string& name) {
  const std::string path = name + "/LOCK";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  pid_t pid = 0;
  if (::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK) pid = query.l_pid;
  ::close(fd);
  return pid;
}

// The file system as a store opened for reading sees it: no file is made,
// renamed or removed (an open normally replaces its log, manifest and info
// log). The last log is reused, opened for appending but never written.
class UnchangingEnv : public leveldb::EnvWrapper {
 public:
  explicit UnchangingEnv(leveldb::Env* base) : EnvWrapper(base) {}
  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile**) override { return refused(f); }
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (!target()->FileExists(f)) return refused(f);
    return target()->NewAppendableFile(f, r);
  }
  leveldb::Status RemoveFile(const std::string&) override { return leveldb::Status::OK(); }
  leveldb::Status RenameFile(const std::string& from, const std::string&) override { return refused(from); }
  leveldb::Status CreateDir(const std::string&) override { return leveldb::Status::OK(); }

 private:
  static leveldb::Status refused(const std::string& f) { return leveldb::Status::IOError(f, "the store is only read"); }
};

class SilentLogger : public leveldb::Logger {
 public:
  void Logv(const char*, std::va_list) override {}
};

}  // namespace

common::Error initDB(bool readOnly) {
  std::lock_guard<std::mutex> lock(dbOpenMutex);
  if (handle()) return {};
  const std::string name = getDBName();
  // A store that someone else made or may change is not opened: its files
  // could be links that LevelDB would write through.
  if (common::Error err = checkOwnDir(name)) {
    Print("db %v %s", err, name);
    return err;
  }
  // Opening makes the directory and its lock file even when told not to
  // create the store, so a missing one is not opened at all.
  if (readOnly && common::statPath(name + "/CURRENT").err) {
    dbAbsent.store(true);
    return {};
  }
  // Its file names show what the user syncs: the owner's alone. LevelDB
  // would make it 0755.
  if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    auto err = common::sysError("mkdir", name, errno);
    Print("db %v %s", err, name);
    return err;
  }
  leveldb::Options options;
  options.create_if_missing = true;
  // The default block cache (8 MiB) only fills with the records a sync
  // walks past once, so a run's memory grew with the size of the tree. The
  // walk reads the records in key order: a small cache holds the blocks it
  // is at. Kept for the process, as a reopened database may use it again.
  static leveldb::Cache* const blocks = leveldb::NewLRUCache(kBlockCacheBytes);
  static PreadEnv* const preadEnv = new PreadEnv;
  options.block_cache = blocks;
  options.env = preadEnv;
  // Each open table keeps a descriptor and its index in memory.
  options.max_open_files = kOpenTables;
  // The records a run writes, and those of the last run replayed from the
  // log at the next opening, are held in memory up to this size.
  options.write_buffer_size = kWriteBufferBytes;
  leveldb::DB* db = nullptr;
  leveldb::Status opened;
  if (readOnly) {
    // Left to the end of the process, as the store itself is.
    static UnchangingEnv* env = new UnchangingEnv(preadEnv);
    static SilentLogger* logger = new SilentLogger;
    leveldb::Options reading = options;
    reading.create_if_missing = false;
    reading.env = env;
    reading.info_log = logger;
    reading.reuse_logs = true;
    // Room to replay a long log without writing a table.
    reading.write_buffer_size = leveldb::Options().write_buffer_size;
    opened = leveldb::DB::Open(reading, name, &db);
    // A store that cannot be opened without a change (a long log to move
    // into a table) is opened as usual: its files change, its records not.
    if (!opened.ok() && !lockHolder(name)) opened = leveldb::DB::Open(options, name, &db);
  } else {
    opened = leveldb::DB::Open(options, name, &db);
  }
  if (auto err = statusError(opened)) {
    // Another run (a sync) has the store open: say so, not the lock call's
    // errno, and do not wait for it.
    if (pid_t holder = lockHolder(name)) {
      return common::newError("another tesk (process " + std::to_string(holder) + ") is using the database " + name +
                              "; try again when it has finished");
    }
    Print("db %v %s", err, name);
    return err;
  }
  dbHandle.store(db, std::memory_order_release);
  return {};
}

void closeDBForTests() {
  std::lock_guard<std::mutex> lock(dbOpenMutex);
  delete dbHandle.exchange(nullptr);
}

std::string encodeDBKey(const dbKey& key) {
  JSONWriter w;
  w.beginObject().key("src_path").string(key.SrcPath).key("dst_path").string(key.DstPath).endObject();
  return w.text();
}

std::string encodeDBValue(const dbValue& value, const std::string& indent) {
  JSONWriter w(indent);
  writeValue(w, value);
  return w.text();
}

common::Error decodeDBKey(std::string_view bytes, dbKey* key) {
  Json j;
  if (auto err = parseObject(bytes, &j)) return err;
  if (j.is_null()) return {};
  common::Error first;
  for (const auto& [name, v] : j.items()) {
    if (sameName(name, "src_path")) keep(first, readString(v, "src_path", &key->SrcPath));
    else if (sameName(name, "dst_path")) keep(first, readString(v, "dst_path", &key->DstPath));
  }
  return first;
}

common::Error decodeDBValue(std::string_view bytes, dbValue* value) {
  if (decodeCanonicalValue(bytes, value)) return {};
  Json j;
  if (auto err = parseObject(bytes, &j)) return err;
  if (j.is_null()) return {};
  common::Error first;
  for (const auto& [name, v] : j.items()) {
    if (sameName(name, "modify_time")) {
      keep(first, readInt64(v, "modify_time", &value->ModifyTime));
    } else if (sameName(name, "md5")) {
      keep(first, readString(v, "md5", &value->Md5));
    } else if (sameName(name, "isdir")) {
      keep(first, readString(v, "isdir", &value->IsDir));
    } else if (sameName(name, "items")) {
      if (v.is_null()) {
        value->Items.reset();
      } else if (!v.is_array()) {
        keep(first, common::newError("member \"items\" is not a list"));
      } else {
        std::vector<fileMeta> items(v.size());
        for (size_t i = 0; i < v.size(); ++i) keep(first, decodeFileMeta(v[i], &items[i]));
        value->Items = std::move(items);
      }
    }
  }
  return first;
}

common::Result<std::string> makeDBKey(const std::string& localPath, const std::string& remotePath) {
  return {encodeDBKey({localPath, common::lexpath::join({currentBucket(), remotePath})}), {}};
}

namespace {

// The open store and the key of (local, remote); no store and no error when
// the store is missing and was not to be made.
common::Error storeAndKey(const std::string& localPath, const std::string& remotePath, leveldb::DB** db,
                          std::string* key) {
  *db = handle();
  if (!*db) return dbAbsent.load() ? common::Error() : notOpen();
  auto k = makeDBKey(localPath, remotePath);
  *key = std::move(k.value);
  return k.err;
}

}  // namespace

common::Result<dbValue> makeDBValue(const std::string& localPath, bool withMD5) {
  auto st = common::statPath(localPath);
  if (st.err) return {{}, st.err};
  dbValue v;
  v.ModifyTime = st.value.mtime_ns;
  if (st.value.is_dir) {
    v.IsDir = "true";
    return {std::move(v), {}};
  }
  // A FIFO, socket or device has no content to record, and reading one may
  // never end.
  if (!S_ISREG(st.value.mode)) return {{}, common::newError("not a regular file")};
  if (withMD5) v.Md5 = md5File(localPath).value;
  v.IsDir = "false";
  return {std::move(v), {}};
}

common::Result<std::optional<dbValue>> getDBValue(const std::string& localPath, const std::string& remotePath,
                                                  std::string* stored) {
  leveldb::DB* db;
  std::string key;
  if (auto err = storeAndKey(localPath, remotePath, &db, &key)) return {std::nullopt, err};
  if (!db) return {std::nullopt, {}};
  std::string own;
  std::string& bytes = stored ? *stored : own;
  leveldb::Status s = db->Get(leveldb::ReadOptions(), key, &bytes);
  if (s.IsNotFound()) return {std::nullopt, {}};
  if (!s.ok()) return {std::nullopt, statusError(s)};
  dbValue v;
  if (auto err = decodeDBValue(bytes, &v)) return {std::nullopt, err};
  return {std::move(v), {}};
}

namespace {

// The bytes encodeDBValue gives a file record with this time (and an empty
// or a 32-digit digest); anything else is left to the decoder.
bool isFileRecordAt(std::string_view bytes, int64_t mtimeNs) {
  const std::string_view head = "{\"modify_time\":";
  const std::string_view mid = ",\"md5\":\"";
  const std::string_view tail = "\",\"isdir\":\"false\",\"items\":null}";
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, mtimeNs);
  const std::string_view time(digits, size_t(end - digits));
  if (bytes.substr(0, head.size()) != head) return false;
  bytes.remove_prefix(head.size());
  if (bytes.substr(0, time.size()) != time) return false;
  bytes.remove_prefix(time.size());
  if (bytes.substr(0, mid.size()) != mid) return false;
  bytes.remove_prefix(mid.size());
  if (bytes.size() != tail.size() && bytes.size() != tail.size() + 32) return false;
  for (char c : bytes.substr(0, bytes.size() - tail.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return bytes.substr(bytes.size() - tail.size()) == tail;
}

}  // namespace

namespace {

bool holdsModifyTime(std::string_view bytes, int64_t mtimeNs) {
  if (isFileRecordAt(bytes, mtimeNs)) return true;
  dbValue v;
  return !decodeDBValue(bytes, &v) && v.ModifyTime == mtimeNs;
}

// A string's JSON form without its quotes.
void appendEscaped(std::string& out, std::string_view s) {
  const size_t at = out.size();
  appendJSONString(out, s);
  out.pop_back();
  out.erase(at, 1);
}

// Lookups a step apart are made by stepping; further ones by a search.
constexpr int kStepsBeforeSeek = 8;

}  // namespace

bool recordHasModifyTime(const std::string& localPath, const std::string& remotePath, int64_t mtimeNs) {
  leveldb::DB* db;
  std::string key;
  if (storeAndKey(localPath, remotePath, &db, &key) || !db) return false;
  std::string bytes;
  if (!db->Get(leveldb::ReadOptions(), key, &bytes).ok()) return false;
  return holdsModifyTime(bytes, mtimeNs);
}

DirRecords::DirRecords(const std::string& localDir, const std::string& remoteDir)
    : localDir_(localDir), remoteDir_(remoteDir) {
  // The key of an entry is its directory's key text with the name put in
  // twice: made once here, and checked against the key makeDBKey gives.
  const std::string local = lp::clean(localDir);
  const std::string remote = lp::join({currentBucket(), remoteDir});
  std::string src = "{\"src_path\":\"";
  appendEscaped(src, local == "/" ? local : local + "/");
  std::string dst = "\",\"dst_path\":\"";
  appendEscaped(dst, remote == "/" ? remote : remote + "/");
  srcHead_ = std::move(src);
  dstHead_ = std::move(dst);
  const std::string probe = "x";
  std::string fast = srcHead_ + probe + dstHead_ + probe + "\"}";
  auto want = makeDBKey(lp::join({localDir, probe}), lp::join({remoteDir, probe}));
  if (want.err || want.value != fast) srcHead_.clear(), dstHead_.clear();
}

DirRecords::~DirRecords() = default;

void DirRecords::refresh() {
  it_.reset();
  lastKey_.clear();
}

bool DirRecords::find(std::string_view name, std::string_view* bytes) {
  leveldb::DB* db = handle();
  if (!db) return false;
  // A name that is not one plain entry would be cleaned into another path.
  if (srcHead_.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    auto k = makeDBKey(lp::join({localDir_, name}), lp::join({remoteDir_, name}));
    if (k.err) return false;
    key_ = std::move(k.value);
  } else {
    escaped_.clear();
    appendEscaped(escaped_, name);
    key_.assign(srcHead_).append(escaped_).append(dstHead_).append(escaped_).append("\"}");
  }
  const leveldb::Slice target(key_);
  // The iterator stands at the first key not below the last one looked up:
  // a later key is reached by stepping on, an earlier one by a search.
  if (!it_) {
    it_.reset(db->NewIterator(leveldb::ReadOptions()));
    it_->Seek(target);
  } else if (lastKey_ < key_) {
    for (int steps = 0; it_->Valid() && it_->key().compare(target) < 0; ++steps) {
      if (steps == kStepsBeforeSeek) {
        it_->Seek(target);
        break;
      }
      it_->Next();
    }
  } else {
    it_->Seek(target);
  }
  lastKey_.assign(key_);
  if (!it_->Valid() || it_->key() != target) return false;
  const leveldb::Slice v = it_->value();
  *bytes = std::string_view(v.data(), v.size());
  return true;
}

bool DirRecords::hasModifyTime(std::string_view name, int64_t mtimeNs) {
  std::string_view bytes;
  return find(name, &bytes) && holdsModifyTime(bytes, mtimeNs);
}

common::Error setDBValue(const std::string& localPath, const std::string& remotePath, const dbValue& value) {
  leveldb::DB* db;
  std::string key;
  if (auto err = storeAndKey(localPath, remotePath, &db, &key)) return err;
  if (!db) return notOpen();
  return statusError(db->Put(leveldb::WriteOptions(), key, encodeDBValue(value)));
}

common::Error delDBValue(const std::string& localPath, const std::string& remotePath) {
  leveldb::DB* db;
  std::string key;
  if (auto err = storeAndKey(localPath, remotePath, &db, &key)) return err;
  if (!db) return notOpen();
  return statusError(db->Delete(leveldb::WriteOptions(), key));
}

namespace {

// Deletes the records whose key passes; shown tells the removals in verbose mode.
void delDBValuesWhere(const std::function<bool(const dbKey&)>& pass, bool shown) {
  leveldb::DB* db = handle();
  if (!db) return;
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  // A full scan: keys are ordered by their JSON text, not by the paths in it.
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string keyBytes = it->key().ToString();
    dbKey key;
    if (auto err = decodeDBKey(keyBytes, &key)) PrintError("decode %s: %v", keyBytes, err);
    if (pass(key)) {
      if (shown) PrintOnlyVerbose("found %s => %s to delete", key.SrcPath, key.DstPath);
      db->Delete(leveldb::WriteOptions(), keyBytes);
    }
  }
}

}  // namespace

void delDBValues(const std::string& localPrefix, const std::string& remotePrefix) {
  const std::string remoteFull = common::lexpath::join({currentBucket(), remotePrefix});
  delDBValuesWhere(
      [&](const dbKey& key) { return key.SrcPath.rfind(localPrefix, 0) == 0 && key.DstPath.rfind(remoteFull, 0) == 0; },
      true);
}

void delDBValuesBelow(const std::string& localDir, const std::string& remoteDir) {
  const std::string local = localDir + "/";
  const std::string remote = common::lexpath::join({currentBucket(), remoteDir}) + "/";
  delDBValuesWhere([&](const dbKey& key) { return key.SrcPath.rfind(local, 0) == 0 && key.DstPath.rfind(remote, 0) == 0; },
                   false);
}

common::Result<std::vector<fileMeta>> makeFileMetas(const std::string& dir) {
  auto entries = readLocalDir(dir);
  std::vector<fileMeta> metas;
  metas.reserve(entries.value.size());
  for (auto& e : entries.value) metas.push_back(std::move(e.meta));
  return {std::move(metas), entries.err};
}

common::Result<std::string> md5File(const std::string& path) {
  auto f = common::File::openRegular(path);
  if (f.err) return {"", f.err};
  auto sum = nimbra::md5File(*f.value);
  if (sum.err) return {"", sum.err};
  return {sum.value, {}};
}

}  // namespace tesk
