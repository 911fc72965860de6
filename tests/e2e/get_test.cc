// get against the emulator: where files land, how ranges and workers are
// used (read back from the emulator's log), continuation, directory skips,
// the name range, and the faults a download must survive or report. Bytes
// on disk are always checked against the object's MD5.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "e2e/harness.h"
#include "e2e/fixture.h"
#include "unit/nimbra/forward_server.h"
#include "unit/nimbra/raw_server.h"

namespace {

namespace fs = std::filesystem;
using testsupport::fileExists;
using testsupport::readFile;

constexpr int64_t MiB = 1024 * 1024;

using e2e::md5Hex;

// Pseudo-random bytes, cheap to make in bulk: one random block repeated,
// every 4 KiB stamped with its own offset, so that no two ranges of an
// object are alike and a misplaced range changes the digest.
std::string content(size_t size, uint32_t seed) {
  constexpr size_t kBlock = 1 << 20, kPage = 4096;
  std::string block(kBlock, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x >> 24);
  }
  std::string s(size, '\0');
  for (size_t at = 0; at < size; at += kBlock) std::memcpy(&s[at], block.data(), std::min(kBlock, size - at));
  for (size_t at = 0; at + sizeof(uint64_t) <= size; at += kPage) {
    const uint64_t stamp = at;
    std::memcpy(&s[at], &stamp, sizeof stamp);
  }
  return s;
}

// Ranged GETs of one object in the log: (Range header, connection).
struct RangeGet {
  std::string range;
  int conn;
};

class Get : public e2e::Fixture {
 protected:
  // Runs tesk with the log marked first.
  testsupport::RunResult tesk(std::vector<std::string> args) {
    emu_->mark();
    return Fixture::tesk(std::move(args));
  }
  // Puts an object and returns its MD5.
  std::string put(const std::string& path, const std::string& data) {
    emu_->putObject(user().bucket, path, data);
    return md5Hex(data);
  }
  std::vector<RangeGet> rangeGets(const std::string& object) {
    std::vector<RangeGet> out;
    for (const auto& e : settledLog()) {
      if (e.value("method", "") != "GET" || e.value("target", "") != "/" + user().bucket + object) continue;
      out.push_back({e["headers"].value("Range", ""), e.value("conn", 0)});
    }
    return out;
  }
  // The requests an action sent, without the login check before it.
  std::vector<std::string> actionRequests() { return e2e::actionRequests(settledLog()); }
  testsupport::TempDir local_;
};

TEST_F(Get, LocalPathRules) {
  const std::string b = put("a/b.txt", "bee");
  put("photos/1.jpg", "one");
  put("photos/2.jpg", "two");
  put("photos/notes.txt", "notes");
  fs::create_directory(local_.file("exists"));
  fs::create_directory(local_.file("tree"));
  testsupport::writeFile(local_.file("plainfile"), "keep");
  const std::string cwd = tesk_->dir();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;  // expected, with their contents
    std::vector<std::string> contents;
    std::vector<std::string> absent;
  } cases[] = {
      {{"get", "/a/b.txt"}, {cwd + "/b.txt"}, {"bee"}, {}},
      {{"get", "/a/b.txt", local_.file("newdir/")}, {local_.file("newdir/b.txt")}, {"bee"}, {}},
      {{"get", "/a/b.txt", local_.file("out")}, {local_.file("out")}, {"bee"}, {}},
      {{"get", "/a/b.txt", local_.file("exists")}, {local_.file("exists/b.txt")}, {"bee"}, {}},
      {{"get", "/photos", local_.file("tree")},
       {local_.file("tree/photos/1.jpg"), local_.file("tree/photos/notes.txt")},
       {"one", "notes"},
       {}},
      {{"get", "/photos", local_.file("fresh")}, {local_.file("fresh/2.jpg")}, {"two"}, {local_.file("fresh/photos")}},
      {{"get", "/photos/*.jpg", local_.file("dl")},
       {local_.file("dl/1.jpg"), local_.file("dl/2.jpg")},
       {"one", "two"},
       {local_.file("dl/notes.txt"), local_.file("dl/photos")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // no bar on a pipe
    for (size_t i = 0; i < c.files.size(); ++i) {
      ASSERT_TRUE(fileExists(c.files[i])) << c.files[i];
      EXPECT_EQ(md5Hex(readFile(c.files[i])), md5Hex(c.contents[i])) << c.files[i];
    }
    for (const auto& a : c.absent) EXPECT_FALSE(fs::exists(a)) << a;
  }

  // Downloaded data is never made executable.
  EXPECT_EQ(fs::status(local_.file("out")).permissions() & fs::perms::owner_exec, fs::perms::none);

  // An empty object: no bar, no request for bytes, an empty file.
  put("empty", "");
  auto r = tesk({"get", "/empty", local_.file("empty")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(local_.file("empty")), "");
  EXPECT_TRUE(rangeGets("/empty").empty());
  EXPECT_TRUE(fileExists(local_.file("empty")));
}

TEST_F(Get, Refusals) {
  put("dir/x", "x");
  testsupport::writeFile(local_.file("plainfile"), "keep");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool requests;  // whether the action may reach the service
    int status = 255;
  } cases[] = {
      {{"get", "/dir", local_.file("plainfile")}, "get: " + local_.file("plainfile") + " Not a directory\n", true},
      // values the option cannot take are usage errors
      {{"get", "-w", "0", "/dir/x"}, "max concurrent threads must between (1 - 10)\n", false, 2},
      {{"get", "-w", "11", "/dir/x"}, "max concurrent threads must between (1 - 10)\n", false, 2},
      {{"get", "--mtime", "x", "/dir"}, "get /dir: parse mtime: not a whole number of days: \"x\"\n", false, 2},
      {{"get", "--start", "a", "/nothing"}, "get: cannot down /nothing:No such file or directory\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    if (!c.requests) {
      EXPECT_TRUE(actionRequests().empty());
    }
  }
  EXPECT_EQ(readFile(local_.file("plainfile")), "keep");

  auto r = tesk({"get", "/missing", local_.file("m")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("getinfo /missing: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("status=404"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(local_.file("m")));
}

// 100 MiB and more go in parallel ranges; one byte less goes through one
// connection. Both in 10 MiB ranges.
TEST_F(Get, RangeWorkersFromOneHundredMebibytes) {
  struct Case {
    int64_t size;
    size_t conns;
  } cases[] = {{100 * MiB, 3}, {100 * MiB - 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string md5 = put("big", content(size_t(c.size), uint32_t(c.size)));
    auto r = tesk({"get", "-w", "3", "/big", local_.file("big")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5Hex(readFile(local_.file("big"))), md5);
    auto gets = rangeGets("/big");
    std::set<std::string> ranges;
    std::set<int> conns;
    for (const auto& g : gets) {
      ranges.insert(g.range);
      conns.insert(g.conn);
    }
    ASSERT_EQ(gets.size(), 10u);
    EXPECT_EQ(ranges.size(), 10u);
    EXPECT_TRUE(ranges.count("bytes=0-10485759"));
    EXPECT_TRUE(ranges.count("bytes=94371840-" + std::to_string(c.size - 1)));
    EXPECT_EQ(conns.size(), c.conns);
  }
}

TEST_F(Get, Continue) {
  const std::string data = content(size_t(25 * MiB + 17), 5);
  const std::string md5 = put("f.bin", data);
  const std::string dst = local_.file("f.bin");

  // A complete file: nothing is fetched.
  testsupport::writeFile(dst, data);
  auto r = tesk({"get", "-c", "/f.bin", dst});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(rangeGets("/f.bin").empty());
  EXPECT_EQ(md5Hex(readFile(dst)), md5);

  // A prefix: only the tail is fetched.
  testsupport::writeFile(dst, data.substr(0, size_t(12 * MiB)));
  r = tesk({"get", "-c", "/f.bin", dst});
  EXPECT_EQ(r.status, 0) << r.err;
  auto gets = rangeGets("/f.bin");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].range, "bytes=12582912-23068671");
  EXPECT_EQ(md5Hex(readFile(dst)), md5);

  // Longer than the object: an error, nothing fetched, the file untouched.
  testsupport::writeFile(dst, data + "extra");
  r = tesk({"get", "-c", "/f.bin", dst});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, dst + ": local file is larger than the remote object\n");
  EXPECT_TRUE(rangeGets("/f.bin").empty());
  EXPECT_EQ(readFile(dst), data + "extra");

  // A continued download into a new file: never executable either.
  r = tesk({"get", "-c", "/f.bin", local_.file("new.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(readFile(local_.file("new.bin"))), md5);
  const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ(fs::status(local_.file("new.bin")).permissions() & exec, fs::perms::none);

  // Without -c the file is fetched again from the start.
  r = tesk({"get", "/f.bin", dst});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(readFile(dst)), md5);
}

TEST_F(Get, DirectorySkipsAnUpToDateCopy) {
  put("d/same.txt", "same");
  put("d/stale.txt", "new!");
  put("d/sub/deep.txt", "deep");
  fs::create_directories(local_.file("d"));
  testsupport::writeFile(local_.file("d/same.txt"), "SAME");  // same size, later time
  testsupport::writeFile(local_.file("d/stale.txt"), "old!");
  // The stale copy is older than the object.
  fs::last_write_time(local_.file("d/stale.txt"), fs::file_time_type::clock::now() - std::chrono::hours(48));
  auto r = tesk({"get", "/d", local_.file("")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(local_.file("d/same.txt")), "SAME");
  EXPECT_TRUE(rangeGets("/d/same.txt").empty());
  EXPECT_EQ(readFile(local_.file("d/stale.txt")), "new!");
  EXPECT_EQ(readFile(local_.file("d/sub/deep.txt")), "deep");
}

TEST_F(Get, NameRange) {
  for (const char* n : {"a", "b", "c", "d"}) put(std::string("flat/") + n, n);
  for (const char* n : {"a", "sub/k", "sub/m", "sub/z", "z"}) put(std::string("nest/") + n, n);
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> got, notGot;
  } cases[] = {
      {{"get", "--start", "b", "--end", "d", "/flat"}, "f1", {"b", "c"}, {"a", "d"}},
      {{"get", "--start", "/flat/c", "/flat"}, "f2", {"c", "d"}, {"a", "b"}},
      {{"get", "--end", "b", "/flat"}, "f3", {"a"}, {"b", "c", "d"}},
      {{"get", "--start", "sub/m", "/nest"}, "n1", {"sub/m", "sub/z", "z"}, {"a", "sub/k"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto args = c.args;
    args.push_back(local_.file(c.dir) + "/");
    auto r = tesk(args);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& g : c.got) {
      EXPECT_EQ(readFile(local_.file(c.dir + "/" + g)), g);
    }
    for (const auto& n : c.notGot) EXPECT_FALSE(fs::exists(local_.file(c.dir + "/" + n))) << n;
  }
}

// A listing refused while a range entry's tree is on its way ends the run:
// no entry of that tree is begun after it. The entries are empty files,
// which need no request, each slowed by a preloaded close; the directory m
// ends the first listing page (50 entries), and the next page is refused
// 300 ms after m's own listing was answered. Its 31 files take four workers
// eight seconds, far more than any loaded machine adds to those 300 ms.
TEST_F(Get, NameRangeBeginsNothingAfterARefusedListing) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // The refusal ends the process while workers are still inside their
  // slowed closes, and ThreadSanitizer's report of descriptors closed at
  // exit fails a check of its own.
  GTEST_SKIP() << "ThreadSanitizer cannot follow a close slowed by the preloaded library";
#endif
#endif
  for (int i = 0; i < 49; ++i) put("d/a" + std::to_string(100 + i), "a");
  for (int i = 0; i < 31; ++i) emu_->putObject(user().bucket, "d/m/e" + std::to_string(100 + i), "");
  for (int i = 0; i < 10; ++i) put("d/z" + std::to_string(100 + i), "z");
  std::atomic<bool> listedM{false};
  rawtest::ForwardServer refusing(emu_->url(), [&](const rawtest::RawRequest& req, testsupport::HttpReply& answer) {
    if (req.method != "GET") return;
    if (req.target == "/" + user().bucket + "/d/m") listedM = true;
    if (req.target != "/" + user().bucket + "/d" || !req.headers.count("x-list-iter")) return;
    for (int i = 0; i < 3000 && !listedM; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answer.status = 403;
    answer.body = R"({"code":40300001,"msg":"refused","id":"t"})";
  });
  tesk_->setEndpoint(refusing.url());
  const std::string out = local_.file("out"), log = local_.file("closes.log");
  testsupport::RunOptions o;
  o.env = tesk_->env();
  o.env["LD_PRELOAD"] = TESK_CLOSE_FAULT_LIB;
  o.env["TESK_TEST_CLOSE_DIR"] = out;
  o.env["TESK_TEST_CLOSE_DELAY_MS"] = "1000";
  o.env["TESK_TEST_CLOSE_LOG"] = log;
  o.cwd = tesk_->dir();
  o.timeout_seconds = 30 * testsupport::kSlowdown;
  auto r = testsupport::run({e2e::teskPath(), "get", "-w", "4", "--start", "/d/m", "/d", out}, o);
  if (!fileExists(log)) {
    GTEST_SKIP() << "this build does not hand close on to a preloaded library; the files cannot be slowed";
  }
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err.rfind("ls /d: ", 0), 0u) << r.err;
  ASSERT_TRUE(listedM.load());
  // Four workers at a second a file had begun about four when the refusal
  // came; all 31 means they went on after it.
  size_t made = 0;
  for (const auto& f : fs::directory_iterator(out + "/m")) made += f.is_regular_file();
  EXPECT_LT(made, 31u);
  EXPECT_FALSE(fs::exists(out + "/z100"));
}

TEST_F(Get, ProgressBarOnATerminalLabelledWithTheLocalPath) {
  const std::string md5 = put("bar.bin", content(size_t(3 * MiB), 21));
  const std::string dst = local_.file("bar.bin");
  auto r = e2e::runOnPty({e2e::teskPath(), "get", "/bar.bin", dst}, tesk_->env(), false, {}, true);
  EXPECT_EQ(r.status, 0) << r.tty;
  EXPECT_NE(r.tty.find("bar.bin"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("100%"), std::string::npos) << r.tty;
  EXPECT_EQ(md5Hex(readFile(dst)), md5);
  // A continued download that has nothing left to fetch still ends its bar.
  emu_->mark();
  r = e2e::runOnPty({e2e::teskPath(), "get", "-c", "/bar.bin", dst}, tesk_->env(), false, {}, true);
  EXPECT_EQ(r.status, 0) << r.tty;
  EXPECT_TRUE(rangeGets("/bar.bin").empty());
  EXPECT_NE(r.tty.find("100%"), std::string::npos) << r.tty;
  ASSERT_FALSE(r.tty.empty());
  EXPECT_EQ(r.tty.back(), '\n');
  // Quiet: no bar.
  r = e2e::runOnPty({e2e::teskPath(), "-q", "get", "/bar.bin", dst}, tesk_->env(), false, {}, true);
  EXPECT_EQ(r.status, 0) << r.tty;
  EXPECT_EQ(r.tty.find('%'), std::string::npos) << r.tty;
}

// Fault rules of the emulator, each against the bytes left on disk.
TEST_F(Get, SurvivesTwoCutConnections) {
  const std::string md5 = put("cut.bin", content(3 * MiB, 9));
  emu_->addFault("GET:/" + user().bucket + "/cut.bin:cut=1000:2");
  auto r = tesk({"get", "/cut.bin", local_.file("cut.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(readFile(local_.file("cut.bin"))), md5);
  EXPECT_EQ(rangeGets("/cut.bin").size(), 3u);
}

TEST_F(Get, ChunkFailingThreeTimesLeavesAPrefixThatContinueCompletes) {
  const std::string data = content(size_t(25 * MiB), 11);
  const std::string md5 = put("p.bin", data);
  const std::string obj = "/" + user().bucket + "/p.bin";
  emu_->addFault("GET:" + obj + ":delay=1:1");  // the first chunk passes
  emu_->addFault("GET:" + obj + ":503:3");      // the second fails three times
  auto r = tesk({"get", "/p.bin", local_.file("p.bin")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("status=503"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("get /p.bin", 0), 0u) << r.err;
  const std::string left = readFile(local_.file("p.bin"));
  EXPECT_EQ(left.size(), size_t(10 * MiB));
  EXPECT_EQ(md5Hex(left), md5Hex(data.substr(0, left.size())));
  EXPECT_EQ(rangeGets("/p.bin").size(), 4u);

  r = tesk({"get", "-c", "/p.bin", local_.file("p.bin")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(readFile(local_.file("p.bin"))), md5);
  EXPECT_EQ(rangeGets("/p.bin").size(), 2u);
}

TEST_F(Get, KilledMidDownloadLeavesAPrefixThatContinueCompletes) {
  const std::string data = content(size_t(45 * MiB), 13);
  const std::string md5 = put("k.bin", data);
  const std::string obj = "/" + user().bucket + "/k.bin";
  emu_->addFault("GET:" + obj + ":delay=1:1");
  emu_->addFault("GET:" + obj + ":delay=20000:0");  // the rest hangs for a while
  const std::string dst = local_.file("k.bin");

  std::vector<std::string> env;
  for (const auto& [k, v] : tesk_->env()) {
    if (v) env.push_back(k + "=" + *v);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::string tesk = e2e::teskPath();
    execl(tesk.c_str(), tesk.c_str(), "get", "/k.bin", dst.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for the first chunk on disk, then kill while the next is awaited.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat st{};
    if (::stat(dst.c_str(), &st) == 0 && st.st_size >= 10 * MiB) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string left = readFile(dst);
  ASSERT_EQ(left.size(), size_t(10 * MiB));
  EXPECT_EQ(md5Hex(left), md5Hex(data.substr(0, left.size())));

  emu_->clearFaults();
  auto r = tesk({"get", "-c", "/k.bin", dst});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(readFile(dst)), md5);
  EXPECT_EQ(rangeGets("/k.bin").size(), 4u);
}

TEST_F(Get, EntryDeletedAfterListingIsDoneWithoutRetries) {
  put("d/keep.txt", "keep");
  put("d/gone.txt", "gone");
  put("d/z.txt", "zed");
  emu_->addFault("GET:/" + user().bucket + "/d/gone.txt:404:0");
  // A pause between tries would now outlast the run's time limit.
  tesk_->setEnv("TESK_RETRY_UNIT_MS", "60000");
  auto r = tesk({"get", "/d", local_.file("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "get /d/gone.txt: gone since the listing; not fetched\n");
  EXPECT_EQ(rangeGets("/d/gone.txt").size(), 1u);
  EXPECT_EQ(readFile(local_.file("out/keep.txt")), "keep");
  EXPECT_EQ(readFile(local_.file("out/z.txt")), "zed");
}

// --checksum: the digest of the bytes written (a kept prefix read first)
// against the object's MD5; a file that fails is removed, not kept as good.
TEST_F(Get, ChecksumChecksTheBytesWritten) {
  const std::string data = content(size_t(3 * MiB), 31);
  const std::string md5 = put("sum.bin", data);
  const std::string dst = local_.file("sum.bin");
  auto r = tesk({"get", "--checksum", "/sum.bin", dst});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(md5Hex(readFile(dst)), md5);

  // A continued download: the kept prefix counts toward the digest, so a
  // prefix that is not the object's start is found out.
  testsupport::writeFile(dst, data.substr(0, size_t(MiB) + 7));
  r = tesk({"get", "-c", "--checksum", "/sum.bin", dst});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(md5Hex(readFile(dst)), md5);
  std::string bad = data.substr(0, size_t(MiB));
  bad[100] ^= 1;
  testsupport::writeFile(dst, bad);
  r = tesk({"get", "-c", "--checksum", "/sum.bin", dst});
  EXPECT_EQ(r.status, 255);
  const std::string badMd5 = md5Hex(bad + data.substr(size_t(MiB)));
  EXPECT_EQ(r.err, "get /sum.bin: MD5 mismatch: the service holds " + md5 + ", the bytes received give " + badMd5 +
                       "; " + dst + " removed\n");
  EXPECT_FALSE(fs::exists(dst));
  // Without --checksum the same prefix goes unnoticed (the old behaviour).
  testsupport::writeFile(dst, bad);
  EXPECT_EQ(tesk({"get", "-c", "/sum.bin", dst}).status, 0);
  EXPECT_EQ(md5Hex(readFile(dst)), badMd5);

  // A body changed on the way, in the first of three ranges.
  emu_->addFault("GET:/" + user().bucket + "/big.bin:flip=4242:1");
  const std::string big = content(size_t(25 * MiB), 32);
  const std::string bigMd5 = put("big.bin", big);
  std::string flipped = big;
  flipped[4242] ^= char(0xff);
  r = tesk({"get", "--checksum", "/big.bin", local_.file("big.bin")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("get /big.bin: MD5 mismatch: the service holds " + bigMd5 + ", the bytes received give " +
                       md5Hex(flipped)),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(local_.file("big.bin")));
}

// Hex digits of a digest are the same in either case: a service that
// answers in upper case has the file kept, for one file and a directory.
TEST_F(Get, ChecksumTakesADigestInUpperCase) {
  const std::string data = content(size_t(MiB) + 3, 33);
  put("up/a.bin", data);
  rawtest::ForwardServer upper(emu_->url(), [](const rawtest::RawRequest&, testsupport::HttpReply& answer) {
    for (auto& [name, value] : answer.headers)
      if (name == "content-md5" || name == "etag")
        for (char& ch : value) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  });
  tesk_->setEndpoint(upper.url());
  for (const std::string remote : {"/up/a.bin", "/up"}) {
    SCOPED_TRACE(remote);
    const std::string dst = local_.file(remote == "/up" ? "dir" : "a.bin");
    auto r = tesk({"get", "--checksum", remote, dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(md5Hex(readFile(remote == "/up" ? dst + "/a.bin" : dst)), md5Hex(data));
  }
}

TEST_F(Get, ChecksumOfADirectoryUsesTheAnswersDigestAndTriesAgain) {
  const std::string a = put("d/a.bin", content(size_t(MiB), 33));
  const std::string b = put("d/b.bin", content(size_t(MiB), 34));
  // One changed answer: that attempt fails its check and the file is
  // fetched again; every other answer corrupted: the entry fails for good.
  emu_->addFault("GET:/" + user().bucket + "/d/a.bin:flip=0:1");
  emu_->addFault("GET:/" + user().bucket + "/d/b.bin:flip=0:0");
  testsupport::RunOptions o;
  o.env = tesk_->env();
  o.env["TESK_RETRY_UNIT_MS"] = "0";
  o.timeout_seconds = 50;
  emu_->mark();
  auto r = testsupport::run({e2e::teskPath(), "get", "--checksum", "/d", local_.file("out") + "/"}, o);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(md5Hex(readFile(local_.file("out/a.bin"))), a);
  EXPECT_EQ(rangeGets("/d/a.bin").size(), 2u);
  EXPECT_EQ(rangeGets("/d/b.bin").size(), 10u);
  EXPECT_FALSE(fs::exists(local_.file("out/b.bin")));
  EXPECT_NE(r.err.find("get /d/b.bin: MD5 mismatch: the service holds " + b), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("a.bin"), std::string::npos) << r.err;
}

// A service that reports no digest: one line says the file was not checked.
TEST(GetNoDigest, ChecksumSaysTheFileWasNotVerified) {
  using rawtest::RawRequest;
  using rawtest::reply;
  rawtest::RawServer srv([&](const RawRequest& q) {
    if (q.target.find("?usage") != std::string::npos) return reply(200, "OK", "0");
    if (q.method == "HEAD") return reply(200, "OK", "", {"x-nimbra-file-type: file", "x-nimbra-file-size: 4"});
    return reply(206, "Partial Content", "data", {"Content-Range: bytes 0-3/4"});
  });
  e2e::Tesk tesk(srv.url());
  ASSERT_EQ(tesk({"login", "tb", "op", "password1"}).status, 0);
  testsupport::TempDir top;
  auto r = tesk({"get", "--checksum", "/f.txt", top.file("f.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "get /f.txt: not verified: the service reports no MD5 for it\n");
  EXPECT_EQ(readFile(top.file("f.txt")), "data");
}

// Entries go to the workers in batches, so a directory of many files in
// nested directories (whose files are listed before the directory itself)
// must still arrive whole, each file in its place.
TEST_F(Get, ManyFilesInNestedDirectoriesArriveWhole) {
  std::map<std::string, std::string> want;
  for (int i = 0; i < 120; ++i) {
    const std::string name = (i % 3 == 0 ? "" : i % 3 == 1 ? "a/" : "a/b/c/") + ("f" + std::to_string(i));
    want[name] = "file " + std::to_string(i) + std::string(size_t(i) * 7, 'x');
    put("t/" + name, want[name]);
  }
  for (const char* w : {"1", "4", "10"}) {
    const std::string out = local_.file(std::string("out") + w);
    auto r = tesk({"get", "-w", w, "/t", out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& [name, data] : want) EXPECT_EQ(readFile(out + "/" + name), data) << "-w " << w << " " << name;
  }
}

// A worker that gives up on an entry leaves the rest of its batch to the
// others: every other file still arrives. With one worker nobody is left,
// and the run says what was not fetched.
TEST_F(Get, AWorkerGivingUpPassesTheRestOfItsBatchOn) {
  for (int i = 0; i < 40; ++i) put("g/f" + std::to_string(100 + i), "content " + std::to_string(i));
  put("g/bad", "never fetched");
  emu_->addFault("GET:/" + user().bucket + "/g/bad:500:0");
  auto run = [&](const std::string& w, const std::string& out) {
    testsupport::RunOptions o;
    o.env = tesk_->env();
    o.env["TESK_RETRY_UNIT_MS"] = "1";
    o.cwd = tesk_->dir();
    o.timeout_seconds = 50;
    return testsupport::run({e2e::teskPath(), "get", "-w", w, "/g", out}, o);
  };
  const std::string two = local_.file("two");
  auto r = run("2", two);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("get /g/bad: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("every worker gave up"), std::string::npos) << r.err;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(readFile(two + "/f" + std::to_string(100 + i)), "content " + std::to_string(i)) << i;
  }
  auto one = run("1", local_.file("one"));
  EXPECT_EQ(one.status, 255);
  EXPECT_NE(one.err.find("every worker gave up; 40 entries were not fetched"), std::string::npos) << one.err;
}

// A service that lists names leading out of the target directory.
TEST(GetHostile, NamesLeavingTheTargetWriteNothingOutside) {
  using rawtest::RawRequest;
  using rawtest::reply;
  const std::string listing =
      R"({"files":[)"
      R"({"type":"text/plain","name":"../escape.txt","length":4,"last_modified":1},)"
      R"({"type":"text/plain","name":"a/../../escape2.txt","length":4,"last_modified":1},)"
      R"({"type":"text/plain","name":"/abs.txt","length":4,"last_modified":1},)"
      R"({"type":"text/plain","name":"ok.txt","length":4,"last_modified":1}],"iter":"g2gCZAAEbmV4dGQAA2VvZg"})";
  rawtest::RawServer srv([&](const RawRequest& q) {
    if (q.target.find("?usage") != std::string::npos) return reply(200, "OK", "0");
    if (q.method == "HEAD" && q.target == "/tb/d") return reply(200, "OK", "", {"x-nimbra-file-type: folder"});
    if (q.method == "HEAD") {
      return reply(200, "OK", "", {"x-nimbra-file-type: file", "x-nimbra-file-size: 4"});
    }
    if (q.target == "/tb/d") return reply(200, "OK", listing);
    return reply(200, "OK", "data");
  });
  e2e::Tesk tesk(srv.url());
  ASSERT_EQ(tesk({"login", "tb", "op", "password1"}).status, 0);
  testsupport::TempDir top;
  fs::create_directories(top.file("in/target"));
  auto r = tesk({"get", "/d", top.file("in/target")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(readFile(top.file("in/target/d/ok.txt")), "data");
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(top.path())) found.push_back(e.path().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{top.file("in"), top.file("in/target"), top.file("in/target/d"),
                                             top.file("in/target/d/ok.txt")}));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  // Each refused name is reported (by the walk, or by the local check).
  for (const char* name : {"../escape.txt", "a/../../escape2.txt", "/abs.txt"}) {
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
  }

  // The name-range mode lists one level and joins bare names only.
  fs::create_directories(top.file("in/range"));
  r = tesk({"get", "--start", "a", "/d", top.file("in/range") + "/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("../escape.txt"), std::string::npos) << r.err;
  for (const auto& e : fs::recursive_directory_iterator(top.file("in/range"))) {
    EXPECT_EQ(e.path().string(), top.file("in/range/ok.txt"));
  }
  EXPECT_FALSE(fs::exists(top.file("in/escape.txt")));
  for (const auto& q : srv.requests()) {
    EXPECT_EQ(q.target.find("escape"), std::string::npos) << q.target;
    EXPECT_EQ(q.target.find("abs"), std::string::npos) << q.target;
  }
}

}  // namespace
