/*
 * Keeps break points of uploads in LevelDB, one JSON record for each pair of bucket and path,
 * together with a stamp of the last clearance. open checks the directory, opens the store and
 * clears old records when the stamp is missing or too old, all before the caller gets the
 * recorder. Get, Set and Delete reach a record through keyOf, and its value goes through
 * encodeBreakPoint and decodeBreakPoint.
 */
#include "tesk/state/resume_db.h"

#include <sys/stat.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cerrno>
#include <chrono>

#include <nlohmann/json.hpp>

#include "common/lexpath.h"
#include "tesk/state/config.h"
#include "tesk/state/json_writer.h"
#include "tesk/state/owned.h"

namespace tesk {

namespace {

// Not a JSON object, so no record key can take its place.
const char* const kClearanceKey = "last-clearance";
// Used twice: as the age at which a clearance drops a record, and as the age of the stamp at which
// open runs the next clearance.
constexpr auto kRecordLifetime = std::chrono::hours(24);

// Takes the raw tick count, so it undoes fromMicros only while nimbra::Time ticks in microseconds.
int64_t micros(nimbra::Time t) { return t.time_since_epoch().count(); }
nimbra::Time fromMicros(int64_t us) { return nimbra::Time{std::chrono::microseconds(us)}; }
nimbra::Time recordClock() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

common::Error levelDBError(const leveldb::Status& s) {
  return s.ok() ? common::Error() : common::newError(s.ToString());
}

}  // namespace

std::string getResumeDBName() {
  return common::lexpath::join({common::lexpath::dir(getConfigName()), kResumeDBDirName});
}

std::string encodeBreakPoint(const nimbra::BreakPointConfig& r) {
  JSONWriter w;
  w.beginObject()
      .key("upload_id").string(r.UploadID)
      .key("part_id").integer(r.PartID)
      .key("part_size").integer(r.PartSize)
      .key("file_size").integer(r.FileSize)
      .key("file_mod_time").integer(micros(r.FileModTime))
      .key("last_time").integer(micros(r.LastTime))
      .endObject();
  return w.text();
}

// On false, r may already hold the members read before the failing one, so the caller must discard
// it, as Get does.
bool decodeBreakPoint(const std::string& bytes, nimbra::BreakPointConfig* r) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which
  // is_object refuses.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (!j.is_object()) return false;
  auto str = [&](const char* k, std::string* out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, int64_t* out) {
    auto it = j.find(k);
    // A number written as 1.0 is parsed as floating point and refused.
    if (it == j.end() || !it->is_number_integer()) return false;
    *out = it->get<int64_t>();
    return true;
  };
  int64_t partId = 0, modTime = 0, lastTime = 0;
  if (!str("upload_id", &r->UploadID) || !num("part_id", &partId) || !num("part_size", &r->PartSize) ||
      !num("file_size", &r->FileSize) || !num("file_mod_time", &modTime) || !num("last_time", &lastTime)) {
    return false;
  }
  // Tested while still 64 bits wide: narrowed first to a 32-bit int, 4294967297 would turn into 1
  // and pass.
  if (partId < 0 || partId > nimbra::kMaxPartNum) return false;
  r->PartID = int(partId);
  r->FileModTime = fromMicros(modTime);
  r->LastTime = fromMicros(lastTime);
  return true;
}

common::Result<std::shared_ptr<LevelDBRecorder>> LevelDBRecorder::open(const std::string& dir,
                                                                       const std::string& bucket) {
  // Created private; an existing entry must be a directory of the user's
  // own that no one else may change, not a link to one somewhere else: the
  // store's files could otherwise be links that LevelDB writes through.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {nullptr, common::sysError("mkdir", dir, errno)};
  if (common::Error err = checkOwnDir(dir)) return {nullptr, err};
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  if (auto err = levelDBError(leveldb::DB::Open(options, dir, &db))) return {nullptr, err};
  std::shared_ptr<LevelDBRecorder> rec(new LevelDBRecorder(db, bucket));
  std::string last;
  int64_t at = 0;
  // strtoll gives 0 for text without a leading number, so a missing, empty or garbled stamp counts
  // as unknown and leads to a clearance.
  const bool known = db->Get(leveldb::ReadOptions(), kClearanceKey, &last).ok() && !last.empty() &&
                     (at = std::strtoll(last.c_str(), nullptr, 10)) > 0;
  if (!known || fromMicros(at) + kRecordLifetime < recordClock()) rec->TimedClearance();
  return {rec, {}};
}

LevelDBRecorder::~LevelDBRecorder() { delete db_; }

// The store finds keys by their bytes, so the member order and the compact form must not change,
// or existing records would no longer be found. The bucket keeps equal paths in two buckets apart.
std::string LevelDBRecorder::keyOf(const std::string& path) const {
  JSONWriter w;
  w.beginObject().key("bucket").string(bucket_).key("path").string(path).endObject();
  return w.text();
}

void LevelDBRecorder::Delete(const std::string& key) { db_->Delete(leveldb::WriteOptions(), keyOf(key)); }

// A missing record, a failed read and a value that does not decode all give nullopt. Age is not
// tested here, so a record past its lifetime is still returned until a clearance removes it.
std::optional<nimbra::BreakPointConfig> LevelDBRecorder::Get(const std::string& key) {
  std::string bytes;
  if (!db_->Get(leveldb::ReadOptions(), keyOf(key), &bytes).ok()) return std::nullopt;
  nimbra::BreakPointConfig r;
  if (!decodeBreakPoint(bytes, &r)) return std::nullopt;
  return r;
}

void LevelDBRecorder::Set(const std::string& key, const nimbra::BreakPointConfig& record) {
  db_->Put(leveldb::WriteOptions(), keyOf(key), encodeBreakPoint(record));
}

// Deletions are gathered during the scan and written with the new stamp in one batch, which
// LevelDB applies as a whole: the stamp never moves forward without them.
void LevelDBRecorder::TimedClearance() {
  const nimbra::Time cutoff = recordClock() - kRecordLifetime;
  leveldb::WriteBatch batch;
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    // The stamp does not decode as a record and would otherwise be queued for deletion like a
    // damaged one.
    if (it->key() == leveldb::Slice(kClearanceKey)) continue;
    nimbra::BreakPointConfig r;
    if (!decodeBreakPoint(it->value().ToString(), &r) || r.LastTime < cutoff) batch.Delete(it->key());
  }
  batch.Put(kClearanceKey, std::to_string(micros(recordClock())));
  db_->Write(leveldb::WriteOptions(), &batch);
}

}  // namespace tesk
