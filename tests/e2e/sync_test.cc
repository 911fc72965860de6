// sync, get-db and clean-db against the emulator, with the database opened
// afterwards through LevelDB to compare the stored bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "e2e/fixture.h"

extern char** environ;

namespace {

using Strings = std::vector<std::string>;
using Records = std::map<std::string, std::string>;

const std::string kTitles = "| SYNC_EXISTS | SYNC_OK | SYNC_FAIL | SYNC_NOT_FOUND | DELETE_OK | DELETE_FAIL |\n";

// The counts row of a summary table, or "" when there is none.
std::vector<int> counts(const std::string& text) {
  auto at = text.find(kTitles);
  if (at == std::string::npos) return {};
  std::string rest = text.substr(at + kTitles.size());
  rest = rest.substr(rest.find('\n') + 1);  // the rule under the titles
  std::vector<int> out;
  std::string row = rest.substr(0, rest.find('\n'));
  std::regex number("[0-9]+");
  for (auto it = std::sregex_iterator(row.begin(), row.end(), number); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi(it->str()));
  return out;
}

std::vector<int> table(int exists, int ok, int fail, int notFound, int delOk, int delFail) {
  return {exists, ok, fail, notFound, delOk, delFail};
}

int64_t mtimeNs(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void setMtime(const std::string& path, time_t sec) {
  timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

void makeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path; }

// A JSON string as stored, for texts whose only special characters are "&"
// and the backslash.
std::string js(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '&') out += "\\u0026";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out + "\"";
}
std::string key(const std::string& local, const std::string& dst) {
  return "{\"src_path\":" + js(local) + ",\"dst_path\":" + js(dst) + "}";
}
std::string fileRecord(int64_t mtime, const std::string& md5 = "") {
  return "{\"modify_time\":" + std::to_string(mtime) + ",\"md5\":\"" + md5 + "\",\"isdir\":\"false\",\"items\":null}";
}

class Sync : public e2e::Fixture {
 protected:
  void SetUp() override {
    e2e::Fixture::SetUp();
    src_ = tree_.path();
  }

  std::string dbDir() const { return tesk_->dir() + "/.tesk.db"; }

  // Every record of the database, read through LevelDB itself.
  Records records() {
    leveldb::Options options;
    leveldb::DB* raw = nullptr;
    auto s = leveldb::DB::Open(options, dbDir(), &raw);
    EXPECT_TRUE(s.ok()) << s.ToString();
    Records out;
    if (!s.ok()) return out;
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    return out;
  }
  void putRecords(const Records& recs) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, dbDir(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    for (const auto& [k, v] : recs) ASSERT_TRUE(db->Put(leveldb::WriteOptions(), k, v).ok());
  }

  // Requests since the mark, without the login check that starts each run.
  Strings actionRequests(size_t atLeast = 0) {
    // Give the emulator a moment to log the last answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto reqs = e2e::requests(logSinceMark(atLeast + 1));
    EXPECT_FALSE(reqs.empty());
    if (!reqs.empty()) {
      EXPECT_EQ(reqs[0], "GET /testbucket/?usage");
      reqs.erase(reqs.begin());
    }
    return reqs;
  }

  testsupport::RunResult sync(Strings extra) {
    Strings args{"sync"};
    args.insert(args.end(), extra.begin(), extra.end());
    emu_->mark();
    return tesk(args);
  }

  // What the service holds below a remote directory: files, and
  // directories with a "/" after them.
  std::set<std::string> storedTree(const std::string& dir) const {
    std::set<std::string> out;
    const std::string top = stored(dir);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      out.insert(e.path().string().substr(top.size() + 1) + (e.is_directory() ? "/" : ""));
    }
    return out;
  }

  std::string at(const std::string& rel) const { return src_ + "/" + rel; }
  void file(const std::string& rel, const std::string& content) { testsupport::writeFile(at(rel), content); }

  testsupport::TempDir tree_;
  std::string src_;
};

TEST_F(Sync, FirstRunSendsEverythingSecondRunNothing) {
  file("a.txt", "alpha");
  makeDir(at("s&t"));
  file("s&t/b.txt", "beta");
  makeDir(at("s&t/deep"));
  file("s&t/deep/c.txt", "gamma");
  makeDir(at("empty"));

  auto first = sync({src_, "/t"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(counts(first.out), table(0, 7, 0, 0, 0, 0)) << first.out;
  for (const char* line : {"sync %s to /t OK\n", "sync %s/a.txt to /t/a.txt OK\n", "sync %s/s&t to /t/s&t OK\n",
                           "sync %s/s&t/deep/c.txt to /t/s&t/deep/c.txt OK\n", "sync %s/empty to /t/empty OK\n"}) {
    std::string want = line;
    want.replace(want.find("%s"), 2, src_);
    EXPECT_NE(first.out.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(testsupport::readFile(stored("t/s&t/deep/c.txt")), "gamma");
  EXPECT_TRUE(testsupport::fileExists(stored("t/empty")));

  Records want = {
      {key(src_, "testbucket/t"),
       R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"a.txt","isdir":false},{"name":"empty","isdir":true},{"name":"s\u0026t","isdir":true}]})"},
      {key(at("a.txt"), "testbucket/t/a.txt"), fileRecord(mtimeNs(at("a.txt")))},
      {key(at("empty"), "testbucket/t/empty"), R"({"modify_time":0,"md5":"","isdir":"true","items":null})"},
      {key(at("s&t"), "testbucket/t/s&t"),
       R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"b.txt","isdir":false},{"name":"deep","isdir":true}]})"},
      {key(at("s&t/b.txt"), "testbucket/t/s&t/b.txt"), fileRecord(mtimeNs(at("s&t/b.txt")))},
      {key(at("s&t/deep"), "testbucket/t/s&t/deep"),
       R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"c.txt","isdir":false}]})"},
      {key(at("s&t/deep/c.txt"), "testbucket/t/s&t/deep/c.txt"), fileRecord(mtimeNs(at("s&t/deep/c.txt")))},
  };
  EXPECT_EQ(records(), want);

  auto second = sync({src_, "/t"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(counts(second.out), table(7, 0, 0, 0, 0, 0)) << second.out;
  EXPECT_NE(second.out.find("sync " + at("s&t/b.txt") + " to /t/s&t/b.txt EXISTS\n"), std::string::npos);
  EXPECT_EQ(actionRequests(), Strings{});
  EXPECT_EQ(records(), want);

  // Quiet: only the table.
  auto quiet = tesk({"-q", "sync", src_, "/t"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out.substr(0, 2), "\n\n");
  EXPECT_EQ(quiet.out.find("sync "), std::string::npos);
}

TEST_F(Sync, TouchedFilesAreComparedByDigestOnceItIsKnown) {
  file("f", "same content");
  ASSERT_EQ(sync({src_, "/d"}).status, 0);
  const std::string k = key(at("f"), "testbucket/d/f");
  EXPECT_EQ(records()[k], fileRecord(mtimeNs(at("f"))));

  // The first record has no digest: a new time means another upload, and
  // that one records the digest.
  setMtime(at("f"), 1600000000);
  auto again = sync({src_, "/d"});
  EXPECT_EQ(counts(again.out), table(1, 1, 0, 0, 0, 0)) << again.out;
  EXPECT_EQ(actionRequests(1), Strings{"PUT /testbucket/d/f"});
  const std::string md5 = "793953ee398d864ec40252df9554c3e6";  // of "same content"
  EXPECT_EQ(records()[k], fileRecord(1600000000000000000, md5));

  // From then on a touch alone costs a digest, not an upload.
  setMtime(at("f"), 1600000100);
  auto touched = sync({src_, "/d"});
  EXPECT_EQ(counts(touched.out), table(2, 0, 0, 0, 0, 0)) << touched.out;
  EXPECT_EQ(actionRequests(), Strings{});
  EXPECT_EQ(records()[k], fileRecord(1600000100000000000, md5));

  // A real change is always sent.
  file("f", "other content");
  setMtime(at("f"), 1600000200);
  auto changed = sync({src_, "/d"});
  EXPECT_EQ(counts(changed.out), table(1, 1, 0, 0, 0, 0)) << changed.out;
  EXPECT_EQ(actionRequests(1), Strings{"PUT /testbucket/d/f"});
  EXPECT_EQ(testsupport::readFile(stored("d/f")), "other content");
}

TEST_F(Sync, StrongAsksTheServiceAboutEachFile) {
  file("f", "same content");
  put("d/f", "same content");  // already there with the same digest
  auto strong = sync({"--strong", src_, "/d"});
  EXPECT_EQ(strong.status, 0) << strong.err;
  EXPECT_EQ(counts(strong.out), table(1, 1, 0, 0, 0, 0)) << strong.out;  // the new directory, the file as it is
  EXPECT_EQ(actionRequests(2), (Strings{"POST /testbucket/d", "HEAD /testbucket/d/f"}));
  EXPECT_EQ(records()[key(at("f"), "testbucket/d/f")], fileRecord(mtimeNs(at("f")), "793953ee398d864ec40252df9554c3e6"));

  // Someone removes the object: a plain run trusts the record, --strong
  // sends the file again.
  ASSERT_EQ(::unlink(stored("d/f").c_str()), 0);
  auto plain = sync({src_, "/d"});
  EXPECT_EQ(counts(plain.out), table(2, 0, 0, 0, 0, 0)) << plain.out;
  EXPECT_FALSE(exists("d/f"));
  auto again = sync({"--strong", src_, "/d"});
  EXPECT_EQ(counts(again.out), table(1, 1, 0, 0, 0, 0)) << again.out;
  EXPECT_EQ(actionRequests(2), (Strings{"HEAD /testbucket/d/f", "PUT /testbucket/d/f"}));
  EXPECT_EQ(testsupport::readFile(stored("d/f")), "same content");
}

TEST_F(Sync, DeleteRemovesWhatVanishedSinceTheLastRun) {
  file("keep", "k");
  file("gone", "g");
  makeDir(at("dir"));
  file("dir/inner", "i");
  makeDir(at("dir/sub"));
  file("dir/sub/deeper", "d");
  ASSERT_EQ(sync({src_, "/r"}).status, 0);

  ASSERT_EQ(::unlink(at("gone").c_str()), 0);
  std::filesystem::remove_all(at("dir"));
  auto r = sync({"--delete", src_, "/r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(counts(r.out), table(2, 0, 0, 0, 5, 0)) << r.out;
  EXPECT_NE(r.out.find("DELETE /r/gone OK\n"), std::string::npos);
  EXPECT_NE(r.out.find("DELETE /r/dir/sub/deeper OK\n"), std::string::npos);
  EXPECT_NE(r.out.find("DELETE /r/dir OK\n"), std::string::npos);
  EXPECT_FALSE(exists("r/gone"));
  EXPECT_FALSE(exists("r/dir"));
  EXPECT_TRUE(exists("r/keep"));
  auto recs = records();
  EXPECT_EQ(recs.count(key(at("gone"), "testbucket/r/gone")), 0u);
  EXPECT_EQ(recs.count(key(at("dir"), "testbucket/r/dir")), 0u);
  // The records below it go too: they would claim objects the removal took
  // away, and a restored copy of the directory would never be sent again.
  EXPECT_EQ(recs.count(key(at("dir/inner"), "testbucket/r/dir/inner")), 0u);
  EXPECT_EQ(recs.count(key(at("dir/sub"), "testbucket/r/dir/sub")), 0u);
  EXPECT_EQ(recs.count(key(at("dir/sub/deeper"), "testbucket/r/dir/sub/deeper")), 0u);
  EXPECT_EQ(recs[key(src_, "testbucket/r")],
            R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"keep","isdir":false}]})");
}

TEST_F(Sync, AFailedRemovalFailsTheRun) {
  file("keep", "k");
  file("gone", "g");
  ASSERT_EQ(sync({src_, "/r"}).status, 0);
  ASSERT_EQ(::unlink(at("gone").c_str()), 0);
  emu_->addFault("DELETE:/testbucket/r/gone:500");
  auto r = sync({"--delete", src_, "/r"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(counts(r.err), table(2, 0, 0, 0, 0, 1)) << r.err;
  EXPECT_NE(r.err.find("DELETE /r/gone FAIL "), std::string::npos) << r.err;
  EXPECT_TRUE(exists("r/gone"));
}

TEST_F(Sync, AFailedRemovalIsListedUntilALaterRunSucceeds) {
  file("keep", "k");
  file("gone", "g");
  makeDir(at("gdir"));
  file("gdir/x", "x");
  ASSERT_EQ(sync({src_, "/r"}).status, 0);
  ASSERT_EQ(::unlink(at("gone").c_str()), 0);
  std::filesystem::remove_all(at("gdir"));
  emu_->addFault("DELETE:/testbucket/r/gone:503");
  emu_->addFault("DELETE:/testbucket/r/gdir:503");  // the directory itself, once emptied
  auto failed = sync({"--delete", src_, "/r"});
  EXPECT_EQ(failed.status, 255);
  EXPECT_EQ(counts(failed.err), table(2, 0, 0, 0, 1, 2)) << failed.err;
  EXPECT_TRUE(exists("r/gone"));
  EXPECT_TRUE(exists("r/gdir"));
  EXPECT_EQ(records()[key(src_, "testbucket/r")],
            R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"gdir","isdir":true},{"name":"gone","isdir":false},{"name":"keep","isdir":false}]})");

  // The next run tries both again; once they are gone, the record forgets them.
  emu_->clearFaults();
  auto again = sync({"--delete", src_, "/r"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(counts(again.out), table(2, 0, 0, 0, 2, 0)) << again.out;
  EXPECT_EQ(storedTree("r"), std::set<std::string>{"keep"});
  EXPECT_EQ(records()[key(src_, "testbucket/r")],
            R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"keep","isdir":false}]})");
}

TEST_F(Sync, WithoutDeleteAVanishedEntryIsForgotten) {
  file("keep", "k");
  file("gone", "g");
  ASSERT_EQ(sync({src_, "/r"}).status, 0);
  ASSERT_EQ(::unlink(at("gone").c_str()), 0);
  auto plain = sync({src_, "/r"});
  EXPECT_EQ(counts(plain.out), table(2, 0, 0, 0, 0, 0)) << plain.out;
  EXPECT_EQ(actionRequests(), Strings{});
  EXPECT_EQ(records().count(key(at("gone"), "testbucket/r/gone")), 1u);  // the record is left as it was
  auto later = sync({"--delete", src_, "/r"});
  EXPECT_EQ(counts(later.out), table(2, 0, 0, 0, 0, 0)) << later.out;
  EXPECT_TRUE(exists("r/gone"));
}

TEST_F(Sync, SingleFilesMissingPathsAndTheRoot) {
  file("one.txt", "1");
  auto single = sync({at("one.txt"), "/x/named.txt"});
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_EQ(counts(single.out), table(0, 1, 0, 0, 0, 0));
  EXPECT_EQ(testsupport::readFile(stored("x/named.txt")), "1");  // the remote path itself, not a file inside it

  // A root that is not there (a typo, a disk not mounted) fails the run,
  // as does one below a file; the line and the count stay.
  auto missing = sync({at("nothing"), "/x"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_EQ(missing.err.rfind("sync " + at("nothing") + " to /x FAIL stat " + at("nothing") + ": No such file or directory\n", 0), 0u) << missing.err;
  EXPECT_EQ(counts(missing.err), table(0, 0, 0, 1, 0, 0));
  EXPECT_EQ(missing.out, "");
  auto below = sync({at("one.txt/sub"), "/x"});
  EXPECT_EQ(below.status, 255);
  EXPECT_EQ(counts(below.err), table(0, 0, 1, 0, 0, 0)) << below.err;

  // The bucket's root needs no creating; relative local paths start at the
  // working directory; the remote path defaults to the working directory.
  makeDir(tesk_->dir() + "/rel");
  testsupport::writeFile(tesk_->dir() + "/rel/r.txt", "r");
  auto root = sync({"rel"});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_EQ(counts(root.out), table(0, 2, 0, 0, 0, 0)) << root.out;
  EXPECT_NE(root.out.find("sync " + tesk_->dir() + "/rel to / OK\n"), std::string::npos) << root.out;
  EXPECT_EQ(testsupport::readFile(stored("r.txt")), "r");
  EXPECT_EQ(records().count(key(tesk_->dir() + "/rel", "testbucket")), 1u);
}

// A synced file that became a link to nothing cannot be read: the run
// fails every time until it is mended, and neither its record nor its
// remote copy goes (the link still names them), --delete or not.
TEST_F(Sync, ALinkToNothingFailsTheRunAndKeepsItsCopy) {
  file("f", "data");
  file("keep", "k");
  ASSERT_EQ(sync({src_, "/d"}).status, 0);
  const std::string record = records().at(key(at("f"), "testbucket/d/f"));
  ASSERT_EQ(::unlink(at("f").c_str()), 0);
  ASSERT_EQ(::symlink(at("gone").c_str(), at("f").c_str()), 0);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = sync({"--delete", src_, "/d"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("sync " + at("f") + " to /d/f FAIL a link to nothing: stat " + at("f") +
                         ": No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(counts(r.err), table(2, 0, 1, 0, 0, 0)) << r.err;
    EXPECT_EQ(testsupport::readFile(stored("d/f")), "data");
    EXPECT_EQ(records().at(key(at("f"), "testbucket/d/f")), record);
  }
}

TEST_F(Sync, ALinkBackToAnAncestorIsNotEntered) {
  makeDir(at("sub"));
  file("sub/f", "f");
  ASSERT_EQ(::symlink(src_.c_str(), at("sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink(at("sub/f").c_str(), at("sub/link-to-file").c_str()), 0);
  auto r = sync({src_, "/l"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.find("sync " + at("sub/loop") + " to /l/sub/loop FAIL a link back to one of its own parent directories, skipped\n"), 0u)
      << r.err;
  EXPECT_EQ(counts(r.err), table(0, 4, 1, 0, 0, 0)) << r.err;
  EXPECT_EQ(testsupport::readFile(stored("l/sub/link-to-file")), "f");  // links to files are followed
  EXPECT_FALSE(exists("l/sub/loop"));
}

TEST_F(Sync, FailuresEndTheRunWithTheTableOnStandardError) {
  file("ok", "1");
  file("bad", "2");
  // Every attempt of the file fails: the first and the three more tries.
  ::setenv("TESK_RETRY_UNIT_MS", "1", 1);
  emu_->addFault("PUT:/testbucket/r/bad:500:0");
  auto r = sync({src_, "/r"});
  ::unsetenv("TESK_RETRY_UNIT_MS");
  emu_->clearFaults();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(counts(r.err), table(0, 2, 1, 0, 0, 0)) << r.err;
  EXPECT_EQ(counts(r.out), std::vector<int>{});
  EXPECT_NE(r.err.find("sync " + at("bad") + " to /r/bad FAIL put /r/bad error: status=500"), std::string::npos) << r.err;
  EXPECT_EQ(records().count(key(at("bad"), "testbucket/r/bad")), 0u);  // tried again next time
  auto again = sync({src_, "/r"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(counts(again.out), table(2, 1, 0, 0, 0, 0));

  EXPECT_EQ(tesk({"sync", "-w", "11", src_}).err, "max concurrent threads must between (1 - 10)\n");
  EXPECT_EQ(tesk({"sync", "-w", "0", src_}).status, 2);
}

// Each upload carries the file's digest, so that the service refuses bytes
// that changed on the way; the refusal is tried again, and a file is
// recorded only once the service took it with its digest.
TEST_F(Sync, AnUploadIsRecordedOnlyOnceTheServiceCheckedItsDigest) {
  file("a", std::string(5000, 'a'));
  file("b", "bee");
  ::setenv("TESK_RETRY_UNIT_MS", "1", 1);
  emu_->addFault("PUT:/testbucket/c/a:corrupt:1");
  auto r = sync({src_, "/c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(counts(r.out), table(0, 3, 0, 0, 0, 0)) << r.out;
  EXPECT_EQ(testsupport::readFile(stored("c/a")), std::string(5000, 'a'));
  int puts = 0;
  for (const auto& e : settledLog()) {
    if (e.value("method", "") != "PUT") continue;
    ++puts;
    const std::string name = e.value("target", "").substr(std::string("/testbucket/c/").size());
    std::string sent = "none";
    for (auto& [k, v] : e["headers"].items()) {
      if (strcasecmp(k.c_str(), "Content-MD5") == 0) sent = v.get<std::string>();
    }
    EXPECT_EQ(sent, e2e::md5Hex(testsupport::readFile(at(name)))) << name;
  }
  EXPECT_EQ(puts, 3);  // a twice, b once
  EXPECT_EQ(counts(sync({src_, "/c"}).out), table(3, 0, 0, 0, 0, 0));

  // A body that arrives changed every time: the run fails and nothing is
  // recorded, so the next run sends the file again.
  file("p", "pear");
  emu_->addFault("PUT:/testbucket/c/p:corrupt:0");
  r = sync({src_, "/c"});
  ::unsetenv("TESK_RETRY_UNIT_MS");
  emu_->clearFaults();
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(counts(r.err), table(3, 0, 1, 0, 0, 0)) << r.err;
  EXPECT_NE(r.err.find("sync " + at("p") + " to /c/p FAIL put /c/p error: status=400"), std::string::npos) << r.err;
  EXPECT_EQ(records().count(key(at("p"), "testbucket/c/p")), 0u);
  EXPECT_FALSE(exists("c/p"));
  EXPECT_EQ(counts(sync({src_, "/c"}).out), table(3, 1, 0, 0, 0, 0));
  EXPECT_EQ(testsupport::readFile(stored("c/p")), "pear");
}

TEST_F(Sync, ADatabaseThatCannotBeOpened) {
  testsupport::writeFile(dbDir(), "not a directory");
  for (const Strings& args : {Strings{"sync", src_}, Strings{"get-db", "a", "b"}, Strings{"clean-db", "a", "b"}}) {
    auto r = tesk(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind("db ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" " + dbDir() + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind(args[0] + ": init database: ", 0), 0u) << r.err;
  }
}

// A sync database that someone else made or may change is never opened:
// LevelDB would write through links planted in it (the victim here). The
// run ends before any request, saying what is wrong.
TEST_F(Sync, ADatabaseOthersCanChangeIsNotOpened) {
  const std::string victim = tesk_->dir() + "/victim";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string problem;
  } cases[] = {
      {"writable by others", [&] { ::mkdir(dbDir().c_str(), 0700), ::chmod(dbDir().c_str(), 0777); },
       "writable by others"},
      {"writable by its group", [&] { ::mkdir(dbDir().c_str(), 0700), ::chmod(dbDir().c_str(), 0730); },
       "writable by its group"},
      {"a link", [&] {
         std::filesystem::create_directories(tesk_->dir() + "/elsewhere");
         ::symlink((tesk_->dir() + "/elsewhere").c_str(), dbDir().c_str());
       },
       "is a symbolic link"},
      {"owned by another user", [&] { ::mkdir(dbDir().c_str(), 0700), (void)::chown(dbDir().c_str(), 65534, 65534); },
       "owned by uid 65534"},
  };
  testsupport::writeFile(src_ + "/a.txt", "a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;  // only root gives it away
    std::filesystem::remove_all(dbDir());
    c.make();
    testsupport::writeFile(victim, "the victim's bytes");
    if (std::string(c.name) != "a link") ::symlink(victim.c_str(), (dbDir() + "/MANIFEST-000001").c_str());
    emu_->mark();
    auto r = tesk({"sync", src_, "/s"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "sync: init database: " + dbDir() + ": " + c.problem + "\n");
    EXPECT_EQ(testsupport::readFile(victim), "the victim's bytes");
    EXPECT_TRUE(settledLog().empty()) << "a request was sent";
  }
  std::filesystem::remove_all(dbDir());
}

// Runs tesk in the background and sends it a signal once `when` says so
// (given the output so far); bounded by a deadline throughout. A file size
// limit above 0 applies to the run (the signal of passing it ignored, so
// that writes fail with EFBIG instead). Standard output is a terminal (in
// raw mode, so the text arrives unchanged): off a terminal it is buffered
// and would show nothing before the end.
struct Interrupted {
  int status = -1;
  std::string out, err;
};

struct Spawn {
  std::function<bool(const Interrupted&)> when;  // none: the run is left to end
  int sig = SIGINT;
  rlim_t fileSizeLimit = 0;
};

Interrupted spawn(const e2e::Tesk& t, const Strings& args, const Spawn& how) {
  Strings argv{e2e::teskPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2], err[2];
  out[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(out[0], 0);
  EXPECT_EQ(::grantpt(out[0]), 0);
  EXPECT_EQ(::unlockpt(out[0]), 0);
  out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY);
  EXPECT_GE(out[1], 0);
  termios raw{};
  ::tcgetattr(out[1], &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(out[1], TCSANOW, &raw);
  EXPECT_EQ(::pipe(err), 0);
  std::vector<std::string> envs;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  for (const auto& [k, v] : t.env()) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    ::signal(SIGINT, SIG_DFL);
    if (how.fileSizeLimit > 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{how.fileSizeLimit, how.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(126);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Interrupted r;
  bool sent = false, outOpen = true, errOpen = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
    if (!sent && how.when && how.when(r)) {
      ::kill(pid, how.sig);
      sent = true;
    }
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 10) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, size_t(n));
      }
    }
  }
  if (outOpen || errOpen) ::kill(pid, SIGKILL);
  ::close(out[0]);
  ::close(err[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  if (how.when) {
    EXPECT_TRUE(sent) << "the moment never came: " << r.out << r.err;
  }
  return r;
}

// Interrupts the run once its output shows the given text.
Interrupted interruptWhen(const e2e::Tesk& t, const Strings& args, const std::string& cue) {
  return spawn(t, args, {[cue](const Interrupted& r) { return r.out.find(cue) != std::string::npos; }});
}

TEST_F(Sync, AnInterruptShowsTheCountsSoFarAndKeepsTheRecords) {
  const int files = 12;
  for (int i = 0; i < files; ++i) file("f" + std::to_string(10 + i), "content " + std::to_string(i));
  emu_->addFault("PUT:/testbucket/i/*:delay=200:0");
  auto r = interruptWhen(*tesk_, {"sync", "-w", "1", src_, "/i"}, " OK\n" /* the directory, then a file */);
  emu_->clearFaults();
  EXPECT_EQ(r.status, 130);
  EXPECT_NE(r.err.find("\ntesk: interrupted\n"), std::string::npos) << r.err;
  auto soFar = counts(r.err);
  ASSERT_EQ(soFar.size(), 6u) << r.err;
  EXPECT_GE(soFar[1], 1);
  EXPECT_LT(soFar[1], files + 1);  // it did not run to the end
  EXPECT_EQ(counts(r.out), std::vector<int>{});

  // Every upload reported before the interrupt is in the database; the next
  // run skips those and completes the rest.
  auto recs = records();
  int recorded = 0;
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(10 + i);
    const bool reported = r.out.find("sync " + at(name) + " to /i/" + name + " OK\n") != std::string::npos;
    const bool stored = recs.count(key(at(name), "testbucket/i/" + name)) == 1;
    if (reported) {
      EXPECT_TRUE(stored) << name;
    }
    recorded += stored;
  }
  auto next = sync({src_, "/i"});
  EXPECT_EQ(next.status, 0) << next.err;
  auto done = counts(next.out);
  ASSERT_EQ(done.size(), 6u);
  EXPECT_EQ(done[0] + done[1], files + 1);
  EXPECT_GE(done[0], recorded);  // the records of the interrupted run were read
  for (int i = 0; i < files; ++i) EXPECT_TRUE(exists("i/f" + std::to_string(10 + i)));
}

TEST_F(Sync, AKilledRemovalRunLeavesNothingThatLaterRunsCannotSee) {
  const int n = 40;
  makeDir(at("many"));
  for (int i = 0; i < n; ++i) file("many/f" + std::to_string(10 + i), "x");
  ASSERT_EQ(sync({src_, "/k"}).status, 0);
  for (int i = 0; i < n; ++i) ASSERT_EQ(::unlink(at("many/f" + std::to_string(10 + i)).c_str()), 0);
  auto left = [&] {
    return std::distance(std::filesystem::directory_iterator(stored("k/many")), std::filesystem::directory_iterator());
  };
  // Killed near the end: the walk is over and the records are written, a
  // few removals are still on their way. Each removal is held until the
  // test lets it go, so the run cannot end before the kill.
  emu_->addFault("DELETE:/testbucket/k/*:hold:0");
  auto killed = spawn(*tesk_, {"sync", "--delete", src_, "/k"}, {[&](const Interrupted&) {
                        if (left() <= 5) return true;
                        if (emu_->heldRequests() > 0) emu_->release();
                        return false;
                      },
                                                                 SIGKILL});
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  std::cout << left() << " of " << n << " objects left by the killed run\n";
  emu_->clearFaults();
  emu_->release();
  auto next = sync({"--delete", src_, "/k"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(storedTree("k"), std::set<std::string>{"many/"});
  EXPECT_EQ(records()[key(at("many"), "testbucket/k/many")], R"({"modify_time":0,"md5":"","isdir":"true","items":null})");
}

TEST_F(Sync, NamesThatAreNotUTF8AreNeitherSentNorRecorded) {
  makeDir(at("d"));
  // Two names that a record would both hold as "a\ufffd", with one time.
  file("d/a\xe9", "e acute in Latin-1");
  file("d/a\xe8", "e grave in Latin-1");
  setMtime(at("d/a\xe9"), 1600000000);
  setMtime(at("d/a\xe8"), 1600000000);
  file("d/good", "g");
  makeDir(at("d/bad\xff"));
  file("d/bad\xff/inner", "i");
  for (int run = 0; run < 2; ++run) {
    auto r = sync({src_, "/u"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(counts(r.err), run == 0 ? table(0, 3, 3, 0, 0, 0) : table(3, 0, 3, 0, 0, 0)) << r.err;
    for (const std::string name : {"d/a\xe8", "d/a\xe9", "d/bad\xff"}) {
      EXPECT_NE(r.err.find("sync " + at(name) + " to /u/" + name + " FAIL name is not valid UTF-8\n"), std::string::npos)
          << r.err;
    }
    EXPECT_EQ(r.err.find("inner"), std::string::npos) << r.err;
  }
  EXPECT_EQ(storedTree("u"), (std::set<std::string>{"d/", "d/good"}));
  auto recs = records();
  EXPECT_EQ(recs[key(at("d"), "testbucket/u/d")],
            R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"good","isdir":false}]})");
  EXPECT_EQ(recs.size(), 3u);  // /u, /u/d, /u/d/good

  // A record of an earlier build holds such a name as U+FFFD, and the
  // service may hold an object of that very name, one sync never wrote.
  const std::string fffd = "a\xEF\xBF\xBD";
  put("u/d/" + fffd, "someone else's");
  putRecords({{key(at("d"), "testbucket/u/d"),
               R"({"modify_time":0,"md5":"","isdir":"true","items":[{"name":"a\ufffd","isdir":false},{"name":"good","isdir":false}]})"}});
  auto del = sync({"--delete", src_, "/u"});
  EXPECT_EQ(del.status, 255);
  EXPECT_NE(del.err.find("sync " + at("d/" + fffd) + " to /u/d/" + fffd + " FAIL not removed: "), std::string::npos)
      << del.err;
  EXPECT_EQ(counts(del.err), table(3, 0, 4, 0, 0, 0)) << del.err;
  EXPECT_EQ(testsupport::readFile(stored("u/d/" + fffd)), "someone else's");
  for (const auto& q : actionRequests()) EXPECT_NE(q.rfind("DELETE", 0), 0u) << q;

  // A remote path that is not UTF-8 is refused as a whole.
  auto root = sync({src_, "/v\xff"});
  EXPECT_EQ(root.status, 255);
  EXPECT_EQ(root.err.rfind("sync " + src_ + " to /v\xff FAIL name is not valid UTF-8\n", 0), 0u) << root.err;
  EXPECT_FALSE(exists("v\xff"));
}

TEST_F(Sync, AFileThatBecameADirectoryAndBack) {
  file("x", "was a file");
  makeDir(at("y"));
  file("y/in", "was inside");
  ASSERT_EQ(sync({src_, "/c"}).status, 0);
  ASSERT_EQ(::unlink(at("x").c_str()), 0);
  makeDir(at("x"));
  file("x/new", "new inside");
  std::filesystem::remove_all(at("y"));
  file("y", "now a file");

  // Without --delete the remote entries stay, and the run says why.
  auto plain = sync({src_, "/c"});
  EXPECT_EQ(plain.status, 255);
  EXPECT_NE(plain.err.find("sync " + at("x") + " to /c/x FAIL the remote entry is a file, and --delete replaces it\n"),
            std::string::npos)
      << plain.err;
  EXPECT_NE(plain.err.find("sync " + at("y") + " to /c/y FAIL the remote entry is a directory, and --delete replaces it\n"),
            std::string::npos)
      << plain.err;
  EXPECT_EQ(counts(plain.err), table(1, 0, 2, 0, 0, 0)) << plain.err;
  EXPECT_EQ(storedTree("c"), (std::set<std::string>{"x", "y/", "y/in"}));

  // A later --delete run replaces both, in that one run.
  auto del = sync({"--delete", src_, "/c"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(counts(del.out), table(1, 3, 0, 0, 3, 0)) << del.out;
  EXPECT_EQ(storedTree("c"), (std::set<std::string>{"x/", "x/new", "y"}));
  EXPECT_EQ(testsupport::readFile(stored("c/y")), "now a file");
  auto same = sync({"--delete", src_, "/c"});
  EXPECT_EQ(counts(same.out), table(4, 0, 0, 0, 0, 0)) << same.out;

  // And back, with --delete from the start.
  std::filesystem::remove_all(at("x"));
  file("x", "a file again");
  ASSERT_EQ(::unlink(at("y").c_str()), 0);
  makeDir(at("y"));
  auto back = sync({"--delete", src_, "/c"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(counts(back.out), table(1, 2, 0, 0, 3, 0)) << back.out;
  EXPECT_EQ(storedTree("c"), (std::set<std::string>{"x", "y/"}));
  EXPECT_EQ(testsupport::readFile(stored("c/x")), "a file again");
}

TEST_F(Sync, OnlyRegularFilesAreSynced) {
  file("plain", "p");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", at("zero").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(at("sock").size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, at("sock").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bounded: a run that opened the FIFO would wait for a writer for ever.
  auto r = spawn(*tesk_, {"sync", src_, "/n"}, {});
  ::close(sock);
  EXPECT_EQ(r.status, 255);
  for (const std::string name : {"fifo", "sock", "zero"}) {
    EXPECT_NE(r.err.find("sync " + at(name) + " to /n/" + name + " FAIL not a regular file\n"), std::string::npos)
        << r.err;
  }
  EXPECT_EQ(counts(r.err), table(0, 2, 3, 0, 0, 0)) << r.err;
  EXPECT_EQ(storedTree("n"), std::set<std::string>{"plain"});
  EXPECT_EQ(records().count(key(at("zero"), "testbucket/n/zero")), 0u);

  auto single = spawn(*tesk_, {"sync", at("fifo"), "/n/f"}, {});
  EXPECT_EQ(single.status, 255);
  EXPECT_EQ(single.err.rfind("sync " + at("fifo") + " to /n/f FAIL not a regular file\n", 0), 0u) << single.err;
}

TEST_F(Sync, AFailedRecordWriteIsSaidOnce) {
  for (int i = 0; i < 200; ++i) file("f" + std::to_string(100 + i), "content");
  // Room for the new database, not for the records of 200 files.
  auto r = spawn(*tesk_, {"sync", src_, "/w"}, {nullptr, SIGINT, 16 * 1024});
  EXPECT_EQ(r.status, 0) << r.err;  // every file was sent
  EXPECT_EQ(counts(r.out), table(0, 201, 0, 0, 0, 0));
  EXPECT_EQ(r.err.rfind("sync: cannot write the sync database (", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("): the next run will send those files again\n"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // As said: the files whose records were lost are sent again.
  auto next = sync({src_, "/w"});
  EXPECT_EQ(next.status, 0) << next.err;
  auto c = counts(next.out);
  ASSERT_EQ(c.size(), 6u);
  EXPECT_GT(c[1], 0) << next.out;
  EXPECT_EQ(c[0] + c[1], 201);
}

TEST_F(Sync, GetDBShowsOneRecord) {
  makeDir(at("a&b"));
  file("a&b/x", "x");
  ASSERT_EQ(sync({src_, "/g"}).status, 0);
  auto dir = tesk({"get-db", at("a&b"), "/g/a&b"});  // found by the plain name
  EXPECT_EQ(dir.status, 0) << dir.err;
  EXPECT_EQ(dir.out,
            "{\n  \"modify_time\": 0,\n  \"md5\": \"\",\n  \"isdir\": \"true\",\n  \"items\": [\n    {\n"
            "      \"name\": \"x\",\n      \"isdir\": false\n    }\n  ]\n}\n");
  auto f = tesk({"get-db", at("a&b/x"), "/g/a&b/x"});
  EXPECT_EQ(f.out, "{\n  \"modify_time\": " + std::to_string(mtimeNs(at("a&b/x"))) +
                       ",\n  \"md5\": \"\",\n  \"isdir\": \"false\",\n  \"items\": null\n}\n");
  // Paths are used as typed: a relative remote path is not resolved.
  EXPECT_EQ(tesk({"get-db", at("a&b/x"), "g/a&b/x"}).out, f.out);
  auto none = tesk({"get-db", at("never"), "/g"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "null\n");
  auto bad = tesk({"get-db", "one"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "Incorrect Usage: get-db takes 2 arguments, 1 given\nRun 'tesk help get-db' for usage.\n");

  putRecords({{key("/broken", "testbucket/b"), "{\"md5\": 5}"}});
  auto broken = tesk({"get-db", "/broken", "/b"});
  EXPECT_EQ(broken.status, 255);
  EXPECT_EQ(broken.err, "get-db: member \"md5\" is not a string\n");
}

TEST_F(Sync, CleanDBRemovesByBytePrefix) {
  const std::string rec = fileRecord(1);
  Records before = {
      {key("D:\\data", "testbucket"), rec},
      {key("D:\\data\\a", "testbucket/a"), rec},
      {key("D:\\database\\b", "testbucket/b"), rec},    // not path-aware
      {key("D:\\data\\c", "testbucketx/c"), rec},       // a bucket whose name begins with ours
      {key("D:\\data\\d", "otherbucket/d"), rec},       // another bucket stays
      {key("E:\\data\\e", "testbucket/e"), rec},         // another local prefix stays
      {"not json", rec},                                 // reported, the scan goes on
  };
  putRecords(before);
  auto r = tesk({"clean-db", "D:\\data", "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "decode not json: not valid JSON\n");
  EXPECT_EQ(r.out,
            "found D:\\data => testbucket to delete\n"
            "found D:\\data\\a => testbucket/a to delete\n"
            "found D:\\data\\c => testbucketx/c to delete\n"
            "found D:\\database\\b => testbucket/b to delete\n");
  Records after = {
      {key("D:\\data\\d", "otherbucket/d"), rec},
      {key("E:\\data\\e", "testbucket/e"), rec},
      {"not json", rec},
  };
  EXPECT_EQ(records(), after);
  auto quiet = tesk({"-q", "clean-db", "E:", "/e"});
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(records().count(key("E:\\data\\e", "testbucket/e")), 0u);
  EXPECT_EQ(tesk({"clean-db", "x"}).err,
            "Incorrect Usage: clean-db takes 2 arguments, 1 given\nRun 'tesk help clean-db' for usage.\n");
}

}  // namespace
