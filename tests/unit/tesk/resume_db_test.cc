/*
 * Checks how upload resume records are encoded and how the LevelDB-backed recorder keeps them by
 * bucket and path and clears stale ones. Age is produced by back-dating times instead of waiting.
 * The database admits one opener at a time, so each recorder lives in its own scope and must be
 * gone before the next open, whether through the recorder or through LevelDB directly.
 */
#include "tesk/state/resume_db.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "support/test_support.h"

namespace {

// Cut to microseconds, the unit in which the records and the clearance time are stored.
nimbra::Time now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// All fields but the id and the last time are fixed, so that the encoded text can be spelled out
// in full.
nimbra::BreakPointConfig record(const std::string& id, nimbra::Time last) {
  nimbra::BreakPointConfig r;
  r.UploadID = id;
  r.PartID = 3;
  r.PartSize = 10 * 1048576;
  r.FileSize = 123456789;
  r.FileModTime = nimbra::Time{std::chrono::microseconds(1700000000123456)};
  r.LastTime = last;
  return r;
}

TEST(ResumeRecords, BytesRoundTripAndRefusals) {
  const auto r = record("u-1", nimbra::Time{std::chrono::microseconds(1700000001000000)});
  const std::string bytes = tesk::encodeBreakPoint(r);
  // Compared byte for byte, which pins field names, their order and the times as plain integers; a
  // change here would affect records already on disk.
  EXPECT_EQ(bytes,
            "{\"upload_id\":\"u-1\",\"part_id\":3,\"part_size\":10485760,\"file_size\":123456789,"
            "\"file_mod_time\":1700000000123456,\"last_time\":1700000001000000}");
  nimbra::BreakPointConfig back;
  ASSERT_TRUE(tesk::decodeBreakPoint(bytes, &back));
  EXPECT_EQ(back.UploadID, r.UploadID);
  EXPECT_EQ(back.PartID, r.PartID);
  EXPECT_EQ(back.PartSize, r.PartSize);
  EXPECT_EQ(back.FileSize, r.FileSize);
  EXPECT_EQ(back.FileModTime, r.FileModTime);
  EXPECT_EQ(back.LastTime, r.LastTime);
  // The last two texts have every field: one fails because upload_id is a number, the other
  // because part_id is negative.
  for (const char* bad : {"", "[]", "{}", "not json", "{\"upload_id\":1,\"part_id\":0,\"part_size\":1,\"file_size\":1,"
                                                      "\"file_mod_time\":0,\"last_time\":0}",
                          "{\"upload_id\":\"u\",\"part_id\":-1,\"part_size\":1,\"file_size\":1,"
                          "\"file_mod_time\":0,\"last_time\":0}"}) {
    EXPECT_FALSE(tesk::decodeBreakPoint(bad, &back)) << bad;
  }
}

TEST(ResumeRecords, KeyedByBucketAndPathClearedWhenStale) {
  testsupport::TempDir dir;
  const std::string db = dir.file("resume.db");
  {
    auto a = tesk::LevelDBRecorder::open(db, "bucket-a");
    ASSERT_FALSE(a.err) << a.err.text();
    struct stat st{};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    a.value->Set("/f", record("fresh", now()));
    // Staleness goes by LastTime, so a record dated 25 hours back is stale the moment it is
    // stored.
    a.value->Set("/old", record("old", now() - std::chrono::hours(25)));
    EXPECT_FALSE(a.value->Get("/missing").has_value());
    ASSERT_TRUE(a.value->Get("/f").has_value());
    EXPECT_EQ(a.value->Get("/f")->UploadID, "fresh");
    a.value->TimedClearance();
    EXPECT_FALSE(a.value->Get("/old").has_value());
    EXPECT_TRUE(a.value->Get("/f").has_value());
  }
  {
    // Another bucket does not see the record; the same bucket does, later.
    auto b = tesk::LevelDBRecorder::open(db, "bucket-b");
    ASSERT_FALSE(b.err) << b.err.text();
    EXPECT_FALSE(b.value->Get("/f").has_value());
  }
  {
    auto a = tesk::LevelDBRecorder::open(db, "bucket-a");
    ASSERT_FALSE(a.err) << a.err.text();
    EXPECT_TRUE(a.value->Get("/f").has_value());
    a.value->Delete("/f");
    EXPECT_FALSE(a.value->Get("/f").has_value());
    // A second opener of the same database is refused while it is open.
    auto again = tesk::LevelDBRecorder::open(db, "bucket-a");
    // LevelDB locks an open database, even against a second open in the same process.
    EXPECT_TRUE(again.err);
  }
  // A link in place of the directory is not followed.
  const std::string link = dir.file("link.db");
  ASSERT_EQ(::symlink(db.c_str(), link.c_str()), 0);
  // The recorder above is closed by now, so this failure comes from the link and not from the
  // lock.
  EXPECT_TRUE(tesk::LevelDBRecorder::open(link, "bucket-a").err);
}

TEST(ResumeRecords, OpeningClearsWhatADayOldClearanceLeft) {
  testsupport::TempDir dir;
  const std::string db = dir.file("resume.db");
  {
    auto a = tesk::LevelDBRecorder::open(db, "b");
    ASSERT_FALSE(a.err);
    a.value->Set("/old", record("old", now() - std::chrono::hours(30)));
  }
  {
    // Cleared less than a day ago: left alone on opening.
    auto a = tesk::LevelDBRecorder::open(db, "b");
    ASSERT_FALSE(a.err);
    // The record is 30 hours old and still there: what decides on opening is the time of the last
    // clearance, not the age of the records.
    EXPECT_TRUE(a.value->Get("/old").has_value());
  }
  {
    leveldb::DB* raw = nullptr;
    // Default options do not create a missing database, so success also shows that the recorder
    // left one at this path.
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), db, &raw).ok());
    std::unique_ptr<leveldb::DB> d(raw);
    const auto dayAgo = (now() - std::chrono::hours(25)).time_since_epoch().count();
    // The stored value is microseconds since the epoch as decimal text. Setting it 25 hours back
    // makes the next open clear, once this handle is closed at the end of the block.
    ASSERT_TRUE(d->Put(leveldb::WriteOptions(), "last-clearance", std::to_string(dayAgo)).ok());
  }
  auto a = tesk::LevelDBRecorder::open(db, "b");
  ASSERT_FALSE(a.err);
  EXPECT_FALSE(a.value->Get("/old").has_value());
}

}  // namespace
