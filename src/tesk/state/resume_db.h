// The resume records of large uploads, so that a rerun of an interrupted put
// continues its multipart upload: a LevelDB database of its own beside the
// configuration file (the synchronisation database is not touched), keyed
// by bucket and object path.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "nimbra/nimbra.h"

namespace leveldb {
class DB;
}  // namespace leveldb

namespace tesk {

inline constexpr const char* kResumeDBDirName = ".tesk.resume.db";

// The database directory beside the configuration file.
std::string getResumeDBName();

class LevelDBRecorder : public nimbra::Recorder {
 public:
  // Opens (creating, with mode 0700) the database at dir for the records of
  // one bucket. Stale records are cleared at once when the last clearance
  // is more than a day old: few runs live long enough for the daily one.
  static common::Result<std::shared_ptr<LevelDBRecorder>> open(const std::string& dir, const std::string& bucket);
  ~LevelDBRecorder() override;

  void Delete(const std::string& key) override;
  std::optional<nimbra::BreakPointConfig> Get(const std::string& key) override;
  void Set(const std::string& key, const nimbra::BreakPointConfig& record) override;
  // Removes the records, of every bucket, saved more than 24 hours ago and
  // those that cannot be read.
  void TimedClearance() override;

 private:
  LevelDBRecorder(leveldb::DB* db, std::string bucket) : db_(db), bucket_(std::move(bucket)) {}
  std::string keyOf(const std::string& path) const;

  leveldb::DB* db_;
  std::string bucket_;
};

// Record bytes, for the tests.
std::string encodeBreakPoint(const nimbra::BreakPointConfig& r);
bool decodeBreakPoint(const std::string& bytes, nimbra::BreakPointConfig* r);

}  // namespace tesk
