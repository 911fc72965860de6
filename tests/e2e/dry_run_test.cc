// --dry-run (-n) of sync, rm, put, upload and get against the emulator: the
// dry run sends nothing but reads (GET and HEAD), leaves the local tree and
// the sync records as they were byte for byte, and tells what the real run
// then does: the same lines, marks aside, and the same status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/fixture.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Snapshot = std::map<std::string, std::string>;

const std::string kMark = " (dry run)";

// Every entry below a local directory (links not followed): kind, bytes
// and modification time.
Snapshot snapshot(const std::string& dir) {
  Snapshot out;
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const std::string when = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir " + when;
    } else if (e.is_regular_file()) {
      out[rel] = "file " + when + " " + testsupport::readFile(e.path().string());
    } else {
      out[rel] = "other " + when;
    }
  }
  return out;
}

Strings lines(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The lines of a dry run with the marks taken off; every line that tells of
// a change must carry one.
Strings unmarked(const std::string& text) {
  Strings out;
  for (auto l : lines(text)) {
    if (l == kMark.substr(1)) continue;  // the line under sync's table
    for (const char* word : {"sync ", "DELETE ", "put ", "get ", "mkdir "}) {
      if (l.rfind(word, 0) == 0) {
        EXPECT_TRUE(l.size() > kMark.size() && l.compare(l.size() - kMark.size(), kMark.size(), kMark) == 0)
            << "unmarked: " << l;
      }
    }
    if (l.size() > kMark.size() && l.compare(l.size() - kMark.size(), kMark.size(), kMark) == 0) {
      l.resize(l.size() - kMark.size());
    }
    out.push_back(l);
  }
  return out;
}

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The dry-run lines that begin with word, each without it ("put A to B" ->
// "A to B").
std::set<std::string> told(const Strings& ls, const std::string& word) {
  std::set<std::string> out;
  for (const auto& l : ls) {
    if (l.rfind(word, 0) == 0) out.insert(l.substr(word.size()));
  }
  return out;
}

class DryRun : public e2e::Fixture {
 protected:
  // Requests of the run since the mark, the login check left out.
  Strings sent() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto reqs = e2e::requests(logSinceMark(1));
    EXPECT_FALSE(reqs.empty());
    if (!reqs.empty()) {
      EXPECT_EQ(reqs[0], "GET /testbucket/?usage");
      reqs.erase(reqs.begin());
    }
    return reqs;
  }
  // Fails for every request that is not a read.
  void onlyReads(const Strings& reqs) {
    for (const auto& r : reqs) {
      EXPECT_TRUE(r.rfind("GET ", 0) == 0 || r.rfind("HEAD ", 0) == 0) << "a dry run sent " << r;
    }
  }
  // The targets of the requests with this method, without the bucket.
  static std::set<std::string> targets(const Strings& reqs, const std::string& method) {
    std::set<std::string> out;
    const std::string head = method + " /testbucket";
    for (const auto& r : reqs) {
      if (r.rfind(head, 0) == 0) out.insert(r.substr(head.size()));
    }
    return out;
  }
  testsupport::RunResult run(Strings args) {
    emu_->mark();
    return tesk(std::move(args));
  }
  Snapshot remoteTree() const { return snapshot(emu_->root()); }

  testsupport::TempDir dir_;
};

TEST_F(DryRun, RmListsAsItWouldAndRemovesNothing) {
  for (const char* f : {"r/f1", "r/sub/g", "r/sub/h", "r/t.txt"}) put(f);
  const Snapshot before = remoteTree();
  auto dry = run({"rm", "-a", "/r", "-n"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  onlyReads(sent());
  EXPECT_EQ(remoteTree(), before);
  const Strings want = {"DELETE /r/f1 OK", "DELETE /r/sub/g OK", "DELETE /r/sub/h OK", "DELETE /r/sub OK",
                        "DELETE /r/t.txt OK", "DELETE /r OK"};
  EXPECT_EQ(unmarked(dry.out), want);

  // A pattern and --dry-run written out.
  auto pattern = run({"rm", "--dry-run", "/r/*.txt"});
  EXPECT_EQ(unmarked(pattern.out), Strings{"DELETE /r/t.txt OK"});
  onlyReads(sent());

  auto real = run({"rm", "-a", "/r"});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_EQ(lines(real.out), want);
  EXPECT_FALSE(exists("r"));
}

class SyncDryRun : public DryRun {
 protected:
  std::string dbDir() const { return tesk_->dir() + "/.tesk.db"; }
  std::map<std::string, std::string> records() {
    leveldb::DB* raw = nullptr;
    auto s = leveldb::DB::Open(leveldb::Options(), dbDir(), &raw);
    EXPECT_TRUE(s.ok()) << s.ToString();
    std::map<std::string, std::string> out;
    if (!s.ok()) return out;
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) out[it->key().ToString()] = it->value().ToString();
    return out;
  }
  // A dry run, checked, then the real run, whose lines (in any order: files
  // are reported by the workers) and status must match.
  void dryThenReal(const Strings& args, int status) {
    const Snapshot tree = snapshot(tree_), remote = remoteTree();
    const bool hadDB = fs::exists(dbDir());
    const auto recs = hadDB ? records() : std::map<std::string, std::string>{};
    const Snapshot store = snapshot(dbDir());
    Strings dryArgs = args;
    dryArgs.push_back("-n");
    auto dry = run(dryArgs);
    EXPECT_EQ(dry.status, status) << dry.err;
    onlyReads(sent());
    EXPECT_EQ(snapshot(tree_), tree);
    EXPECT_EQ(remoteTree(), remote);
    EXPECT_EQ(fs::exists(dbDir()), hadDB) << "a dry run made the database";
    EXPECT_EQ(snapshot(dbDir()), store) << "a dry run changed the database's files";
    if (hadDB) {
      EXPECT_EQ(records(), recs);
    }

    auto real = run(args);
    EXPECT_EQ(real.status, status) << real.err;
    EXPECT_EQ(sorted(unmarked(dry.out)), sorted(lines(real.out))) << dry.out << "----\n" << real.out;
    Strings dryErr = lines(dry.err);
    std::erase(dryErr, kMark.substr(1));  // under a table that failed the run
    EXPECT_EQ(sorted(dryErr), sorted(lines(real.err)));
    // The table goes where the run's outcome goes.
    const std::string& table = status == 0 ? dry.out : dry.err;
    EXPECT_NE(table.find("| SYNC_EXISTS |"), std::string::npos) << table;
  }
  std::string at(const std::string& rel) const { return tree_ + "/" + rel; }
  std::string tree_ = dir_.file("tree");
};

TEST_F(SyncDryRun, CountsAndLinesOfTheRealRun) {
  for (const char* f : {"a.txt", "d/b.txt", "d/e/c.txt", "d/e/f.txt"}) testsupport::writeFile(at(f), f);
  fs::create_directories(at("empty"));
  {
    SCOPED_TRACE("first run, no database yet");
    dryThenReal({"sync", tree_, "/s"}, 0);
  }
  {
    SCOPED_TRACE("nothing changed");
    dryThenReal({"sync", tree_, "/s"}, 0);
  }
  // A changed file, a new one, a vanished directory, a file left out.
  testsupport::writeFile(at("a.txt"), "changed");
  struct timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), t, 0), 0);
  testsupport::writeFile(at("n.txt"), "new");
  fs::remove_all(at("d/e"));
  {
    SCOPED_TRACE("changes with --delete and a rule");
    dryThenReal({"sync", tree_, "/s", "--delete", "--exclude", "b.txt"}, 0);
  }
  {
    SCOPED_TRACE("--strong");
    dryThenReal({"sync", tree_, "/s", "--strong"}, 0);
  }
  {
    SCOPED_TRACE("a local path that does not exist");
    dryThenReal({"sync", at("missing"), "/s"}, 255);  // nothing there to synchronise
  }
}

TEST_F(DryRun, PutAndUploadTellWhatTheRealRunSends) {
  const std::string tree = dir_.file("tree");
  for (const char* f : {"a", "sub/b", "sub/deep/c"}) testsupport::writeFile(tree + "/" + f, f);
  fs::create_directories(tree + "/none");
  const std::string single = dir_.file("one.txt");
  testsupport::writeFile(single, "one");

  struct Case {
    Strings args;
  } cases[] = {
      {{"put", tree, "/p"}},
      {{"put", single, "/docs/"}},
      {{"upload", "--remote", "/u", single, tree}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const Snapshot local = snapshot(dir_.path()), remote = remoteTree();
    Strings dryArgs = c.args;
    dryArgs.insert(dryArgs.begin() + 1, "-n");
    auto dry = run(dryArgs);
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.err, "");
    onlyReads(sent());
    EXPECT_EQ(snapshot(dir_.path()), local);
    EXPECT_EQ(remoteTree(), remote);
    const Strings said = unmarked(dry.out);
    EXPECT_FALSE(said.empty());

    auto real = run(c.args);
    EXPECT_EQ(real.status, 0) << real.err;
    const Strings reqs = sent();
    std::set<std::string> puts;
    for (const auto& l : told(said, "put ")) puts.insert(l.substr(l.rfind(" to ") + 4));
    EXPECT_EQ(puts, targets(reqs, "PUT"));
    EXPECT_EQ(told(said, "mkdir "), targets(reqs, "POST"));
    // Only the files and directories of the tree are told, each once.
    EXPECT_EQ(said.size(), puts.size() + told(said, "mkdir ").size());
  }
}

TEST_F(DryRun, PutOfWhatCannotBeSentFailsLikeTheRealRun) {
  const std::string tree = dir_.file("tree");
  testsupport::writeFile(tree + "/a", "a");
  ASSERT_EQ(::mkfifo((tree + "/pipe").c_str(), 0600), 0);
  auto dry = run({"put", "-n", tree, "/p"});
  onlyReads(sent());
  auto real = run({"put", tree, "/p"});
  EXPECT_EQ(dry.status, 255);
  EXPECT_EQ(real.status, dry.status);
  EXPECT_EQ(dry.err, real.err);
  EXPECT_NE(dry.err.find("not a regular file"), std::string::npos) << dry.err;
}

TEST_F(DryRun, GetTellsWhatTheRealRunFetches) {
  for (const char* f : {"g/a", "g/sub/b", "g/sub/deep/c", "g/same"}) put(f);
  const std::string out = dir_.file("out");
  // A local copy of the same size and newer than the object is skipped.
  testsupport::writeFile(out + "/g/same", "data of g/same");
  const Snapshot before = snapshot(dir_.path());

  auto dry = run({"get", "-n", "/g", out});
  EXPECT_EQ(dry.status, 0) << dry.err;
  onlyReads(sent());
  EXPECT_EQ(snapshot(dir_.path()), before);
  const Strings said = unmarked(dry.out);
  EXPECT_EQ(told(said, "get "), (std::set<std::string>{"/g/a to " + out + "/g/a", "/g/sub/b to " + out + "/g/sub/b",
                                                         "/g/sub/deep/c to " + out + "/g/sub/deep/c"}));
  EXPECT_EQ(told(said, "mkdir "), (std::set<std::string>{out + "/g/sub", out + "/g/sub/deep"}));

  auto real = run({"get", "/g", out});
  EXPECT_EQ(real.status, 0) << real.err;
  // What the real run made or wrote is what the dry run told.
  std::set<std::string> written;
  for (const auto& [rel, what] : snapshot(dir_.path())) {
    auto it = before.find(rel);
    if (it == before.end() || (what.rfind("file ", 0) == 0 && it->second != what)) {
      written.insert(dir_.path() + "/" + rel);
    }
  }
  std::set<std::string> toldPaths = told(said, "mkdir ");
  for (const auto& l : told(said, "get ")) toldPaths.insert(l.substr(l.rfind(" to ") + 4));
  EXPECT_EQ(written, toldPaths);

  // One file, into a name that does not exist yet.
  const std::string single = dir_.file("single");
  auto one = run({"get", "/g/a", single, "--dry-run"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(unmarked(one.out), Strings{"get /g/a to " + single});
  onlyReads(sent());
  EXPECT_FALSE(fs::exists(single));
}

}  // namespace
