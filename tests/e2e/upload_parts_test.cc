// Large uploads as parallel parts, their continuation after the program was
// killed, whole-file PUTs tried again after transient failures, and the
// digests of --checksum, all as the emulator's log shows them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <leveldb/db.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/fixture.h"
#include "support/deadline.h"

namespace {

using testsupport::TempDir;

using e2e::kUser;
using e2e::kMiB;
// Drives tesk put and upload against the emulator and reads from its request log how the bytes
// travelled: as one PUT, or as initiate, upload and complete stages. The fixture marks the log, a
// test adds faults and runs or kills tesk, and putsOf() and count() reduce the log to the PUTs of
// one object. The stored object is then compared with the source by MD5. The mark has to come
// before the run and faults are cleared before the next one, or requests and failures of one step
// would count in another.
constexpr int64_t kPart = 10 * kMiB;

using e2e::logHeader;
using e2e::md5Hex;


// A large file made cheaply: sparse, with a mark every 64 KiB so that a
// part out of place shows. Returns its bytes.
std::string makeMarked(const std::string& path, int64_t size, int seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  // ftruncate sets the full length without writing data; everything between the marks reads as
  // zero bytes.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  for (int64_t off = 0; off < size; off += 64 * 1024) {
    const std::string mark = std::to_string(seed) + ":" + std::to_string(off);
    // The last mark is cut at the end of the file so that it can't grow: with 10 parts and 5
    // bytes, the mark at 104857600 is "3:104857600" and only "3:104" is written.
    EXPECT_EQ(::pwrite(fd, mark.data(), std::min<size_t>(mark.size(), size_t(size - off)), off),
              ssize_t(std::min<size_t>(mark.size(), size_t(size - off))));
  }
  ::close(fd);
  return testsupport::readFile(path);
}

// The PUT requests of one object: their stage ("" for a whole-file PUT).
struct Put {
  std::string stage;
  // Stays -1 for requests without a part number, such as initiate, complete and whole-file PUTs;
  // part numbers start at 0.
  int part = -1;
  int status = 0;
  int64_t bytes = 0;
  int64_t conn = 0;
};
std::vector<Put> putsOf(const std::vector<nlohmann::json>& log, const std::string& target) {
  std::vector<Put> out;
  for (const auto& e : log) {
    if (e.value("method", "") != "PUT" || e.value("target", "") != target) continue;
    Put p;
    p.stage = logHeader(e, "X-Nimbra-Multi-Stage");
    const std::string id = logHeader(e, "X-Nimbra-Part-Id");
    if (!id.empty()) p.part = std::stoi(id);
    p.status = e.value("status", 0);
    p.bytes = e.value("req_bytes", int64_t(0));
    p.conn = e.value("conn", int64_t(0));
    out.push_back(p);
  }
  return out;
}

int count(const std::vector<Put>& puts, const std::string& stage) {
  int n = 0;
  for (const auto& p : puts) n += p.stage == stage;
  return n;
}

class UploadParts : public e2e::Fixture {
 protected:
  // The pauses between whole-file attempts are short here.
  e2e::Options options() const override { return {.faults = true}; }
  void SetUp() override {
    e2e::Fixture::SetUp();
    // Hides the requests made while the base fixture was set up.
    emu_->mark();
  }
  // Where the emulator keeps the object on disk, so tests can look at stored bytes without going
  // through tesk.
  std::string object(const std::string& path) const { return emu_->root() + "/" + kUser.bucket + path; }
  std::string content(const std::string& path) const { return testsupport::readFile(object(path)); }
  std::string local(const std::string& name, const std::string& data) {
    testsupport::writeFile(src_.file(name), data);
    return src_.file(name);
  }

  // Starts tesk in the background; the caller kills it.
  pid_t spawn(std::vector<std::string> args) {
    // The program's path becomes argv[0] and is also what execv runs.
    args.insert(args.begin(), e2e::teskPath());
    const auto env = tesk_->env();
    pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [k, v] : env) {
        // An entry without a value means the variable must be absent in the child, which differs
        // from being set to "".
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
      }
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0), ::dup2(null, 1), ::dup2(null, 2);
      std::vector<char*> argv;
      // These pointers lead into args, which must not change between here and execv; the null
      // pointer after them ends the list.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Runs tesk with args, holding every request of the upload and letting
  // them go a few at a time until the log since the mark shows at least n
  // acknowledged parts of target, then kills it: the completion is held
  // too, so the killed run never ends the upload itself.
  void killAfterParts(std::vector<std::string> args, const std::string& target, int n) {
    emu_->addFault("PUT:" + target + ":hold:0");
    const pid_t pid = spawn(std::move(args));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
      int acked = 0;
      for (const auto& p : putsOf(emu_->logSinceMark(), target)) acked += p.stage == "upload" && p.status == 204;
      if (acked >= n || std::chrono::steady_clock::now() > deadline) break;
      if (emu_->heldRequests() > 0) emu_->release();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << "tesk ended before it was killed";
    // Requests the killed run had in flight are still logged as they end:
    // let the held ones go, wait for them to be done, then for the log to rest.
    emu_->clearFaults();
    emu_->release();
    testsupport::waitUntil([&] { return emu_->delayedRequests() == 0; }, "the held parts");
    size_t seen = emu_->log().size();
    for (int quiet = 0; quiet < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const size_t now = emu_->log().size();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
  }

  TempDir src_;
};

// The parameter is true for a run with -q and false for the normal output; both must send the same
// kinds of requests.
class LargeFiles : public UploadParts, public ::testing::WithParamInterface<bool> {};

TEST_P(LargeFiles, GoAsPartsInAnyOrder) {
  const std::string f = src_.file("big.bin");
  const std::string data = makeMarked(f, 10 * kPart + 5, 3);
  {
    const bool quiet = GetParam();
    const std::string path = quiet ? "/quiet.bin" : "/verbose.bin";
    const std::string target = "/" + kUser.bucket + path;
    emu_->mark();
    // One part is held back: the parts after it are acknowledged first.
    emu_->addFault("PUT:" + target + ":delay=0:1");
    emu_->addFault("PUT:" + target + ":delay=1500:1");
    std::vector<std::string> args = {"put", "-w", "4", f, path};
    if (quiet) args.insert(args.begin(), "-q");
    auto r = tesk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5Hex(content(path)), md5Hex(data));

    auto log = emu_->logSinceMark();
    auto puts = putsOf(log, target);
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(puts.front().stage, "initiate");
    EXPECT_EQ(puts.back().stage, "complete");
    EXPECT_EQ(count(puts, ""), 0);  // no whole-file PUT
    std::set<int> ids;
    std::set<int64_t> conns;
    bool outOfOrder = false;
    int last = -1;
    for (const auto& p : puts) {
      if (p.stage != "upload") continue;
      EXPECT_TRUE(ids.insert(p.part).second) << "part " << p.part << " sent twice";
      EXPECT_EQ(p.bytes, p.part == 10 ? 5 : kPart) << p.part;
      outOfOrder = outOfOrder || p.part < last;
      last = p.part;
      conns.insert(p.conn);
    }
    EXPECT_EQ(ids.size(), 11u);
    EXPECT_TRUE(outOfOrder) << "the parts were logged in order";
    EXPECT_GE(conns.size(), 2u) << "every part went over one connection";
    EXPECT_LE(conns.size(), 5u) << "more connections than -w";
    for (const auto& e : log) {
      if (logHeader(e, "X-Nimbra-Multi-Stage") == "initiate") {
        EXPECT_EQ(logHeader(e, "X-Nimbra-Multi-Disorder"), "true");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, LargeFiles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Quiet" : "Verbose"; });

TEST_F(UploadParts, VerboseBarCountsAcknowledgedParts) {
  const std::string f = src_.file("big.bin");
  // Exactly ten parts, so every state of the bar should be a multiple of 10 MiB.
  makeMarked(f, 10 * kPart, 4);
  auto r = e2e::runOnPty({e2e::teskPath(), "put", f, "/bar.bin"}, tesk_->env(), false, {}, true);
  EXPECT_EQ(r.status, 0) << r.tty;
  EXPECT_NE(r.tty.find("100.0 MiB/100.0 MiB"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("100%"), std::string::npos) << r.tty;
  // The bar moves by whole parts, as the service acknowledges them.
  const std::regex shown("([0-9.]+) (B|KiB|MiB)/100.0 MiB");
  int draws = 0;
  for (std::sregex_iterator it(r.tty.begin(), r.tty.end(), shown), end; it != end; ++it, ++draws) {
    // Zero is accepted in any unit; another amount in B or KiB becomes -1, whose remainder isn't
    // 0, and fails. "30.0 MiB" leaves 0 and passes.
    const double mib = (*it)[2] == "MiB" ? std::stod((*it)[1]) : (*it)[1] == "0" ? 0 : -1;
    EXPECT_EQ(std::fmod(mib, 10.0), 0.0) << it->str();
  }
  // Without this, a bar that was never drawn would pass, as the loop would have nothing to check.
  EXPECT_GE(draws, 2);
}

TEST_F(UploadParts, AKilledUploadContinuesWithTheMissingParts) {
  constexpr int kParts = 10;
  const std::string f = src_.file("big.bin");
  const std::string data = makeMarked(f, kParts * kPart, 5);
  const std::string target = "/" + kUser.bucket + "/big.bin";
  // The kill falls in the middle: after 60 %.
  killAfterParts({"put", "-w", "3", f, "/big.bin"}, target, 6);
  emu_->clearFaults();
  EXPECT_FALSE(testsupport::fileExists(object("/big.bin")));

  struct stat st{};
  ASSERT_EQ(::stat((tesk_->dir() + "/.tesk.resume.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  emu_->mark();
  auto r = tesk({"put", "-w", "3", f, "/big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(content("/big.bin")), md5Hex(data));
  auto log = emu_->logSinceMark();
  auto puts = putsOf(log, target);
  EXPECT_EQ(count(puts, "initiate"), 0) << "the rerun started over";
  int64_t sent = 0;
  for (const auto& p : puts) sent += p.bytes;
  EXPECT_LE(sent, int64_t(data.size()) * 45 / 100) << "the rerun sent parts the service held";
  bool asked = false;
  for (const auto& e : log) asked = asked || logHeader(e, "X-Nimbra-Multi-Info") == "true";
  EXPECT_TRUE(asked);

  // Completed: the record is gone.
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), tesk_->dir() + "/.tesk.resume.db", &raw).ok());
  std::unique_ptr<leveldb::DB> db(raw);
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    EXPECT_EQ(it->key().ToString().find("big.bin"), std::string::npos) << it->key().ToString();
  }
}

// A first run whose upload was begun but got no part through leaves a
// record with nothing held: the rerun sends every part and completes.
TEST_F(UploadParts, ARunThatGotNoPartThroughIsContinuedWhole) {
  constexpr int kParts = 10;
  const std::string f = src_.file("big.bin");
  const std::string data = makeMarked(f, kParts * kPart, 8);
  const std::string target = "/" + kUser.bucket + "/none.bin";
  emu_->addFault("PUT:" + target + ":delay=0:1");  // the initiate
  emu_->addFault("PUT:" + target + ":503:0");
  auto r = tesk({"put", "-w", "3", f, "/none.bin"});
  ASSERT_EQ(r.status, 255) << r.err;
  auto first = putsOf(emu_->logSinceMark(), target);
  ASSERT_EQ(count(first, "initiate"), 1);
  for (const auto& p : first) {
    if (p.stage == "upload") {
      EXPECT_NE(p.status, 204) << "part " << p.part << " got through";
    }
  }
  emu_->clearFaults();

  emu_->mark();
  r = tesk({"put", "-w", "3", f, "/none.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(content("/none.bin")), md5Hex(data));
  auto puts = putsOf(emu_->logSinceMark(), target);
  EXPECT_EQ(count(puts, "initiate"), 0) << "the rerun started over";
  EXPECT_EQ(count(puts, "upload"), kParts);
}

TEST_F(UploadParts, AChangedFileStartsOver) {
  constexpr int kParts = 10;
  const std::string f = src_.file("big.bin");
  std::string data = makeMarked(f, kParts * kPart, 6);
  const std::string target = "/" + kUser.bucket + "/big.bin";
  killAfterParts({"put", "-w", "2", f, "/big.bin"}, target, 4);
  emu_->clearFaults();
  // Same size, other bytes and time.
  data[0] ^= 1;
  data[data.size() - 1] ^= 1;
  testsupport::writeFile(f, data);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

  emu_->mark();
  auto r = tesk({"put", "-w", "2", f, "/big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(content("/big.bin")), md5Hex(data));
  auto puts = putsOf(emu_->logSinceMark(), target);
  EXPECT_EQ(count(puts, "initiate"), 1);
  EXPECT_EQ(count(puts, "upload"), kParts);
}

// The same size and time, other bytes: the parts the service holds are
// checked against the file and those that differ are sent again, so the
// object stored is the file as it is now.
TEST_F(UploadParts, AFileChangedInPlaceWithItsTimeKeptSendsTheChangedParts) {
  constexpr int kParts = 10;
  const std::string f = src_.file("big.bin");
  std::string data = makeMarked(f, kParts * kPart, 7);
  const std::string target = "/" + kUser.bucket + "/big.bin";
  killAfterParts({"put", "-w", "2", f, "/big.bin"}, target, 4);
  emu_->clearFaults();
  std::set<int> held;
  for (const auto& p : putsOf(emu_->logSinceMark(), target))
    if (p.stage == "upload" && p.status == 204) held.insert(p.part);
  ASSERT_GE(held.size(), 4u);
  struct stat before{};
  ASSERT_EQ(::stat(f.c_str(), &before), 0);
  data[1] ^= 1;                  // in part 0, which the service holds
  data[kPart * 9 + 1] ^= 1;      // in part 9, which it lacks
  testsupport::writeFile(f, data);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

  emu_->mark();
  auto r = tesk({"put", "-w", "2", f, "/big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(content("/big.bin")), md5Hex(data));
  auto puts = putsOf(emu_->logSinceMark(), target);
  EXPECT_EQ(count(puts, "initiate"), 0) << "the rerun started over";
  std::set<int> sent;
  for (const auto& p : puts)
    if (p.stage == "upload") sent.insert(p.part);
  ASSERT_EQ(held.count(0), 1u);
  EXPECT_EQ(sent.count(0), 1u) << "the changed held part was kept";
  for (int id : held) {
    if (id != 0) {
      EXPECT_EQ(sent.count(id), 0u) << "the unchanged held part " << id << " was sent again";
    }
  }
  EXPECT_EQ(sent.size(), size_t(kParts) - held.size() + 1);
}

// A resume store that someone else made, or may change, is not used: its
// files could be links that the store would write through.
TEST_F(UploadParts, AResumeStoreOthersCanChangeIsNotUsed) {
  const std::string f = src_.file("big.bin");
  const std::string data = makeMarked(f, 10 * kPart + 1, 8);
  const std::string store = tesk_->dir() + "/.tesk.resume.db";
  const std::string victim = src_.file("victim");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;  // 0: the user's own
    std::string problem;
  } cases[] = {
      {"writable by others", 0777, 0, "writable by others"},
      {"writable by its group", 0770, 0, "writable by its group"},
      {"owned by another user", 0700, 65534, "owned by uid 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) continue;  // only root can give a directory away
    std::filesystem::remove_all(store);
    testsupport::writeFile(victim, "the victim's bytes");
    ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(store.c_str(), c.mode), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (store + "/MANIFEST-000001").c_str()), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(store.c_str(), c.owner, c.owner), 0);
    }
    auto r = tesk({"put", "-w", "2", f, "/big.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "resume records unavailable (" + store + ": " + c.problem +
                         "): an interrupted upload will start over\n");
    EXPECT_EQ(testsupport::readFile(victim), "the victim's bytes");
    EXPECT_EQ(md5Hex(content("/big.bin")), md5Hex(data));
  }
}

TEST_F(UploadParts, WholeFilePutsAreTriedAgainAfterTransientFailures) {
  const std::string data = testsupport::pattern(300000, 7);
  const std::string f = local("f.bin", data);
  // Four attempts are the limit: three failures still end in success on the fourth, while four use
  // them all up. Answers such as 403 and 404 end the upload at the first attempt.
  struct Case {
    const char* name;
    std::string fault;  // ACTION:COUNT on the file's PUTs
    int attempts;
    bool ok;
  } cases[] = {
      {"503 once", "503:1", 2, true},
      {"500 three times", "500:3", 4, true},
      {"429 twice", "429:2", 3, true},
      {"reset once", "reset:1", 2, true},
      {"503 four times", "503:4", 4, false},
      {"403 is final", "403:1", 1, false},
      {"404 is final", "404:1", 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path per case, so an object stored by an earlier case can't be taken for this one's.
    const std::string path = "/r" + std::to_string(n++);
    emu_->mark();
    emu_->addFault("PUT:/" + kUser.bucket + path + ":" + c.fault);
    auto r = tesk({"put", f, path});
    EXPECT_EQ(r.status, c.ok ? 0 : 255) << r.err;
    auto puts = putsOf(emu_->logSinceMark(), "/" + kUser.bucket + path);
    EXPECT_EQ(int(puts.size()), c.attempts);
    // An empty stage shows that a file of 300000 bytes goes as a single PUT, also when it is
    // repeated.
    for (const auto& p : puts) EXPECT_EQ(p.stage, "");
    if (c.ok) {
      EXPECT_EQ(md5Hex(content(path)), md5Hex(data));
    } else {
      // A failed upload leaves no object behind, not even a partial one.
      EXPECT_FALSE(testsupport::fileExists(object(path)));
      EXPECT_NE(r.err.find("put " + path + " error: status="), std::string::npos) << r.err;
    }
    emu_->clearFaults();
  }
}

TEST_F(UploadParts, AWebStreamIsNotTriedAgain) {
  TempDir www;
  testsupport::writeFile(www.file("page.txt"), "from the web");
  // The fixture's emulator serves no web files, so another takes its place. It has its own address
  // and knows nothing of the first login, hence the new endpoint and login below.
  emu_ = std::make_unique<testsupport::Emulator>(std::vector<std::string>{"--www", www.path()}, std::vector{kUser});
  tesk_->setEndpoint(emu_->url());
  ASSERT_EQ(tesk({"login", kUser.bucket, kUser.op, kUser.password}).status, 0);
  emu_->mark();
  // One 503 that a local file would survive by a second attempt; here it has to be final.
  emu_->addFault("PUT:/" + kUser.bucket + "/w.txt:503:1");
  auto r = tesk({"put", emu_->url() + "/_www/page.txt", "/w.txt"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(putsOf(emu_->logSinceMark(), "/" + kUser.bucket + "/w.txt").size(), 1u);
}

TEST_F(UploadParts, ChecksumSendsTheDigests) {
  const std::string small = testsupport::pattern(200000, 8);
  const std::string fs = local("s.bin", small), fb = src_.file("b.bin");
  const std::string big = makeMarked(fb, 10 * kPart + 1, 9);
  for (const char* cmd : {"put", "upload"}) {
    SCOPED_TRACE(cmd);
    emu_->mark();
    const std::string dir = std::string("/") + cmd;
    auto r = std::string(cmd) == "put" ? tesk({"put", "--checksum", fs, dir + "/"})
                                       : tesk({"upload", "--checksum", "--remote", dir, fs});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string plainMd5;
    for (const auto& e : emu_->logSinceMark()) {
      if (e.value("method", "") == "PUT" && e.value("target", "") == "/" + kUser.bucket + dir + "/s.bin")
        plainMd5 = logHeader(e, "Content-MD5");
    }
    EXPECT_EQ(plainMd5, md5Hex(small));
  }
  // A multipart upload sends the digest at completion.
  emu_->mark();
  auto r = tesk({"upload", "--checksum", "--remote", "/upload", fb});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string completeMd5 = "none";
  for (const auto& e : emu_->logSinceMark()) {
    if (logHeader(e, "X-Nimbra-Multi-Stage") == "complete") completeMd5 = logHeader(e, "X-Nimbra-Multi-Md5");
  }
  EXPECT_EQ(completeMd5, md5Hex(big));
  EXPECT_EQ(md5Hex(content("/upload/b.bin")), md5Hex(big));
  // A body changed on the way: refused with the digest and sent again, so
  // that the exact bytes are stored; stored as it arrived without.
  emu_->addFault("PUT:/" + kUser.bucket + "/bad1:corrupt:2");
  ::setenv("TESK_RETRY_UNIT_MS", "1", 1);
  emu_->mark();
  r = tesk({"put", "--checksum", fs, "/bad1"});
  ::unsetenv("TESK_RETRY_UNIT_MS");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(content("/bad1")), md5Hex(small));
  int sent = 0;
  for (const auto& e : emu_->logSinceMark()) sent += e.value("method", "") == "PUT";
  EXPECT_EQ(sent, 3);
  emu_->addFault("PUT:/" + kUser.bucket + "/bad2:corrupt");
  r = tesk({"put", fs, "/bad2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(md5Hex(content("/bad2")), md5Hex(small));

  // Without the option no digest is sent.
  emu_->mark();
  ASSERT_EQ(tesk({"put", fs, "/plain.bin"}).status, 0);
  for (const auto& e : emu_->logSinceMark()) EXPECT_EQ(logHeader(e, "Content-MD5"), "");
}

}  // namespace
