// The fault matrix: the transfer, browsing and sync commands against each
// fault the emulator injects (500, 503, reset, cut, delay, and a delay past
// the idle timeout), on the first request of one kind and on every request
// of it. A case ends either in success with exact bytes or in a clear error
// with status 255, within its time bound; never a crash, a download left
// wrong, an upload stored wrong, or a sync record of an object the service
// does not hold. A fault on the first request of a kind alone never fails
// get, put, upload or sync: every request they send is tried again.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "support/deadline.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
using testsupport::TempDir;

using e2e::kUser;
using e2e::kMiB;
// Every command of a case gets this long; a run still going is a hang.
constexpr int kCaseSeconds = 40;
// A run that retries for ever by design is interrupted after this.
constexpr int kInterruptMs = 3000;

std::string md5(const std::string& data) { return e2e::md5Hex(data); }

// Bytes that differ at every position, so a chunk or part out of place shows.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

// The tree every case works on, relative to its top: a file of two download
// chunks, a small one and an empty one below a subdirectory.
struct Entry {
  std::string path;
  std::string data;
};
const std::vector<Entry>& tree() {
  static const std::vector<Entry> t{{"a.bin", pattern(10 * kMiB + 3000, 1)},
                                    {"sub/b.bin", pattern(3000, 2)},
                                    {"sub/c.txt", ""}};
  return t;
}

// A multipart file: 100 MiB (ten parts), sparse but marked every 64 KiB.
constexpr int64_t kBigSize = 100 * kMiB;
void makeBig(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kBigSize), 0);
  for (int64_t off = 0; off < kBigSize; off += 64 * 1024) {
    std::string mark = std::to_string(off);
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), off), ssize_t(mark.size()));
  }
  ::close(fd);
}

enum class Command {
  GetFile, GetBigFile, GetDir, GetDirVanishing, Put, PutIntoDir, PutMultipart, Upload, Ls, Tree, Rm, Sync, SyncDelete
};

// One kind of request a command sends: the fault rules hit requests of this
// method whose path matches one of the globs, after the first skip of them.
struct Kind {
  const char* name;
  Command command;
  const char* method;
  std::vector<std::string> globs;
  int skip = 0;
};

const std::vector<std::string> kSrcListings{"/testbucket/src", "/testbucket/src/sub"};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k{
      {"GetLoginCheck", Command::GetFile, "GET", {"/testbucket/"}},
      {"GetFileInfo", Command::GetFile, "HEAD", {"/testbucket/src/a.bin"}},
      {"GetFileData", Command::GetFile, "GET", {"/testbucket/src/a.bin"}},
      {"GetFileSecondChunk", Command::GetFile, "GET", {"/testbucket/src/a.bin"}, 1},
      {"GetParallelRanges", Command::GetBigFile, "GET", {"/testbucket/big.bin"}},
      {"GetDirListing", Command::GetDir, "GET", kSrcListings},
      {"GetDirData", Command::GetDir, "GET", {"/testbucket/src/*.*"}},
      {"GetDirVanishing", Command::GetDirVanishing, "GET", {"/testbucket/src/sub/b.bin"}},
      {"PutLoginCheck", Command::Put, "GET", {"/testbucket/"}},
      {"PutFile", Command::Put, "PUT", {"/testbucket/dst/*"}},
      {"PutTargetInfo", Command::PutIntoDir, "HEAD", {"/testbucket/dst"}},
      {"PutMultipartInitiate", Command::PutMultipart, "PUT", {"/testbucket/big.bin"}},
      {"PutMultipartPart", Command::PutMultipart, "PUT", {"/testbucket/big.bin"}, 1},
      {"PutMultipartMiddlePart", Command::PutMultipart, "PUT", {"/testbucket/big.bin"}, 5},
      {"PutMultipartComplete", Command::PutMultipart, "PUT", {"/testbucket/big.bin"}, 11},
      {"Upload", Command::Upload, "PUT", {"/testbucket/dst*"}},
      {"UploadMkdir", Command::Upload, "POST", {"/testbucket/dst*"}},
      {"Ls", Command::Ls, "GET", {"/testbucket/src"}},
      {"Tree", Command::Tree, "GET", kSrcListings},
      {"RmListing", Command::Rm, "GET", kSrcListings},
      {"RmDelete", Command::Rm, "DELETE", {"/testbucket/src*"}},
      {"SyncLoginCheck", Command::Sync, "GET", {"/testbucket/"}},
      {"SyncMkdir", Command::Sync, "POST", {"/testbucket/dst*"}},
      {"SyncFirstPut", Command::Sync, "PUT", {"/testbucket/dst*"}},
      {"SyncFile", Command::Sync, "PUT", {"/testbucket/dst/*.*"}},
      {"SyncStrongInfo", Command::Sync, "HEAD", {"/testbucket/dst/*.*"}},
      {"SyncDeleteListing", Command::SyncDelete, "GET", {"/testbucket/dst/sub"}},
      {"SyncDelete", Command::SyncDelete, "DELETE", {"/testbucket/dst/*"}},
      {"SyncDeleteFile", Command::SyncDelete, "DELETE", {"/testbucket/dst/gone.bin"}},
      {"SyncDeleteFolder", Command::SyncDelete, "DELETE", {"/testbucket/dst/sub"}},
  };
  return k;
}

struct Action {
  const char* name;
  const char* rule;
  const char* idleTimeout = nullptr;  // TESK_IDLE_TIMEOUT for the runs
};
const std::vector<Action> kActions{
    {"Status500", "500"},
    {"Status503", "503"},
    {"Reset", "reset"},
    {"Cut", "cut=100"},
    {"Delay", "delay=300"},
    // A service that stops answering: the idle timeout must end the wait.
    {"Stall", "delay=3000", "1"},
};

enum class Scope { First, Every };

void PrintTo(const Action& a, std::ostream* os) { *os << a.rule; }
void PrintTo(Scope s, std::ostream* os) { *os << (s == Scope::First ? "first" : "every"); }

using Case = std::tuple<size_t, Action, Scope>;

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  const auto& [k, a, s] = info.param;
  return std::string(kinds()[k].name) + "_" + a.name + (s == Scope::First ? "_First" : "_Every");
}

class FaultMatrix : public e2e::Fixture, public ::testing::WithParamInterface<Case> {
 protected:
  const Kind& kind() const { return kinds()[std::get<0>(GetParam())]; }

  // Every run of the case, the login among them, with its idle timeout.
  e2e::Options options() const override {
    e2e::Options s{.faults = true};
    if (const char* idle = std::get<1>(GetParam()).idleTimeout) s.env["TESK_IDLE_TIMEOUT"] = idle;
    return s;
  }

  // A case whose fault never fired tests nothing.
  void TearDown() override {
    if (IsSkipped() || !emu_) return;
    std::string rule = std::get<1>(GetParam()).rule;
    bool fired = false;
    // A request is logged once answered: a stalled one after its delay.
    // Only a case whose fault did not fire waits this long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 * testsupport::kSlowdown);
    while (!fired && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : emu_->log()) fired = fired || (e.is_object() && e.value("fault", "") == rule);
      if (!fired) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(fired) << "the fault " << rule << " never fired";
  }

  std::string object(const std::string& path) const { return emu_->root() + "/" + kUser.bucket + "/" + path; }
  std::string local(const std::string& path) const { return local_.path() + "/" + path; }

  void remoteTree() {
    for (const auto& e : tree()) emu_->putObject(kUser.bucket, "src/" + e.path, e.data);
  }
  void localTree() {
    fs::create_directories(local("sub"));
    for (const auto& e : tree()) testsupport::writeFile(local(e.path), e.data);
  }

  void inject() {
    const auto& [k, a, s] = GetParam();
    const Kind& kd = kinds()[k];
    std::string method = kd.method;
    // A fault of no effect lets the first requests through.
    if (kd.skip > 0) emu_->addFault(method + ":" + kd.globs[0] + ":delay=0:" + std::to_string(kd.skip));
    if (s == Scope::First) {
      emu_->addFault(method + ":" + kd.globs[0] + ":" + a.rule + ":1");
    } else {
      for (const auto& g : kd.globs) emu_->addFault(method + ":" + g + ":" + a.rule + ":0");
    }
    endless_ = retriesForEver();
  }

  void clearFaults() {
    emu_->clearFaults();
    endless_ = false;
  }

  // The listing budget of ls, tree and rm is unlimited: a listing whose every
  // attempt fails on the wire or with a 5xx is tried again and again with a
  // pause that doubles up to 5 s, until Ctrl-C. Such a run must still be
  // trying (a few attempts, not hundreds) and end at once when interrupted.
  bool retriesForEver() const {
    const auto& [k, a, s] = GetParam();
    const Kind& kd = kinds()[k];
    const bool listing = kd.method == std::string("GET") &&
                         (kd.command == Command::Ls || kd.command == Command::Tree || kd.command == Command::Rm ||
                          kd.command == Command::SyncDelete);
    const std::string rule = a.rule;
    const bool transient = rule == "reset" || rule.rfind("cut=", 0) == 0 || a.idleTimeout || rule[0] == '5';
    return listing && transient && s == Scope::Every;
  }

  // A run of tesk within the case's bound; a hang or a crash fails here.
  RunResult run(std::vector<std::string> args) {
    // After a hang the case is over: its later runs would only wait again.
    if (hung_) return {};
    args.insert(args.begin(), e2e::teskPath());
    testsupport::RunOptions o;
    o.env = tesk_->env();
    if (const char* idle = std::get<1>(GetParam()).idleTimeout) o.env["TESK_IDLE_TIMEOUT"] = idle;
    o.cwd = tesk_->dir();
    o.timeout_seconds = kCaseSeconds;
    // Directory downloads pause attempt × 5..59 units between tries of an
    // entry, whole-file PUTs 1, 2 and 4 units.
    o.env["TESK_RETRY_UNIT_MS"] = "1";
    if (endless_) o.interrupt_after_ms = kInterruptMs;
    auto start = std::chrono::steady_clock::now();
    auto r = testsupport::run(args, o);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    std::string cmd;
    for (size_t i = 1; i < args.size(); ++i) cmd += (i > 1 ? " " : "") + args[i];
    std::cout << "tesk " << cmd << ": status " << r.status << " after " << took << " s\n";
    if (r.status == 255) std::cout << r.err;
    if (endless_) {
      // Ctrl-C ends it by the signal, or sync through its summary. A run
      // that went on regardless is killed at the case's limit and fails the
      // status check; this bound is for one that ended only long after the
      // interrupt (that a pause ends at once is checked in the listing's
      // own tests).
      EXPECT_LE(took, kInterruptMs / 1000 + 5 * testsupport::kSlowdown)
          << "tesk " << cmd << " did not end on Ctrl-C\n" << r.err;
      EXPECT_TRUE(r.status == 128 + SIGINT || r.status == 255)
          << "tesk " << cmd << " ended with status " << r.status << " on Ctrl-C\n" << r.err;
      int attempts = 0;
      for (const auto& e : emu_->log()) attempts += e.is_object() && e.value("fault", "") == std::get<1>(GetParam()).rule;
      EXPECT_LE(attempts, 20) << "tesk " << cmd << " retried without backing off";
      return r;
    }
    if (took >= kCaseSeconds) {
      ADD_FAILURE() << "tesk " << cmd << " hung: killed after " << took << " s\n" << r.err;
      hung_ = true;
      return r;
    }
    EXPECT_TRUE(r.status == 0 || r.status == 255)
        << "tesk " << cmd << " ended with status " << r.status << " (a crash?)\n" << r.err;
    if (r.status == 255) {
      EXPECT_FALSE(r.err.empty()) << "tesk " << cmd << " failed without a message";
    }
    for (const char* bad : {"terminate called", "Sanitizer", "Assertion", "runtime error"})
      EXPECT_EQ(r.err.find(bad), std::string::npos) << "tesk " << cmd << ":\n" << r.err;
    return r;
  }

  // Every request of get, put, upload and sync is tried again after a
  // transient failure: a fault on the first request only must not fail them.
  void expectFirstFaultOvercome(const RunResult& r) {
    if (std::get<2>(GetParam()) == Scope::First) {
      EXPECT_EQ(r.status, 0) << "a single fault failed the run\n" << r.err;
    }
  }

  // A stalled request is carried out once its delay is over, after the
  // client gave up on it: what it stores or removes shows only then.
  void settle() {
    if (!std::get<1>(GetParam()).idleTimeout) return;
    testsupport::waitUntil([&] { return emu_->delayedRequests() == 0; }, "the stalled requests");
  }

  // After a failed download a file may hold an exact prefix (get -c goes on
  // from there), never other bytes; after success all of it.
  void expectDownloaded(const std::string& path, const std::string& want, bool ok) {
    if (!testsupport::fileExists(path)) {
      EXPECT_FALSE(ok) << path << " missing after success";
      return;
    }
    std::string got = testsupport::readFile(path);
    if (ok) {
      EXPECT_EQ(md5(got), md5(want)) << path << ": " << got.size() << " bytes of " << want.size();
    } else {
      EXPECT_LE(got.size(), want.size()) << path;
      EXPECT_EQ(md5(got), md5(want.substr(0, got.size()))) << path << " is not a prefix of the object";
    }
  }
  // An upload stores the whole file or nothing; after success, the whole file.
  void expectUploaded(const std::string& path, const std::string& want, bool ok) {
    std::string p = object(path);
    bool there = testsupport::fileExists(p);
    EXPECT_TRUE(there || !ok) << path << " missing after success";
    if (there) {
      EXPECT_EQ(md5(testsupport::readFile(p)), md5(want)) << path << " stored wrong";
    }
  }

  void checkGetFile() {
    remoteTree();
    inject();
    std::string out = local("a.bin");
    auto r = run({"get", "/src/a.bin", out});
    expectFirstFaultOvercome(r);
    expectDownloaded(out, tree()[0].data, r.status == 0);
    if (r.status == 0) return;
    // What a failed run left is continued to the exact object.
    clearFaults();
    r = run({"get", "-c", "/src/a.bin", out});
    ASSERT_EQ(r.status, 0) << r.err;
    expectDownloaded(out, tree()[0].data, true);
  }

  // 100 MiB: ten chunks fetched by parallel range workers.
  void checkGetBigFile() {
    fs::create_directories(emu_->root() + "/" + kUser.bucket);
    makeBig(object("big.bin"));
    std::string want = testsupport::readFile(object("big.bin"));
    inject();
    std::string out = local("big.bin");
    auto r = run({"get", "-w", "4", "/big.bin", out});
    expectFirstFaultOvercome(r);
    expectDownloaded(out, want, r.status == 0);
    if (r.status == 0) return;
    clearFaults();
    r = run({"get", "-c", "-w", "4", "/big.bin", out});
    ASSERT_EQ(r.status, 0) << r.err;
    expectDownloaded(out, want, true);
  }

  void checkGetDir() {
    remoteTree();
    inject();
    auto r = run({"get", "/src", local_.path() + "/"});
    expectFirstFaultOvercome(r);
    for (const auto& e : tree()) expectDownloaded(local("src/" + e.path), e.data, r.status == 0);
    if (r.status == 0) return;
    clearFaults();
    r = run({"get", "-c", "/src", local_.path() + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& e : tree()) expectDownloaded(local("src/" + e.path), e.data, true);
  }

  // An object deleted on the service after the listing (its answers end in
  // 404) while a local copy of it exists: whatever came before, the copy
  // survives byte for byte and the rest of the tree completes.
  void checkGetDirVanishing() {
    remoteTree();
    const std::string copy = local("src/sub/b.bin");
    const std::string mine = pattern(5000, 9);
    fs::create_directories(local("src/sub"));
    testsupport::writeFile(copy, mine);
    // Older than the object: without the 404 it would be fetched again.
    fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::hours(48));
    const auto& [k, a, s] = GetParam();
    const std::string rule = a.rule;
    // A delayed answer is still served whole: a delay goes to the listing
    // that announced the object, the other faults to the object's answers.
    const std::string glob = rule.rfind("delay=", 0) == 0 ? "/testbucket/src/sub" : kinds()[k].globs[0];
    emu_->addFault("GET:" + glob + ":" + rule + (s == Scope::First ? ":1" : ":0"));
    const std::string vanish = "GET:/testbucket/src/sub/b.bin:404:0";
    emu_->addFault(vanish);
    auto r = run({"get", "/src", local_.path() + "/"});
    expectFirstFaultOvercome(r);
    EXPECT_EQ(md5(testsupport::readFile(copy)), md5(mine)) << "the copy of a vanished object was changed";
    for (const auto& e : tree()) {
      if (e.path != "sub/b.bin") expectDownloaded(local("src/" + e.path), e.data, r.status == 0);
    }
    if (r.status == 0) return;
    clearFaults();
    emu_->addFault(vanish);
    r = run({"get", "-c", "/src", local_.path() + "/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5(testsupport::readFile(copy)), md5(mine)) << "the copy of a vanished object was changed";
    for (const auto& e : tree()) {
      if (e.path != "sub/b.bin") expectDownloaded(local("src/" + e.path), e.data, true);
    }
  }

  void checkPut() {
    localTree();
    inject();
    auto r = run({"put", local("a.bin"), "/dst/"});
    settle();
    expectFirstFaultOvercome(r);
    expectUploaded("dst/a.bin", tree()[0].data, r.status == 0);
  }

  // Into a directory the service holds, named without a slash: only the
  // HEAD before the upload tells that the file goes inside it.
  void checkPutIntoDir() {
    localTree();
    fs::create_directories(object("dst"));
    inject();
    auto r = run({"put", local("a.bin"), "/dst"});
    settle();
    expectFirstFaultOvercome(r);
    expectUploaded("dst/a.bin", tree()[0].data, r.status == 0);
  }

  void checkPutMultipart() {
    makeBig(local("big.bin"));
    inject();
    auto r = run({"-q", "put", local("big.bin"), "/big.bin"});
    settle();
    expectFirstFaultOvercome(r);
    expectUploaded("big.bin", testsupport::readFile(local("big.bin")), r.status == 0);
  }

  void checkUpload() {
    localTree();
    inject();
    auto r = run({"upload", local("a.bin"), local("sub"), "--remote", "/dst"});
    settle();
    expectFirstFaultOvercome(r);
    bool ok = r.status == 0;
    expectUploaded("dst/a.bin", tree()[0].data, ok);
    expectUploaded("dst/sub/b.bin", tree()[1].data, ok);
    expectUploaded("dst/sub/c.txt", tree()[2].data, ok);
  }

  void checkLs() {
    remoteTree();
    inject();
    auto r = run({"ls", "/src"});
    if (r.status != 0) return;
    EXPECT_NE(r.out.find("a.bin"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sub"), std::string::npos) << r.out;
  }

  void checkTree() {
    remoteTree();
    inject();
    auto r = run({"tree", "/src"});
    if (r.status != 0) return;
    for (const char* n : {"a.bin", "sub", "b.bin", "c.txt"}) EXPECT_NE(r.out.find(n), std::string::npos) << r.out;
  }

  void checkRm() {
    remoteTree();
    inject();
    auto r = run({"rm", "-a", "/src"});
    if (r.status == 0) {
      EXPECT_FALSE(fs::exists(object("src"))) << "rm succeeded but /src is still there";
    }
  }

  // Every file record names an object the service holds with the bytes of
  // the local file, every directory record a directory it holds. A run that
  // ended before removing a file that vanished locally leaves its record:
  // that names the bytes last sent from there (`sent`, by local path below
  // the tree), and the parent's record still lists it, so that a later
  // --delete run removes it.
  void expectRecordsHeld(const std::map<std::string, std::string>& sent = {}) {
    std::string dbPath = tesk_->dir() + "/.tesk.db";
    if (!fs::exists(dbPath)) return;
    leveldb::DB* raw = nullptr;
    leveldb::Options opts;
    auto st = leveldb::DB::Open(opts, dbPath, &raw);
    ASSERT_TRUE(st.ok()) << st.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    std::map<std::pair<std::string, std::string>, nlohmann::json> records;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto key = nlohmann::json::parse(it->key().ToString());
      records[{key.at("src_path"), key.at("dst_path")}] = nlohmann::json::parse(it->value().ToString());
    }
    for (const auto& [key, value] : records) {
      const auto& [src, dst] = key;
      std::string held = emu_->root() + "/" + dst;
      if (value.at("isdir") == "true") {
        EXPECT_TRUE(fs::is_directory(held)) << "record of directory " << dst << " that the service lacks";
        continue;
      }
      ASSERT_TRUE(fs::is_regular_file(held)) << "record of " << dst << " that the service lacks";
      const std::string stored = md5(testsupport::readFile(held));
      if (fs::exists(src)) {
        EXPECT_EQ(stored, md5(testsupport::readFile(src))) << "record of " << dst << " whose stored bytes differ";
        continue;
      }
      const std::string rel = src.substr(std::min(src.size(), local_.path().size() + 1));
      auto was = sent.find(rel);
      if (was == sent.end()) {
        ADD_FAILURE() << "record of " << dst << " whose local file " << src << " was never there";
        continue;
      }
      EXPECT_EQ(stored, md5(was->second)) << "record of vanished " << dst << " whose stored bytes differ from those sent";
      auto parent = records.find({fs::path(src).parent_path().string(), fs::path(dst).parent_path().string()});
      bool listed = false;
      if (parent != records.end() && parent->second.contains("items") && parent->second.at("items").is_array()) {
        for (const auto& m : parent->second.at("items")) listed = listed || m.value("name", "") == fs::path(src).filename();
      }
      EXPECT_TRUE(listed) << "record of vanished " << dst << " that its directory's record no longer lists";
    }
  }

  void checkSync() {
    localTree();
    // --strong asks the service about each file: a first run stores them.
    const bool strong = kind().method == std::string("HEAD");
    if (strong) {
      ASSERT_EQ(run({"sync", local_.path(), "/dst"}).status, 0);
    }
    inject();
    auto r = strong ? run({"sync", "--strong", local_.path(), "/dst"}) : run({"sync", local_.path(), "/dst"});
    settle();
    expectFirstFaultOvercome(r);
    bool ok = r.status == 0;
    for (const auto& e : tree()) expectUploaded("dst/" + e.path, e.data, ok);
    expectRecordsHeld();
    // The next run without faults completes whatever the records left out.
    clearFaults();
    r = run({"sync", local_.path(), "/dst"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& e : tree()) expectUploaded("dst/" + e.path, e.data, true);
    expectRecordsHeld();
  }

  // What the service holds below dst is exactly the local tree: nothing
  // missing, no orphan.
  void expectServiceHoldsLocalTree() {
    auto paths = [](const std::string& top) {
      std::set<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(top)) {
        out.insert(e.path().string().substr(top.size() + 1) + (e.is_directory() ? "/" : ""));
      }
      return out;
    };
    EXPECT_EQ(paths(object("dst")), paths(local_.path()));
  }

  // Removals of what vanished locally since the last run: a file on each
  // side of a directory of two files. One worker takes the removals in name
  // order, so a failed listing of sub, which ends the run at once, always
  // leaves the removal of tail.bin untried.
  void checkSyncDelete() {
    localTree();
    const std::map<std::string, std::string> vanished{
        {"gone.bin", pattern(3000, 3)}, {"tail.bin", pattern(2000, 4)}, {"sub/b.bin", tree()[1].data}, {"sub/c.txt", ""}};
    for (const char* name : {"gone.bin", "tail.bin"}) testsupport::writeFile(local(name), vanished.at(name));
    ASSERT_EQ(run({"sync", local_.path(), "/dst"}).status, 0);
    std::vector<fs::file_time_type> times;
    for (const auto& e : tree()) times.push_back(fs::last_write_time(local(e.path)));
    fs::remove_all(local("sub"));
    fs::remove(local("gone.bin"));
    fs::remove(local("tail.bin"));
    inject();
    auto r = run({"sync", "--delete", "-w", "1", local_.path(), "/dst"});
    settle();
    if (r.status == 0) {
      EXPECT_FALSE(fs::exists(object("dst/sub"))) << "sync --delete succeeded but /dst/sub is still there";
      EXPECT_FALSE(fs::exists(object("dst/gone.bin"))) << "sync --delete succeeded but /dst/gone.bin is still there";
      EXPECT_FALSE(fs::exists(object("dst/tail.bin"))) << "sync --delete succeeded but /dst/tail.bin is still there";
    }
    expectUploaded("dst/a.bin", tree()[0].data, true);
    expectRecordsHeld(vanished);
    // A removal that failed or never came is tried again by the next run.
    clearFaults();
    r = run({"sync", "--delete", "-w", "1", local_.path(), "/dst"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectServiceHoldsLocalTree();
    expectRecordsHeld();
    // The directory restored as it was (times kept, as a backup restores it)
    // is sent again.
    fs::create_directories(local("sub"));
    for (size_t i = 0; i < tree().size(); ++i) {
      testsupport::writeFile(local(tree()[i].path), tree()[i].data);
      fs::last_write_time(local(tree()[i].path), times[i]);
    }
    r = run({"sync", local_.path(), "/dst"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& e : tree()) expectUploaded("dst/" + e.path, e.data, true);
  }

  TempDir local_;
  bool hung_ = false;
  bool endless_ = false;  // the faults make the run retry until interrupted
};

TEST_P(FaultMatrix, EndsCorrectOrWithAClearError) {
  const auto& [k, action, scope] = GetParam();
  if (kind().command == Command::GetDir && kind().method == std::string("GET") && kind().globs.size() == 1 &&
      action.idleTimeout && scope == Scope::Every) {
    // Each file of a directory is tried ten times, each try three times per
    // chunk: thirty idle timeouts and the pauses, about a minute here.
    GTEST_SKIP() << "a directory download from a stalled service takes 30 idle timeouts per file";
  }
  switch (kind().command) {
    case Command::GetFile: return checkGetFile();
    case Command::GetBigFile: return checkGetBigFile();
    case Command::GetDir: return checkGetDir();
    case Command::GetDirVanishing: return checkGetDirVanishing();
    case Command::Put: return checkPut();
    case Command::PutIntoDir: return checkPutIntoDir();
    case Command::PutMultipart: return checkPutMultipart();
    case Command::Upload: return checkUpload();
    case Command::Ls: return checkLs();
    case Command::Tree: return checkTree();
    case Command::Rm: return checkRm();
    case Command::Sync: return checkSync();
    case Command::SyncDelete: return checkSyncDelete();
  }
}

INSTANTIATE_TEST_SUITE_P(All, FaultMatrix,
                         ::testing::Combine(::testing::Range<size_t>(0, kinds().size()), ::testing::ValuesIn(kActions),
                                            ::testing::Values(Scope::First, Scope::Every)),
                         caseName);

}  // namespace
