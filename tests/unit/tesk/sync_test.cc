// The summary table and the directory merge of sync, with the work queue
// replaced by one that only records what was queued.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/pool.h"
#include "support/test_support.h"
#include "tesk/ops/sync.h"
#include "tesk/state/config.h"
#include "tesk/state/db.h"
#include "tesk/state/session.h"

namespace {

const std::string kTitles = "| SYNC_EXISTS | SYNC_OK | SYNC_FAIL | SYNC_NOT_FOUND | DELETE_OK | DELETE_FAIL |\n";

TEST(Dump, TableOfTheSixCounts) {
  tesk::Session s;
  const std::string top = "+=============+=========+===========+================+===========+=============+\n";
  const std::string rule = "+-------------+---------+-----------+----------------+-----------+-------------+\n";
  EXPECT_EQ(tesk::ops::dump(s), "\n\n" + top + kTitles + rule +
                          "|           0 |       0 |         0 |              0 |         0 |           0 |\n" + rule);
  s.update(tesk::SYNC_EXISTS);
  s.update(tesk::SYNC_EXISTS);
  s.update(tesk::SYNC_NOT_FOUND);
  s.update(tesk::DELETE_FAIL);
  s.update(tesk::DELETE_FAIL, 8);
  EXPECT_EQ(tesk::ops::dump(s), "\n\n" + top + kTitles + rule +
                          "|           2 |       0 |         0 |              1 |         0 |           9 |\n" + rule);
}

TEST(Dump, AWideCountWidensItsColumn) {
  tesk::Session s;
  s.update(tesk::SYNC_OK, 123456789);
  s.update(tesk::DELETE_OK, 1234567890);  // wider than its title too
  EXPECT_EQ(tesk::ops::dump(s),
            "\n\n"
            "+=============+===========+===========+================+============+=============+\n"
            "| SYNC_EXISTS |   SYNC_OK | SYNC_FAIL | SYNC_NOT_FOUND |  DELETE_OK | DELETE_FAIL |\n"
            "+-------------+-----------+-----------+----------------+------------+-------------+\n"
            "|           0 | 123456789 |         0 |              0 | 1234567890 |           0 |\n"
            "+-------------+-----------+-----------+----------------+------------+-------------+\n");
}

// What syncDirectory queued, in order: "sync PATH" or "del PATH (file|dir)".
class SyncMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("USERPROFILE", profile_.path().c_str(), 1);
    setenv("TESK_ENDPOINT", emu_.url().c_str(), 1);
    tesk::resetConfigState();
    tesk::closeDBForTests();
    ASSERT_FALSE(tesk::initDB());
    auto user = testsupport::Emulator::defaultUser();
    tesk::session = std::make_shared<tesk::Session>();
    tesk::session->Bucket = user.bucket;
    tesk::session->Operator = user.op;
    tesk::session->Password = user.password;
    ASSERT_FALSE(tesk::session->Init());
    run_ = std::make_unique<tesk::ops::SyncRun>(*tesk::session);
    run_->pool = std::make_shared<common::WorkerPool<tesk::SyncJob>>(1, [this](tesk::SyncJob& job) {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto* t = std::get_if<tesk::syncTask>(&job)) {
        queued_.push_back("sync " + t->src + " -> " + t->dest);
      } else {
        auto& d = std::get<tesk::delTask>(job);
        queued_.push_back("del " + d.src + " -> " + d.dest + (d.isdir ? " (dir)" : " (file)"));
      }
      return true;
    });
    emu_.mark();
  }
  void TearDown() override {
    run_.reset();
    tesk::session.reset();
    tesk::closeDBForTests();
    tesk::resetConfigState();
    unsetenv("USERPROFILE");
    unsetenv("TESK_ENDPOINT");
  }
  // Waits for the single recording worker to take everything queued.
  std::vector<std::string> queued() {
    run_->pool->close();
    run_->pool->join();
    return queued_;
  }
  std::string local(const std::string& name) const { return tree_.path() + (name.empty() ? "" : "/" + name); }
  void file(const std::string& name) { testsupport::writeFile(local(name), "x"); }
  void dir(const std::string& name) { ASSERT_EQ(::mkdir(local(name).c_str(), 0700), 0); }
  void record(const std::vector<tesk::fileMeta>& items) {
    ASSERT_FALSE(tesk::setDBValue(local(""), "/r", {0, "", "true", items}));
  }
  // The emulator logs a request before the last byte of its answer leaves,
  // so an answered request is in the log; wait a moment for the count
  // expected all the same, for a request whose answer was cut short.
  std::vector<std::string> requests(size_t atLeast) {
    std::vector<nlohmann::json> log;
    for (int i = 0; i < 100; ++i) {
      log = emu_.logSinceMark();
      if (log.size() >= atLeast) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> out;
    for (const auto& e : log) out.push_back(e.value("method", "") + " " + e.value("target", ""));
    return out;
  }

  testsupport::Emulator emu_;
  testsupport::TempDir profile_, tree_;
  std::mutex mu_;
  std::vector<std::string> queued_;
  std::unique_ptr<tesk::ops::SyncRun> run_;
};

TEST_F(SyncMerge, NewVanishedAndChangedKindEntries) {
  file("a");  // new
  dir("b");   // was a file
  file("b/x");
  file("c");  // unchanged
  dir("f");   // was a directory, still one
  record({{"b", false}, {"c", false}, {"d", false}, {"e", true}, {"f", true}});

  run_->syncDelete = true;
  auto result = run_->syncDirectory(local(""), "/r");
  EXPECT_FALSE(result.err);
  EXPECT_EQ(result.value, tesk::SYNC_EXISTS);
  const std::string r = local("");
  // The removals of what vanished come once the record that lists them is
  // written.
  EXPECT_EQ(queued(), (std::vector<std::string>{
                          "sync " + r + "/a -> /r/a",
                          "sync " + r + "/b/x -> /r/b/x",
                          "sync " + r + "/c -> /r/c",
                          "del " + r + "/d -> /r/d (file)",
                          "del " + r + "/e -> /r/e (dir)",
                      }));
  // The file in the way of the new directory went first, in the walk;
  // only the new directories were created, the recorded one was not.
  EXPECT_EQ(requests(3),
            (std::vector<std::string>{"DELETE /testbucket/r/b", "POST /testbucket/r/b", "POST /testbucket/r/f"}));
  auto rec = tesk::getDBValue(r, "/r");
  ASSERT_TRUE(rec.value);
  // The vanished entries stay listed until their removal succeeded (the
  // recording queue here removes nothing).
  EXPECT_EQ(tesk::encodeDBValue(*rec.value),
            R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"a","isdir":false},{"name":"b","isdir":true},{"name":"c","isdir":false},{"name":"d","isdir":false},{"name":"e","isdir":true},{"name":"f","isdir":true}]})");
}

TEST_F(SyncMerge, WithoutDeleteAChangedKindKeepsItsRecordAndVanishedEntriesAreForgotten) {
  file("a");
  dir("b");  // was a file
  file("b/x");
  file("c");  // was a directory
  record({{"b", false}, {"c", true}, {"d", false}});

  auto result = run_->syncDirectory(local(""), "/r");
  EXPECT_FALSE(result.err);
  EXPECT_EQ(queued(), (std::vector<std::string>{"sync " + local("a") + " -> /r/a"}));
  EXPECT_EQ(requests(0), std::vector<std::string>{});
  EXPECT_EQ(tesk::session->scores.count(tesk::SYNC_FAIL), 2);
  auto rec = tesk::getDBValue(local(""), "/r");
  ASSERT_TRUE(rec.value);
  EXPECT_EQ(tesk::encodeDBValue(*rec.value),
            R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"a","isdir":false},{"name":"b","isdir":false},{"name":"c","isdir":true}]})");
}

TEST_F(SyncMerge, ARecordThatIsNotADirectoryIsTreatedAsNone) {
  file("a");
  ASSERT_FALSE(tesk::setDBValue(local(""), "/r", {5, "", "false", std::vector<tesk::fileMeta>{{"gone", false}}}));
  auto result = run_->syncDirectory(local(""), "/r");
  EXPECT_EQ(result.value, tesk::SYNC_OK);
  EXPECT_EQ(queued(), (std::vector<std::string>{"sync " + local("a") + " -> /r/a"}));
  EXPECT_EQ(requests(1), (std::vector<std::string>{"POST /testbucket/r"}));
}

TEST_F(SyncMerge, RecordedNamesThatCannotBeEntriesRemoveNothing) {
  file("a");
  file("m");
  // Unordered, repeated and path-like names, as a damaged or foreign record
  // could hold: none may aim a removal outside the directory or at a
  // present entry.
  record({{"z", false}, {"a", false}, {"a", true}, {"../../etc", true}, {"", false}, {".", true}, {"x/y", false},
          {"m", false}});
  run_->syncDelete = true;
  auto result = run_->syncDirectory(local(""), "/r");
  EXPECT_EQ(result.value, tesk::SYNC_EXISTS);
  EXPECT_EQ(queued(), (std::vector<std::string>{
                          "sync " + local("a") + " -> /r/a",
                          "sync " + local("m") + " -> /r/m",
                          "del " + local("z") + " -> /r/z (file)",
                      }));
}

TEST_F(SyncMerge, EmptyAndMissingDirectories) {
  auto empty = run_->syncDirectory(local(""), "/r");
  EXPECT_EQ(empty.value, tesk::SYNC_OK);
  auto rec = tesk::getDBValue(local(""), "/r");
  ASSERT_TRUE(rec.value);
  EXPECT_FALSE(rec.value->Items);  // stored as null

  auto missing = run_->syncDirectory(local("nope"), "/r/nope");
  EXPECT_EQ(missing.value, tesk::SYNC_NOT_FOUND);
  EXPECT_TRUE(common::isNotExist(missing.err));
  file("plain");
  auto notDir = run_->syncDirectory(local("plain"), "/r/plain");
  EXPECT_EQ(notDir.value, tesk::SYNC_FAIL);
  EXPECT_FALSE(tesk::getDBValue(local("plain"), "/r/plain").value);  // a failed directory writes no record
  EXPECT_TRUE(queued().empty());
}

TEST_F(SyncMerge, AnUnreadableFileNeverCountsAsUnchanged) {
  // The process's own memory file: a regular file of size 0 whose reads
  // fail, so its digest cannot be computed. An old record with another time
  // and an empty digest must not match the failed digest.
  const std::string path = "/proc/self/mem";
  ASSERT_FALSE(tesk::setDBValue(path, "/mem", {1, "", "false", std::nullopt}));
  auto result = run_->syncFile(path, "/mem", false);
  EXPECT_EQ(result.value, tesk::SYNC_OK) << result.err.text();
  EXPECT_EQ(requests(1), (std::vector<std::string>{"PUT /testbucket/mem"}));
}

}  // namespace
