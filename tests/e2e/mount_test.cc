// tesk mount with a real FUSE mount against the emulator: programs read,
// list and write through the mount point and the service's storage shows
// what they did. Where /dev/fuse cannot be used the tests are skipped with
// the reason. Every wait has its own deadline, and every mount is released
// at the end of its test, lazily when it must be.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/fixture.h"
#include "unit/nimbra/raw_server.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kMountWait{20};

// Why a FUSE mount cannot be made here, or "" when it can.
std::string fuseUnusable() {
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  ::close(fd);
  if (testsupport::run({"/bin/sh", "-c", "command -v fusermount3"}).status != 0) return "fusermount3 is not installed";
  return "";
}

// True when a FUSE file system of tesk is mounted at dir.
bool mountedAt(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == dir && line.find(" - fuse.tesk ") != std::string::npos) return true;
  }
  return false;
}

// A child process, killed and reaped when the test is done with it.
class Child {
 public:
  Child() = default;
  // argv run with env (NAME=value entries); both outputs into logPath.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(log);
  }
  // A forked copy of this process that runs body (async-signal-safe calls
  // only) and then waits to be killed.
  template <class F>
  static Child forked(F body) {
    Child c;
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      body();
      for (;;) ::pause();
    }
    return c;
  }
  Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(status_, o.status_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool running() {
    poll();
    return pid_ > 0 && status_ < 0;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  // The exit status (128 + signal for a killed one), waiting up to limit;
  // -1 when it is still running then.
  int waitFor(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (running() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status_;
  }

 private:
  void poll() {
    if (pid_ <= 0 || status_ >= 0) return;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  pid_t pid_ = -1;
  int status_ = -1;
};

// Waits up to limit for cond.
template <class F>
bool within(std::chrono::milliseconds limit, F cond) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class MountTest : public Fixture {
 protected:
  Options options() const override {
    Options o;
    o.faults = true;  // retries pause a millisecond, not a second
    return o;
  }

  void SetUp() override {
    const std::string why = fuseUnusable();
    if (!why.empty()) GTEST_SKIP() << "no FUSE mount possible: " << why;
    Fixture::SetUp();
    mnt_ = work_.file("mnt");
    ::mkdir(mnt_.c_str(), 0755);
  }

  void TearDown() override { release(); }

  // Starts tesk mount [args] REMOTE MNT; true once the mount is there.
  bool startMount(const std::vector<std::string>& args = {}, const std::string& remote = "/") {
    std::vector<std::string> argv = {teskPath(), "mount"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(remote);
    argv.push_back(mnt_);
    mount_ = Child(argv, testsupport::buildEnv(tesk_->env()), logPath());
    const bool up = within(kMountWait, [&] { return mountedAt(mnt_) || !mount_.running(); });
    if (!up || !mountedAt(mnt_)) {
      ADD_FAILURE() << "no mount at " << mnt_ << "; the mount said:\n" << mountLog();
      return false;
    }
    return true;
  }

  // SIGTERM to the mount; its exit status (-1 when it did not end in time).
  int stopMount() {
    mount_.signal(SIGTERM);
    const int status = mount_.waitFor(kMountWait);
    EXPECT_TRUE(within(kMountWait, [&] { return !mountedAt(mnt_); })) << "still mounted after the stop";
    return status;
  }

  // Whatever happened, no mount and no process is left behind.
  void release() {
    if (mount_.running()) {
      mount_.signal(SIGTERM);
      mount_.waitFor(kMountWait);
    }
    if (mountedAt(mnt_)) testsupport::run({"/bin/sh", "-c", "fusermount3 -u -z \"$0\"", mnt_}, quick());
    mount_ = Child();
  }

  static testsupport::RunOptions quick() {
    testsupport::RunOptions o;
    o.timeout_seconds = 60;
    return o;
  }

  // A shell script run with $M the mount point and $W a scratch directory.
  testsupport::RunResult sh(const std::string& script, int timeoutSeconds = 60) {
    testsupport::RunOptions o = quick();
    o.timeout_seconds = timeoutSeconds;
    o.env["M"] = mnt_;
    o.env["W"] = work_.path();
    o.env["LC_ALL"] = "C";
    return testsupport::run({"/bin/sh", "-c", script}, o);
  }

  std::string logPath() const { return work_.file("mount.log"); }
  std::string mountLog() const { return testsupport::fileExists(logPath()) ? testsupport::readFile(logPath()) : ""; }
  std::string stagedDir() const { return tesk_->dir() + "/.tesk.mount/staged"; }
  int stagedRecords() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(stagedDir(), ec)) {
      if (e.path().extension() == ".path") ++n;
    }
    return n;
  }

  // Bytes body bytes the service sent for GETs since the mark.
  int64_t bytesServed() {
    int64_t n = 0;
    for (const auto& e : settledLog()) {
      if (e.value("method", "") == "GET") n += e.value("resp_bytes", int64_t(0));
    }
    return n;
  }

  // PUTs of the object at target the service did not take since the mark.
  int refusedPuts(const std::string& target) {
    int n = 0;
    for (const auto& e : settledLog()) {
      n += e.value("method", "") == "PUT" && e.value("target", "") == target && e.value("status", 0) / 100 != 2;
    }
    return n;
  }

  // A forked holder that keeps path open for writing after writing data;
  // returns once the bytes are written.
  Child holdOpen(const std::string& path, const std::string& data) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    Child c = Child::forked([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == ssize_t(data.size());
      const char r = ok ? 'y' : 'n';
      (void)!::write(ready[1], &r, 1);
    });
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char r = 0;
    const bool got = ::poll(&p, 1, int(std::chrono::milliseconds(kMountWait).count())) == 1 &&
                     ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
    EXPECT_TRUE(got && r == 'y') << "the holder could not write " << path;
    return c;
  }

  testsupport::TempDir work_;
  std::string mnt_;
  Child mount_;
};

TEST_F(MountTest, ReadsWholeFilesAndRangesExactly) {
  const std::string data = testsupport::pattern(3 * kMiB + 12345, 7);
  put("r/big.bin", data);
  put("r/small.txt", "hello");
  ASSERT_TRUE(startMount());

  auto whole = sh("cat \"$M/r/big.bin\"");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(whole.out == data) << "sequential read differs (" << whole.out.size() << " bytes)";
  EXPECT_EQ(sh("cat \"$M/r/small.txt\"").out, "hello");

  // Offsets at block edges, the end, and past the end.
  const int64_t size = int64_t(data.size());
  const struct {
    int64_t off, len;
  } cases[] = {{0, 1}, {4095, 2}, {262143, 2}, {1048576, 4096}, {2 * kMiB + 7, 300000}, {size - 10, 10}, {size - 1, 5},
               {size + 5, 10}};
  for (const auto& c : cases) {
    auto r = sh("dd if=\"$M/r/big.bin\" iflag=skip_bytes,count_bytes skip=" + std::to_string(c.off) +
                " count=" + std::to_string(c.len) + " status=none");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string want = c.off >= size ? "" : data.substr(size_t(c.off), size_t(c.len));
    EXPECT_TRUE(r.out == want) << "at " << c.off << " for " << c.len << ": " << r.out.size() << " bytes";
  }

  // A random read fetches about what it needs, not the file.
  put("r/other.bin", data);
  emu_->mark();
  auto one = sh("dd if=\"$M/r/other.bin\" iflag=skip_bytes,count_bytes skip=2000000 count=4096 status=none");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(one.out == data.substr(2000000, 4096));
  EXPECT_LE(bytesServed(), 1 * kMiB);
}

TEST_F(MountTest, ReadOfAnObjectChangedWhileOpenFailsInsteadOfMixing) {
  const std::string data = testsupport::pattern(3 * kMiB, 3);
  put("v.bin", data);
  ASSERT_TRUE(startMount());
  const std::string ready = work_.file("ready"), go = work_.file("go");
  Child reader({"/bin/sh", "-c",
                "exec 3<\"$1/v.bin\"; head -c 10 <&3 >/dev/null; : > \"$2\"; "
                "while [ ! -e \"$3\" ]; do sleep 0.02; done; "
                "dd bs=4096 skip=700 count=1 <&3 >/dev/null; echo \"rc=$?\"",
                "sh", mnt_, ready, go},
               testsupport::buildEnv({{"LC_ALL", "C"}}), work_.file("reader.log"));
  ASSERT_TRUE(within(kMountWait, [&] { return testsupport::fileExists(ready) || !reader.running(); }));
  // A new version of another size, as another client would store it.
  emu_->putObject(user().bucket, "v.bin", testsupport::pattern(3 * kMiB + 100, 4));
  testsupport::writeFile(go, "");
  EXPECT_EQ(reader.waitFor(kMountWait), 0);
  const std::string out = testsupport::readFile(work_.file("reader.log"));
  EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=1"), std::string::npos) << out;
}

TEST_F(MountTest, ListsTenThousandEntriesFromTheListingsAlone) {
  const std::string dir = stored("many");
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 10000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%05d", i);
    testsupport::writeFile(dir + name, std::string(size_t(i % 7), 'x'));
  }
  emu_->recount();
  ASSERT_TRUE(startMount({"--debug"}));
  emu_->mark();
  auto r = sh("ls -l \"$M/many\"");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int files = 0;
  bool sized = false;
  while (std::getline(lines, line)) {
    if (line.rfind("-rw", 0) == 0) ++files;
    if (line.size() > 7 && line.compare(line.size() - 7, 7, " f00041") == 0) {
      sized = line.find(" 6 ") != std::string::npos;  // 41 % 7 bytes
    }
  }
  EXPECT_EQ(files, 10000);
  EXPECT_TRUE(sized) << "no size 6 for f00041";
  int pages = 0, heads = 0;
  for (const auto& req : requests(settledLog())) {
    if (req.rfind("GET /testbucket/many", 0) == 0) ++pages;
    if (req.rfind("HEAD /testbucket/many/", 0) == 0) ++heads;
  }
  EXPECT_GE(pages, 10);
  EXPECT_LE(pages, 12);
  EXPECT_EQ(heads, 0) << "attributes were asked one by one";
  // Nor did the kernel ask for them: every page's entries came with their
  // attributes.
  std::istringstream calls(mountLog());
  int getattrs = 0;
  while (std::getline(calls, line)) {
    if (line.rfind("fuse: getattr /many/", 0) == 0) ++getattrs;
  }
  EXPECT_EQ(getattrs, 0) << "the kernel asked for entries' attributes one by one";

  // Within the cache time a second listing asks nothing.
  emu_->mark();
  ASSERT_EQ(sh("ls -l \"$M/many\" >/dev/null").status, 0);
  EXPECT_TRUE(requests(settledLog()).empty());
}

// A directory of several pages read with readdir(3) while the service holds
// each page in turn: one listing request of it is in flight at a time, and
// the entries of each page reach the program before the next one arrives.
TEST_F(MountTest, ListingStreamsOnePageAtATime) {
  constexpr int kPage = 1000, kPages = 4, kEntries = kPage * (kPages - 1) + 500;
  const std::string dir = stored("paged");
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/p%05d", i);
    testsupport::writeFile(dir + name, "");
  }
  emu_->recount();
  ASSERT_TRUE(startMount());
  emu_->mark();
  emu_->addFault("GET:/testbucket/paged:hold:0");
  auto listings = [&] {
    int n = 0;
    for (const auto& req : requests(emu_->logSinceMark())) n += req.rfind("GET /testbucket/paged", 0) == 0;
    return n;
  };

  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  std::vector<std::string> names;
  std::string failure;
  std::thread reader([&] {
    DIR* d = ::opendir((mnt_ + "/paged").c_str());
    if (!d) {
      failure = std::string("opendir: ") + std::strerror(errno);
    } else {
      errno = 0;
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
          names.push_back(name);
          ++seen;
        }
      }
      if (errno != 0) failure = std::string("readdir: ") + std::strerror(errno);
      ::closedir(d);
    }
    done = true;
  });
  struct Join {
    std::thread& t;
    testsupport::Emulator& emu;
    ~Join() {
      // Whatever failed, nothing stays held and the reader ends.
      emu.clearFaults();
      emu.release();
      t.join();
    }
  } join{reader, *emu_};

  const auto wait = kMountWait * testsupport::kSlowdown;
  for (int page = 1; page <= kPages; ++page) {
    // The pages before this one answered and this one held: the reader has
    // every entry of the pages before.
    const int before = (page - 1) * kPage;
    within(wait, [&] { return emu_->heldRequests() == 1 && listings() == page - 1 && seen >= before; });
    ASSERT_EQ(emu_->heldRequests(), 1) << "listing requests in flight while page " << page << " is held";
    ASSERT_EQ(listings(), page - 1) << "pages answered while page " << page << " is held";
    EXPECT_EQ(seen.load(), before) << "entries the reader had while page " << page << " was held";
    EXPECT_FALSE(done) << "the reader ended while page " << page << " was held";
    ASSERT_EQ(emu_->release(), 1);
  }
  ASSERT_TRUE(within(wait, [&] { return done.load(); })) << "the reader did not end";
  EXPECT_EQ(failure, "");
  EXPECT_EQ(int(names.size()), kEntries);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "a name came twice";
  EXPECT_EQ(names.front(), "p00000");
  EXPECT_EQ(names.back(), "p03499");
  EXPECT_EQ(listings(), kPages);
  EXPECT_EQ(emu_->delayedRequests(), 0);
}

// Files above the whole-file limit, written by dd and cp, go up as parallel
// parts when they are closed, and a fresh mount reads back the same bytes.
TEST_F(MountTest, LargeFilesGoUpInParallelPartsAndReadBackExactly) {
  struct Case {
    const char* name;
    size_t size;
    unsigned seed;
    const char* script;
    std::string md5 = {};
  } cases[] = {
      {"dd.bin", size_t(101 * kMiB + 4097), 21, "dd if=\"$W/dd.bin\" of=\"$M/big/dd.bin\" bs=1M status=none"},
      {"cp.bin", size_t(106 * kMiB + 123), 22, "cp \"$W/cp.bin\" \"$M/big/cp.bin\""},
  };
  for (auto& c : cases) {
    const std::string data = testsupport::pattern(c.size, c.seed);
    c.md5 = md5Hex(data);
    testsupport::writeFile(work_.file(c.name), data);
  }
  put("big/keep.txt", "k");
  ASSERT_TRUE(startMount());
  const auto wait = kMountWait * testsupport::kSlowdown;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "/testbucket/big/" + std::string(c.name);
    emu_->mark();
    // Every PUT of the object is held and let go one by one until the
    // upload is initiated; then the parts come, and only parallel parts can
    // be held two at once.
    emu_->addFault("PUT:" + target + ":hold:0");
    Child writer({"/bin/sh", "-c", c.script}, testsupport::buildEnv({{"M", mnt_}, {"W", work_.path()}}),
                 work_.file("writer.log"));
    auto initiated = [&] {
      for (const auto& e : emu_->logSinceMark()) {
        if (e.value("target", "") == target && logHeader(e, "X-Nimbra-Multi-Stage") == "initiate") return true;
      }
      return false;
    };
    bool parallel = false;
    for (int step = 0; step < 10 && !parallel; ++step) {
      if (!within(wait, [&] { return emu_->heldRequests() >= 1 || !writer.running(); }) || !writer.running()) break;
      if (initiated()) parallel = within(wait, [&] { return emu_->heldRequests() >= 2; });
      else emu_->release();
    }
    EXPECT_TRUE(parallel) << "held " << emu_->heldRequests() << "; initiated " << initiated();
    EXPECT_TRUE(writer.running()) << "the close returned while parts were held";
    emu_->clearFaults();
    emu_->release();
    ASSERT_EQ(writer.waitFor(wait), 0) << testsupport::readFile(work_.file("writer.log")) << mountLog();

    // Once the close returned, the object is there, whole.
    ASSERT_TRUE(exists("big/" + std::string(c.name)));
    EXPECT_EQ(md5Hex(testsupport::readFile(stored("big/" + std::string(c.name)))), c.md5);
    std::vector<std::string> stages;
    std::string puts;  // what the log shows, for a failure
    std::set<int> ids;
    std::set<int64_t> conns;
    int64_t sent = 0;
    for (const auto& e : settledLog()) {
      if (e.value("method", "") != "PUT" || e.value("target", "") != target) continue;
      const std::string stage = logHeader(e, "X-Nimbra-Multi-Stage");
      puts += " " + (stage.empty() ? "whole" : stage) + ":" + std::to_string(e.value("status", 0)) + ":" +
              std::to_string(e.value("req_bytes", int64_t(0)));
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      if (stage != "upload") continue;
      EXPECT_EQ(e.value("status", 0) / 100, 2);
      ids.insert(std::stoi(logHeader(e, "X-Nimbra-Part-Id")));
      conns.insert(e.value("conn", int64_t(0)));
      sent += e.value("req_bytes", int64_t(0));
    }
    // (A program that closes a copy of the descriptor before it writes, as
    // dd and a shell's redirection do, sends the empty file first.)
    if (!stages.empty() && stages.front().empty()) stages.erase(stages.begin());
    EXPECT_EQ(stages, (std::vector<std::string>{"initiate", "upload", "complete"})) << puts;
    EXPECT_GE(ids.size(), 10u);
    EXPECT_EQ(sent, int64_t(c.size)) << "part bytes sent";
    EXPECT_GE(conns.size(), 2u) << "every part went over one connection";
  }
  EXPECT_EQ(stagedRecords(), 0);

  // A fresh mount has none of it cached: the bytes come from the service.
  EXPECT_EQ(stopMount(), 0) << mountLog();
  ASSERT_TRUE(startMount());
  for (const auto& c : cases) {
    auto r = sh(std::string("md5sum < \"$M/big/") + c.name + "\"");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 32), c.md5) << c.name;
  }
  EXPECT_EQ(sh("ls \"$M/big\"").out, "cp.bin\ndd.bin\nkeep.txt\n");
}

TEST_F(MountTest, WritesWithCpDdRedirectAndAppendReachTheService) {
  const std::string src = testsupport::pattern(300 * 1024 + 17, 9);
  testsupport::writeFile(work_.file("src.bin"), src);
  put("w/old.txt", "old");
  ASSERT_TRUE(startMount());

  struct Case {
    const char* script;
    const char* object;
    std::string want;
  } cases[] = {
      {"cp \"$W/src.bin\" \"$M/w/cp.bin\"", "w/cp.bin", src},
      {"dd if=\"$W/src.bin\" of=\"$M/w/dd.bin\" bs=4096 status=none", "w/dd.bin", src},
      {"printf redirected > \"$M/w/new.txt\"", "w/new.txt", "redirected"},
      {"printf ' more' >> \"$M/w/new.txt\"", "w/new.txt", "redirected more"},
      {"printf ' appended' >> \"$M/w/old.txt\"", "w/old.txt", "old appended"},
      {"printf replaced > \"$M/w/old.txt\"", "w/old.txt", "replaced"},
      {"cp \"$W/src.bin\" \"$M/w/cp.bin\"", "w/cp.bin", src},
      {": > \"$M/w/empty.txt\"", "w/empty.txt", ""},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_EQ(r.status, 0) << c.script << ": " << r.err;
    // Once the command's close returned, the service holds the bytes.
    ASSERT_TRUE(exists(c.object)) << c.script;
    EXPECT_TRUE(testsupport::readFile(stored(c.object)) == c.want) << c.script;
  }
  // A file another client made after the mount listed the directory: an
  // append goes onto its bytes, it does not replace them.
  ASSERT_EQ(sh("ls \"$M/w\" >/dev/null").status, 0);
  put("w/late.txt", "late");
  auto late = sh("printf ' more' >> \"$M/w/late.txt\"");
  ASSERT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(testsupport::readFile(stored("w/late.txt")), "late more");
  // Nor does an exclusive create replace one: its close fails, and the
  // mount then shows the other client's file.
  put("w/theirs.txt", "theirs");
  auto excl = sh("printf mine | dd of=\"$M/w/theirs.txt\" conv=excl status=none");
  EXPECT_NE(excl.status, 0);
  EXPECT_NE(excl.err.find("File exists"), std::string::npos) << excl.err;
  EXPECT_EQ(testsupport::readFile(stored("w/theirs.txt")), "theirs");
  EXPECT_EQ(sh("cat \"$M/w/theirs.txt\"").out, "theirs");
  // The mount sees its own changes at once.
  EXPECT_EQ(sh("cat \"$M/w/new.txt\"").out, "redirected more");
  EXPECT_EQ(sh("ls \"$M/w\"").out, "cp.bin\ndd.bin\nempty.txt\nlate.txt\nnew.txt\nold.txt\ntheirs.txt\n");
  EXPECT_EQ(stagedRecords(), 0);
}

TEST_F(MountTest, NamesChangeAsProgramsAskAndTheRestIsRefused) {
  put("n/a.txt", "A");
  put("n/full/x.txt", "X");
  put("n/tree/t.txt", "T");
  ASSERT_TRUE(startMount());
  struct Case {
    std::string script;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {"mkdir \"$M/n/sub\"", 0, ""},
      {"mv \"$M/n/a.txt\" \"$M/n/sub/b.txt\"", 0, ""},
      {"rmdir \"$M/n/full\"", 1, "Directory not empty"},
      {"rmdir \"$M/n/sub\"", 1, "Directory not empty"},
      {"rm \"$M/n/sub/b.txt\" && rmdir \"$M/n/sub\"", 0, ""},
      {"rm \"$M/n/nothing\"", 1, "No such file or directory"},
      // A directory moves as mv moves one across file systems.
      {"mv \"$M/n/tree\" \"$M/n/moved\" 2>/dev/null; test -f \"$M/n/moved/t.txt\" && ! test -e \"$M/n/tree\"", 0, ""},
      {"chmod 600 \"$M/n/full/x.txt\"", 1, "Operation not permitted"},
      {"chown 1:1 \"$M/n/full/x.txt\"", 1, "Operation not permitted"},
      {"ln -s x.txt \"$M/n/full/link\"", 1, "Operation not permitted"},
      {"ln \"$M/n/full/x.txt\" \"$M/n/full/hard\"", 1, "Operation not permitted"},
      {"mkfifo \"$M/n/fifo\"", 1, "Operation not permitted"},
      {"touch \"$M/n/$(printf 'bad\\377')\"", 1, "Invalid argument"},
      {"mkdir \"$M/n/$(printf 'bad\\377')\"", 1, "Invalid argument"},
      {"touch -d 2001-01-01 \"$M/n/full/x.txt\"", 0, ""},
      {"df \"$M\" >/dev/null", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    EXPECT_EQ(r.status, c.status) << c.script << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.script << ": " << r.err;
  }
  EXPECT_TRUE(exists("n/full/x.txt"));
  EXPECT_FALSE(exists("n/a.txt"));
  EXPECT_FALSE(exists("n/sub"));
  EXPECT_EQ(testsupport::readFile(stored("n/moved/t.txt")), "T");
  EXPECT_FALSE(exists("n/tree"));
}

TEST_F(MountTest, FailedUploadFailsTheCloseAndTheCopyStaysStaged) {
  ASSERT_TRUE(startMount());
  emu_->addFault("PUT:/testbucket/fail.txt:500:0");
  testsupport::writeFile(work_.file("data"), "data");
  // cp reports what its close returns (a shell's redirection does not).
  auto r = sh("cp \"$W/data\" \"$M/fail.txt\"");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("fail.txt"));
  EXPECT_NE(mountLog().find("the staged copy stays at " + stagedDir() + "/"), std::string::npos) << mountLog();
  EXPECT_EQ(stagedRecords(), 1);
  // The mount still shows what it holds.
  EXPECT_EQ(sh("cat \"$M/fail.txt\"").out, "data");

  // Once the service takes it again, the stop sends the copy.
  emu_->clearFaults();
  EXPECT_EQ(stopMount(), 0) << mountLog();
  ASSERT_TRUE(exists("fail.txt"));
  EXPECT_EQ(testsupport::readFile(stored("fail.txt")), "data");
  EXPECT_EQ(stagedRecords(), 0);
}

TEST_F(MountTest, ReadOnlyMountRefusesEveryChange) {
  put("ro/a.txt", "keep");
  ASSERT_TRUE(startMount({"--read-only"}));
  EXPECT_EQ(sh("cat \"$M/ro/a.txt\"").out, "keep");
  for (const std::string script : {"touch \"$M/ro/new\"", "printf x > \"$M/ro/a.txt\"", "mkdir \"$M/ro/d\"",
                                   "rm \"$M/ro/a.txt\"", "mv \"$M/ro/a.txt\" \"$M/ro/b.txt\""}) {
    auto r = sh(script);
    EXPECT_NE(r.status, 0) << script;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << script << ": " << r.err;
  }
  EXPECT_EQ(testsupport::readFile(stored("ro/a.txt")), "keep");
  EXPECT_FALSE(exists("ro/new"));
}

TEST_F(MountTest, SigtermFinishesPendingUploadsThenUnmounts) {
  const std::string src = testsupport::pattern(200 * 1024, 5);
  testsupport::writeFile(work_.file("src.bin"), src);
  ASSERT_TRUE(startMount());
  // One upload under way (the service answers late), one file still open
  // with bytes that no close has sent yet.
  emu_->addFault("PUT:/testbucket/slow.bin:delay=1500");
  Child copier({"/bin/cp", work_.file("src.bin"), mnt_ + "/slow.bin"}, testsupport::buildEnv({}),
               work_.file("cp.log"));
  ASSERT_TRUE(within(kMountWait, [&] { return stagedRecords() >= 1 || !copier.running(); }));
  Child holder = holdOpen(mnt_ + "/held.txt", "held bytes");

  EXPECT_EQ(stopMount(), 0) << mountLog();
  EXPECT_EQ(copier.waitFor(kMountWait), 0) << testsupport::readFile(work_.file("cp.log"));
  ASSERT_TRUE(exists("slow.bin"));
  EXPECT_TRUE(testsupport::readFile(stored("slow.bin")) == src);
  ASSERT_TRUE(exists("held.txt"));
  EXPECT_EQ(testsupport::readFile(stored("held.txt")), "held bytes");
  EXPECT_EQ(stagedRecords(), 0);
}

TEST_F(MountTest, KillNineLeavesTheStagedFileForTheNextMountToSend) {
  ASSERT_TRUE(startMount());
  {
    Child holder = holdOpen(mnt_ + "/k.txt", "staged bytes");
    mount_.signal(SIGKILL);
    EXPECT_EQ(mount_.waitFor(kMountWait), 128 + SIGKILL);
  }
  release();
  EXPECT_FALSE(exists("k.txt"));
  EXPECT_EQ(stagedRecords(), 1);

  ASSERT_TRUE(startMount());
  ASSERT_TRUE(exists("k.txt")) << mountLog();
  EXPECT_EQ(testsupport::readFile(stored("k.txt")), "staged bytes");
  EXPECT_NE(mountLog().find("sending 1 staged file left by an earlier mount"), std::string::npos) << mountLog();
  EXPECT_EQ(stagedRecords(), 0);
}

TEST_F(MountTest, RefusedBeforeAnythingIsMounted) {
  const std::string cache = work_.file("cache");
  ::mkdir(cache.c_str(), 0755);
  ::chmod(cache.c_str(), 0755);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--cache-dir", cache, "/", mnt_}, 255, "state directory " + cache + " is open to other users"},
      {{"--cache-mem", "12Q", "/", mnt_}, 2, "--cache-mem 12Q: not a size"},
      {{"--dir-cache-time", "5d", "/", mnt_}, 2, "--dir-cache-time 5d: not a time"},
      {{"/", work_.file("none")}, 255, "not a directory"},
      {{"/nothing", mnt_}, 255, "mount: /nothing: no such directory"},
  };
  for (const auto& c : cases) {
    testsupport::RunOptions o = quick();
    o.env = tesk_->env();
    o.timeout_seconds = 30;
    std::vector<std::string> argv = {teskPath(), "mount"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::run(argv, o);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(mountedAt(mnt_));
  }
}

TEST_F(MountTest, CopyForWritingPastTheCacheLimitFailsWithEFBIG) {
  put("big.txt", std::string(4096, 'b'));
  ASSERT_TRUE(startMount({"--cache-max-size", "1K"}));
  auto r = sh("printf x >> \"$M/big.txt\"");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err << mountLog();
  EXPECT_NE(mountLog().find("would pass the cache limit"), std::string::npos) << mountLog();
  EXPECT_EQ(testsupport::readFile(stored("big.txt")), std::string(4096, 'b'));
  // New files need no copy.
  EXPECT_EQ(sh("printf new > \"$M/new.txt\"").status, 0);
  EXPECT_EQ(testsupport::readFile(stored("new.txt")), "new");
}

// What a program read through the mount under a fault: the exact bytes, or
// a failure (EIO) with no more than a true prefix of them before it.
void expectExactOrFailed(const testsupport::RunResult& r, const std::string& want, bool mustFail,
                         const std::string& what) {
  if (!mustFail) {
    EXPECT_EQ(r.status, 0) << what << ": " << r.err;
    EXPECT_TRUE(r.out == want) << what << ": " << r.out.size() << " bytes of " << want.size() << " differ";
    return;
  }
  EXPECT_NE(r.status, 0) << what << ": the read did not fail";
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << what << ": " << r.err;
  EXPECT_LT(r.out.size(), want.size()) << what;
  EXPECT_TRUE(r.out == want.substr(0, r.out.size())) << what << ": the " << r.out.size() << " bytes read are wrong";
}

// Ranged reads while the service fails some of them: the first ranges of
// each file are answered, then the fault hits, in the middle of a
// sequential read with read-ahead running and under random reads. A fault
// that passes is retried and the program gets the exact bytes; one that
// stays fails the read with EIO, and once the service is well again the
// same open-and-read gets the exact bytes (nothing bad was kept).
TEST_F(MountTest, ReadsUnderServiceFaultsGetExactBytesOrEIO) {
  // A stalled answer ends after the idle limit and counts as a failure.
  const int idle = 2 * testsupport::kSlowdown;
  tesk_->setEnv("TESK_IDLE_TIMEOUT", std::to_string(idle));
  const std::string stall = "delay=" + std::to_string(3 * idle * 1000);
  struct Case {
    std::string name, fault;  // fault: ACTION:COUNT
    bool fails;
    // A read of a stalled service fails after each of its tries waited the
    // idle limit, and the kernel asks again once: one such read is enough.
    size_t randomReads = 4;
  } cases[] = {
      {"s503", "503:2", false},
      {"s500", "500:1", false},
      {"reset", "reset:2", false},
      {"cut", "cut=100000:2", false},
      {"stall", stall + ":1", false, 1},
      {"s500always", "500:0", true},
      // (A cut after a whole block is no lasting fault: each try gets a
      // block further.)
      {"cutalways", "cut=100000:0", true},
      {"stallalways", stall + ":0", true, 0},
  };
  const std::string seq = testsupport::pattern(5 * kMiB + 4321, 11);
  const std::string rnd = testsupport::pattern(3 * kMiB + 77, 12);
  for (const auto& c : cases) {
    put("rf/" + c.name + ".seq", seq);
    put("rf/" + c.name + ".rnd", rnd);
  }
  ASSERT_TRUE(startMount());
  const struct {
    int64_t off, len;
  } reads[] = {{2 * kMiB + 5, 300000}, {100, 4096}, {kMiB - 10, 20}, {int64_t(rnd.size()) - 5000, 5000}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* kind : {"seq", "rnd"}) {
      // The first ranges are answered; the fault hits the next ones.
      const std::string target = "GET:/testbucket/rf/" + c.name + "." + kind;
      emu_->addFault(target + ":delay=1:" + (kind == std::string("seq") ? "2" : "1"));
      emu_->addFault(target + ":" + c.fault);
    }
    auto r = sh("cat \"$M/rf/" + c.name + ".seq\"", 60 * testsupport::kSlowdown);
    expectExactOrFailed(r, seq, c.fails, "sequential read");
    int failed = 0;
    for (size_t k = 0; k < c.randomReads; ++k) {
      const auto& rd = reads[k];
      const std::string at = std::to_string(rd.off);
      auto one = sh("dd if=\"$M/rf/" + c.name + ".rnd\" iflag=skip_bytes,count_bytes skip=" + at +
                        " count=" + std::to_string(rd.len) + " status=none",
                    60 * testsupport::kSlowdown);
      // A read is exact, or fails; with the fault for good, every read
      // past the first range fails.
      if (one.status == 0) {
        EXPECT_TRUE(one.out == rnd.substr(size_t(rd.off), size_t(rd.len))) << "random read at " << at;
      } else {
        expectExactOrFailed(one, rnd.substr(size_t(rd.off), size_t(rd.len)), true, "random read at " + at);
        EXPECT_TRUE(c.fails) << "random read at " << at << " failed: " << one.err;
        ++failed;
      }
    }
    if (c.fails && c.randomReads > 0) {
      EXPECT_GE(failed, 1) << "no random read failed";
    }
    emu_->clearFaults();
    emu_->release();
    // Well again: the same reads get the exact bytes.
    expectExactOrFailed(sh("cat \"$M/rf/" + c.name + ".seq\""), seq, false, "sequential read again");
    for (const auto& rd : reads) {
      auto one = sh("dd if=\"$M/rf/" + c.name + ".rnd\" iflag=skip_bytes,count_bytes skip=" +
                    std::to_string(rd.off) + " count=" + std::to_string(rd.len) + " status=none");
      expectExactOrFailed(one, rnd.substr(size_t(rd.off), size_t(rd.len)), false,
                          "random read again at " + std::to_string(rd.off));
    }
  }
  EXPECT_TRUE(mount_.running()) << mountLog();
}

// A directory of three listing pages whose later pages fail: a lasting
// 500, a page that is not JSON (a byte of it changed), a page cut short.
// readdir(3) gives the entries of the first page and then fails with EIO
// (never a short listing that looks whole), and once the service is well
// again a fresh open lists every entry once.
TEST_F(MountTest, ListingThatFailsOnALaterPageFailsReaddir) {
  constexpr int kEntries = 2500;
  const char* faults[] = {"500", "flip=0", "cut=40"};
  for (size_t d = 0; d < std::size(faults); ++d) {
    const std::string dir = stored("lp" + std::to_string(d));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < kEntries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/e%05d", i);
      testsupport::writeFile(dir + name, "");
    }
  }
  emu_->recount();
  ASSERT_TRUE(startMount());
  // The names readdir(3) gave, and the errno it ended with.
  auto list = [&](const std::string& dir, std::vector<std::string>* names) {
    names->clear();
    DIR* d = ::opendir((mnt_ + "/" + dir).c_str());
    if (!d) return errno;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    }
    const int err = errno;
    ::closedir(d);
    return err;
  };
  for (size_t d = 0; d < std::size(faults); ++d) {
    SCOPED_TRACE(faults[d]);
    const std::string dir = "lp" + std::to_string(d);
    emu_->addFault("GET:/testbucket/" + dir + ":delay=1:1");
    emu_->addFault("GET:/testbucket/" + dir + ":" + faults[d] + ":0");
    std::vector<std::string> names;
    EXPECT_EQ(list(dir, &names), EIO);
    EXPECT_EQ(names.size(), 1000u) << "the first page's entries";
    for (size_t i = 0; i < names.size(); ++i) {
      char want[32];
      std::snprintf(want, sizeof want, "e%05zu", i);
      ASSERT_EQ(names[i], want) << "entry " << i << " of the failed listing";
    }
    emu_->clearFaults();
    EXPECT_EQ(list(dir, &names), 0);
    EXPECT_EQ(int(names.size()), kEntries);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "a name came twice";
  }
}

// Whole-file saves while the service fails their PUTs: a fault that passes
// is sent again (a whole-file PUT is safe to repeat) and the close returns
// 0 with the object whole; one that stays fails the close with EIO, sends
// nothing whole, and leaves the staged copy, which the mount still shows
// and sends at the stop once the service is well.
TEST_F(MountTest, SavesUnderServiceFaultsSucceedWholeOrFailAndStayStaged) {
  const struct {
    const char* name;
    const char* fault;  // ACTION:COUNT
    bool saved;
  } cases[] = {
      {"s500.bin", "500:1", true},       {"s503.bin", "503:2", true},
      {"reset.bin", "reset:1", true},    {"corrupt.bin", "corrupt:1", true},
      {"s500always.bin", "500:0", false}, {"resetalways.bin", "reset:0", false},
      {"corruptalways.bin", "corrupt:0", false},
  };
  const std::string src = testsupport::pattern(700 * 1024 + 3, 41);
  testsupport::writeFile(work_.file("src.bin"), src);
  ASSERT_TRUE(startMount());
  int staged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu_->addFault(std::string("PUT:/testbucket/up/") + c.name + ":" + c.fault);
    emu_->mark();
    auto r = sh(std::string("mkdir -p \"$M/up\" && cp \"$W/src.bin\" \"$M/up/") + c.name + "\"");
    EXPECT_GE(refusedPuts(std::string("/testbucket/up/") + c.name), 1) << "the fault did not hit";
    if (c.saved) {
      EXPECT_EQ(r.status, 0) << r.err << mountLog();
      ASSERT_TRUE(exists(std::string("up/") + c.name));
      EXPECT_EQ(md5Hex(testsupport::readFile(stored(std::string("up/") + c.name))), md5Hex(src));
    } else {
      ++staged;
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
      EXPECT_FALSE(exists(std::string("up/") + c.name)) << "a failed save left an object";
      EXPECT_TRUE(sh(std::string("cat \"$M/up/") + c.name + "\"").out == src) << "the mount lost the staged copy";
    }
    EXPECT_EQ(stagedRecords(), staged);
    emu_->clearFaults();
  }
  EXPECT_EQ(stopMount(), 0) << mountLog();
  for (const auto& c : cases) {
    ASSERT_TRUE(exists(std::string("up/") + c.name)) << c.name;
    EXPECT_EQ(md5Hex(testsupport::readFile(stored(std::string("up/") + c.name))), md5Hex(src)) << c.name;
  }
  EXPECT_EQ(stagedRecords(), 0);
}

// A file above the whole-file limit whose parts fail: a part that fails
// once is sent again and the close returns 0 with the object whole; parts
// that keep failing fail the close and leave no object, and the staged copy
// goes at the stop. (Two uploads of 101 MiB: the parts pass the first
// requests, initiate and a part, then the fault hits.)
TEST_F(MountTest, MultipartSaveWithAFailingPartIsWholeOrFails) {
  const std::string src = testsupport::pattern(101 * kMiB + 5, 42);
  testsupport::writeFile(work_.file("src.bin"), src);
  const std::string md5 = md5Hex(src);
  ASSERT_TRUE(startMount());
  const struct {
    const char* name;
    const char* fault;
    bool saved;
  } cases[] = {{"once.bin", "500:1", true}, {"cut.bin", "reset:1", true}, {"always.bin", "500:0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = std::string("PUT:/testbucket/") + c.name;
    emu_->addFault(target + ":delay=1:2");
    emu_->addFault(target + ":" + c.fault);
    emu_->mark();
    auto r = sh(std::string("cp \"$W/src.bin\" \"$M/") + c.name + "\"");
    emu_->clearFaults();
    EXPECT_GE(refusedPuts(std::string("/testbucket/") + c.name), 1) << "the fault did not hit";
    if (c.saved) {
      EXPECT_EQ(r.status, 0) << r.err << mountLog();
      ASSERT_TRUE(exists(c.name));
      EXPECT_EQ(md5Hex(testsupport::readFile(stored(c.name))), md5);
      EXPECT_EQ(stagedRecords(), 0);
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
      EXPECT_FALSE(exists(c.name)) << "a failed multipart save left an object";
      EXPECT_EQ(stagedRecords(), 1);
    }
  }
  EXPECT_EQ(stopMount(), 0) << mountLog();
  ASSERT_TRUE(exists("always.bin"));
  EXPECT_EQ(md5Hex(testsupport::readFile(stored("always.bin"))), md5);
  EXPECT_EQ(stagedRecords(), 0);
}

// SIGTERM while the service holds requests and never answers them: a read
// under way and a save under way. The mount still ends (each held request
// fails at the idle limit), the reader gets an error and never wrong
// bytes, the save that was not answered fails its close, and its staged
// copy stays for the next mount, which sends it.
TEST_F(MountTest, StopWhileTheServiceHoldsRequestsEndsAndKeepsStagedFiles) {
  const int idle = 1 * testsupport::kSlowdown;
  tesk_->setEnv("TESK_IDLE_TIMEOUT", std::to_string(idle));
  const std::string data = testsupport::pattern(3 * kMiB + 1, 51);
  put("held/r.bin", data);
  const std::string src = testsupport::pattern(300 * 1024, 52);
  testsupport::writeFile(work_.file("src.bin"), src);
  ASSERT_TRUE(startMount());
  emu_->addFault("GET:/testbucket/held/r.bin:hold:0");
  emu_->addFault("PUT:/testbucket/held/w.bin:hold:0");
  Child reader({"/bin/sh", "-c", "cat \"$0/held/r.bin\" > \"$1\"", mnt_, work_.file("read.out")},
               testsupport::buildEnv({}), work_.file("reader.log"));
  Child writer({"/bin/cp", work_.file("src.bin"), mnt_ + "/held/w.bin"}, testsupport::buildEnv({}),
               work_.file("writer.log"));
  const auto wait = kMountWait * testsupport::kSlowdown;
  ASSERT_TRUE(within(wait, [&] { return emu_->heldRequests() >= 2; }))
      << "held " << emu_->heldRequests();
  EXPECT_EQ(stagedRecords(), 1);

  mount_.signal(SIGTERM);
  const int status = mount_.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(wait * 3));
  emu_->clearFaults();
  emu_->release();
  EXPECT_EQ(status, 255) << "the mount did not end, or reported the held save as sent\n" << mountLog();
  EXPECT_TRUE(within(kMountWait, [&] { return !mountedAt(mnt_); }));
  EXPECT_NE(reader.waitFor(wait), 0) << "the held read succeeded";
  const std::string got = testsupport::readFile(work_.file("read.out"));
  EXPECT_TRUE(got == data.substr(0, got.size())) << "the reader got wrong bytes";
  EXPECT_LT(got.size(), data.size());
  // (The service may still store the held PUT once let go: a failure
  // told that was a success is safe, the other way round is not.)
  EXPECT_NE(writer.waitFor(wait), 0) << "the held save's close returned 0";
  EXPECT_EQ(stagedRecords(), 1);

  // The next mount sends it.
  release();
  ASSERT_TRUE(startMount());
  ASSERT_TRUE(exists("held/w.bin")) << mountLog();
  EXPECT_TRUE(testsupport::readFile(stored("held/w.bin")) == src);
  EXPECT_EQ(stagedRecords(), 0);
}

// An append to an existing file first copies it from the service; when the
// copy's ranges fail, the open fails and the object stays as it was (a cut
// copy sent back would lose its end), and a fault that passes is retried.
TEST_F(MountTest, AppendWhoseCopyFailsLeavesTheObjectAsItWas) {
  const std::string old = testsupport::pattern(3 * kMiB + 9, 61);
  const struct {
    const char* name;
    const char* fault;
    bool appended;
  } cases[] = {{"cut.bin", "cut=1000:1", true},         {"s503.bin", "503:1", true},
               {"cutalways.bin", "cut=1000:0", false},  {"s500always.bin", "500:0", false},
               {"another.bin", "", false}};
  for (const auto& c : cases) put(std::string("ap/") + c.name, old);
  ASSERT_TRUE(startMount());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string object = std::string("ap/") + c.name;
    if (*c.fault) {
      emu_->addFault("GET:/testbucket/" + object + ":" + c.fault);
    } else {
      // Another version comes while the copy is made: the first range is
      // held, and the object replaced meanwhile.
      emu_->addFault("GET:/testbucket/" + object + ":hold:1");
    }
    Child writer({"/bin/sh", "-c", "printf ' more' >> \"$0\"", mnt_ + "/" + object}, testsupport::buildEnv({}),
                 work_.file("writer.log"));
    if (!*c.fault) {
      ASSERT_TRUE(within(kMountWait * testsupport::kSlowdown, [&] { return emu_->heldRequests() == 1; }));
      emu_->putObject(user().bucket, object, "a new version");
      emu_->release();
    }
    const int status = writer.waitFor(kMountWait * testsupport::kSlowdown);
    emu_->clearFaults();
    const std::string now = testsupport::readFile(stored(object));
    if (c.appended) {
      EXPECT_EQ(status, 0) << testsupport::readFile(work_.file("writer.log"));
      EXPECT_TRUE(now == old + " more") << now.size() << " bytes";
    } else {
      EXPECT_NE(status, 0);
      EXPECT_TRUE(now == (*c.fault ? old : std::string("a new version"))) << now.size() << " bytes";
    }
  }
  EXPECT_EQ(stagedRecords(), 0);
}

// A stop while the service holds the upload of a file staged after a failed
// save (the idle limit is the default, far longer than the test): the mount
// ends within its drain limit and margin with 255, the file still staged,
// and the next mount sends it.
TEST_F(MountTest, StopEndsInBoundedTimeWhenTheServiceHoldsTheUploads) {
  tesk_->setEnv("TESK_MOUNT_DRAIN_TIMEOUT", "1");
  const std::string src = testsupport::pattern(100 * 1024, 71);
  testsupport::writeFile(work_.file("src.bin"), src);
  ASSERT_TRUE(startMount());
  emu_->addFault("PUT:/testbucket/late.bin:500:0");
  auto r = sh("cp \"$W/src.bin\" \"$M/late.bin\"");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(stagedRecords(), 1);
  emu_->clearFaults();
  emu_->addFault("PUT:/testbucket/late.bin:hold:0");

  mount_.signal(SIGTERM);
  // 1 s of drain and 30 s of margin, and the test's own pace.
  const int status = mount_.waitFor(std::chrono::seconds(31) + kMountWait * testsupport::kSlowdown);
  EXPECT_GE(emu_->heldRequests(), 1) << "the stop did not try to send the staged file";
  emu_->clearFaults();
  emu_->release();
  EXPECT_EQ(status, 255) << mountLog();
  EXPECT_NE(mountLog().find("mount: a request did not finish; ending without it"), std::string::npos) << mountLog();
  EXPECT_TRUE(within(kMountWait, [&] { return !mountedAt(mnt_); }));
  EXPECT_EQ(stagedRecords(), 1);

  release();
  ASSERT_TRUE(startMount());
  ASSERT_TRUE(exists("late.bin")) << mountLog();
  EXPECT_TRUE(testsupport::readFile(stored("late.bin")) == src);
  EXPECT_EQ(stagedRecords(), 0);
}

// A service whose listing of /d names what no directory may hold.
class HostileMountTest : public MountTest {
 protected:
  HostileMountTest()
      : srv_([](const rawtest::RawRequest& q) -> rawtest::RawReply {
          if (q.method == "GET" && q.target == "/b/?usage") return rawtest::reply(200, "OK", "0");
          if (q.method == "HEAD" && (q.target == "/b/d" || q.target == "/b/c" || q.target == "/b/m")) {
            return rawtest::reply(200, "OK", "", {"x-nimbra-file-type: folder"});
          }
          if (q.method == "GET" && q.target == "/b/m") {
            // A right first page, then one whose members have the wrong types.
            if (q.headers.count("x-list-iter") == 0) {
              nlohmann::json files = nlohmann::json::array(
                  {{{"name", "m1"}, {"type", "text/plain"}, {"length", 1}, {"last_modified", 1}}});
              return rawtest::reply(200, "OK", nlohmann::json{{"files", files}, {"iter", "P2"}}.dump());
            }
            return rawtest::reply(200, "OK", R"({"files":[{"name":"m2","length":"big"}],"iter":7})");
          }
          if (q.method == "GET" && q.target == "/b/c") {
            // Pages that go round: A, B, then A again.
            auto it = q.headers.find("x-list-iter");
            const std::string at = it == q.headers.end() ? "" : it->second;
            const std::string name = at.empty() ? "c1" : at == "A" ? "c2" : "c3";
            nlohmann::json files = nlohmann::json::array(
                {{{"name", name}, {"type", "text/plain"}, {"length", 1}, {"last_modified", 1}}});
            return rawtest::reply(200, "OK", nlohmann::json{{"files", files}, {"iter", at == "A" ? "B" : "A"}}.dump());
          }
          if (q.method == "GET" && q.target == "/b/d") {
            nlohmann::json files = nlohmann::json::array();
            for (const char* name : {"..", ".", "", "../x", "/etc/passwd", "a/b", "ok.txt"}) {
              files.push_back({{"name", name}, {"type", "text/plain"}, {"length", 3}, {"last_modified", 1}});
            }
            return rawtest::reply(200, "OK", nlohmann::json{{"files", files}, {"iter", "g2gCZAAEbmV4dGQAA2VvZg"}}.dump());
          }
          return rawtest::reply(404, "Not Found", "");
        }) {}
  Options options() const override {
    Options o;
    o.users = {{"b", "op", "pw"}};
    o.endpoint = "http://127.0.0.1:" + std::to_string(srv_.port());
    return o;
  }
  rawtest::RawServer srv_;
};

TEST_F(HostileMountTest, ListingShowsOnlyNamesInsideTheDirectory) {
  ASSERT_TRUE(startMount());
  auto r = sh("ls -a \"$M/d\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, ".\n..\nok.txt\n") << mountLog();
  EXPECT_NE(mountLog().find("list /d: refused 6 unsafe entry names"), std::string::npos) << mountLog();
}

// A page that is JSON of the wrong shape fails the listing, after the
// entries of the pages before it.
TEST_F(HostileMountTest, MalformedLaterPageFailsTheListing) {
  ASSERT_TRUE(startMount());
  auto r = sh("ls \"$M/m\"");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "m1\n");
  EXPECT_NE(mountLog().find("list /m: "), std::string::npos) << mountLog();
}

// Pages that come round again end the listing instead of listing for ever.
TEST_F(HostileMountTest, PagesThatComeRoundEndTheListing) {
  ASSERT_TRUE(startMount());
  auto round = sh("ls \"$M/c\"");
  EXPECT_EQ(round.status, 0) << round.err;
  EXPECT_EQ(round.out, "c1\nc2\nc3\n");
  EXPECT_NE(mountLog().find("list /c: the service gave the iterator A twice"), std::string::npos) << mountLog();
}

// A service that serves /d/f0.bin .. /d/f9.bin (the same bytes) by ranges and, from the middle of the file
// on, answers them as it should not: another range, another version (size,
// time, digest), the whole object, more or fewer bytes than the range.
class HostileRangeMountTest : public MountTest {
 protected:
  enum class Answer { Right, OtherRange, OtherSize, OtherTime, OtherDigest, Whole, Longer, Shorter };
  static constexpr int64_t kFrom = 2 * kMiB;  // where the wrong answers start
  static constexpr int64_t kTime = 1700000000;

  HostileRangeMountTest()
      : data_(testsupport::pattern(4 * kMiB + 5, 31)),
        md5_(md5Hex(data_)),
        srv_([this](const rawtest::RawRequest& q) { return answer(q); }) {}

  rawtest::RawReply answer(const rawtest::RawRequest& q) {
    const int64_t size = int64_t(data_.size());
    const std::vector<std::string> fileHeaders = {"x-nimbra-file-type: file", "x-nimbra-file-size: " + std::to_string(size),
                                                  "x-nimbra-file-date: " + std::to_string(kTime), "Content-MD5: " + md5_};
    if (q.method == "GET" && q.target == "/b/?usage") return rawtest::reply(200, "OK", "0");
    if (q.method == "HEAD" && q.target == "/b/d") return rawtest::reply(200, "OK", "", {"x-nimbra-file-type: folder"});
    const bool file = q.target.size() == 11 && q.target.rfind("/b/d/f", 0) == 0 && std::isdigit(q.target[6]) &&
                      q.target.compare(7, 4, ".bin") == 0;
    if (q.method == "HEAD" && file) return rawtest::reply(200, "OK", "", fileHeaders);
    if (q.method == "GET" && q.target == "/b/d") {
      nlohmann::json files = nlohmann::json::array();
      for (int i = 0; i < 10; ++i) {
        files.push_back({{"name", "f" + std::to_string(i) + ".bin"}, {"type", "application/octet-stream"},
                         {"length", size}, {"last_modified", kTime}});
      }
      return rawtest::reply(200, "OK", nlohmann::json{{"files", files}, {"iter", "g2gCZAAEbmV4dGQAA2VvZg"}}.dump());
    }
    if (q.method != "GET" || !file) return rawtest::reply(404, "Not Found", "");
    auto range = q.headers.find("range");
    int64_t start = 0, end = 0;
    if (range == q.headers.end() || std::sscanf(range->second.c_str(), "bytes=%ld-%ld", &start, &end) != 2 ||
        start > end || end >= size) {
      return rawtest::reply(416, "Range Not Satisfiable", "");
    }
    const Answer how = start + (end - start) / 2 >= kFrom || end >= kFrom + kBlock ? how_.load() : Answer::Right;
    int64_t from = start, to = end, total = size, mtime = kTime;
    std::string md5 = md5_;
    switch (how) {
      case Answer::Right: break;
      case Answer::OtherRange: from = std::min(start + 1, size - 1); to = std::min(end + 1, size - 1); break;
      case Answer::OtherSize: total = size + 1; break;
      case Answer::OtherTime: mtime = kTime + 1; break;
      case Answer::OtherDigest: md5 = md5Hex("another version"); break;
      case Answer::Whole: return rawtest::reply(200, "OK", data_, fileHeaders);
      case Answer::Longer: to = std::min(end + 10, size - 1); break;
      case Answer::Shorter: to = start + (end - start) / 2; break;
    }
    // The range header names what was asked for, whatever the body holds,
    // unless the range itself is the wrong answer.
    const std::string named = how == Answer::OtherRange ? std::to_string(from) + "-" + std::to_string(to)
                                                        : std::to_string(start) + "-" + std::to_string(end);
    return rawtest::reply(206, "Partial Content", data_.substr(size_t(from), size_t(to - from + 1)),
                          {"x-nimbra-file-type: file", "x-nimbra-file-date: " + std::to_string(mtime),
                           "Content-MD5: " + md5, "Content-Range: bytes " + named + "/" + std::to_string(total)});
  }

  Options options() const override {
    Options o;
    o.faults = true;
    o.users = {{"b", "op", "pw"}};
    o.endpoint = "http://127.0.0.1:" + std::to_string(srv_.port());
    return o;
  }

  static constexpr int64_t kBlock = 256 * 1024;
  const std::string data_, md5_;
  std::atomic<Answer> how_{Answer::Right};
  rawtest::RawServer srv_;
};

// Every answer that is not the range of this version fails the read with
// EIO, never passing its bytes on as the file's; the bytes before it are
// exact, and once the service answers rightly the same file reads whole.
// An answer that holds the range's bytes with more after them gives the
// exact bytes; one with only the first of them, the exact bytes or EIO
// (the rest is asked for again, a few times). (Each
// case reads a file of its own: the blocks a right answer brought stay
// cached.)
TEST_F(HostileRangeMountTest, WrongRangeAnswersFailTheReadNeverPassBytesOn) {
  const struct {
    const char* name;
    Answer how;
    int fails;  // 1: must fail, 0: must not, -1: either
  } cases[] = {{"another range", Answer::OtherRange, 1}, {"another size", Answer::OtherSize, 1},
               {"another time", Answer::OtherTime, 1},   {"another digest", Answer::OtherDigest, 1},
               {"the whole object", Answer::Whole, 1},    {"more bytes", Answer::Longer, 0},
               {"fewer bytes", Answer::Shorter, -1}};
  ASSERT_TRUE(startMount({}, "/d"));
  const std::string tail = data_.substr(size_t(kFrom + 5), 70000);
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = "\"$M/f" + std::to_string(k++) + ".bin\"";
    how_ = c.how;
    auto check = [&](const testsupport::RunResult& r, const std::string& want, const std::string& what) {
      expectExactOrFailed(r, want, c.fails < 0 ? r.status != 0 : c.fails == 1, what);
    };
    check(sh("cat " + f), data_, "sequential read");
    check(sh("dd if=" + f + " iflag=skip_bytes,count_bytes skip=" + std::to_string(kFrom + 5) +
                           " count=70000 status=none"),
          tail, "random read");
    auto head = sh("dd if=" + f + " iflag=skip_bytes,count_bytes skip=1000 count=5000 status=none");
    expectExactOrFailed(head, data_.substr(1000, 5000), false, "random read before the wrong answers");
    how_ = Answer::Right;
    expectExactOrFailed(sh("cat " + f), data_, false, "sequential read of a right service");
  }
  EXPECT_TRUE(mount_.running()) << mountLog();
}

}  // namespace
}  // namespace e2e
