// Streams against the emulator: cat and get REMOTE - (objects to standard
// output, in order, a large one in parallel ranges; a closed pipe; a failure
// in the middle) and put - REMOTE (standard input to one object: one PUT or
// parallel parts, retries from the buffers, never a partial object).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "e2e/fixture.h"
#include "e2e/harness.h"

namespace stream_test {

using testsupport::fileExists;
using testsupport::pattern;
using testsupport::readFile;

constexpr int64_t MiB = 1024 * 1024;

// The sanitizers' own memory makes a resident-size bound meaningless, and
// their pace makes a gigabyte slow.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define STREAM_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define STREAM_TEST_SANITIZED 1
#endif
#endif
#ifdef STREAM_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class Streams : public e2e::Fixture {
 protected:
  e2e::Options options() const override { return {.faults = true}; }

  testsupport::RunResult tesk(std::vector<std::string> args, const std::string& input = "") {
    emu_->mark();
    return (*tesk_)(std::move(args), input);
  }
  // A bash script run with the profile's environment; $0 is tesk, $1... the
  // arguments given.
  testsupport::RunResult shell(const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"/bin/bash", "-c", script, e2e::teskPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::RunOptions opts;
    opts.env = tesk_->env();
    opts.cwd = tesk_->dir();
    opts.timeout_seconds = 60;
    emu_->mark();
    return testsupport::run(argv, opts);
  }
  // Requests for the object at path: "METHOD Range-or-stage".
  std::vector<nlohmann::json> requestsFor(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (auto& e : settledLog()) {
      if (e.value("target", "") == "/" + user().bucket + path) out.push_back(e);
    }
    return out;
  }
  // The requests since the mark but the login check of the run.
  std::vector<nlohmann::json> objectRequests() {
    auto log = settledLog();
    if (!log.empty()) log.erase(log.begin());
    return log;
  }
  static size_t count(const std::vector<nlohmann::json>& log, const std::string& stage) {
    size_t n = 0;
    for (auto& e : log) n += e2e::logHeader(e, "X-Nimbra-Multi-Stage") == stage;
    return n;
  }
};

// ---- cat and get - ----

// Objects come out one after the other, whole; one of 100 MiB or more in
// 10 MiB ranges over several connections, still in order.
TEST_F(Streams, CatWritesEachObjectInOrder) {
  const std::string a = "first\n", b = pattern(size_t(3 * MiB + 5), 2), big = pattern(size_t(120 * MiB + 7), 3);
  put("a.txt", a);
  put("d/b.bin", b);
  put("big.bin", big);
  auto r = tesk({"cat", "/a.txt", "/big.bin", "d/b.bin", "/a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == a + big + b + a) << "output of " << r.out.size() << " bytes differs";
  EXPECT_EQ(r.err, "");
  std::set<int> conns;
  size_t ranges = 0;
  for (auto& e : requestsFor("/big.bin")) {
    if (e.value("method", "") != "GET") continue;
    ++ranges;
    conns.insert(e.value("conn", 0));
  }
  EXPECT_EQ(ranges, 13u);
  EXPECT_GT(conns.size(), 1u);

  // get REMOTE - is the same for one file, and with --checksum it is checked.
  r = tesk({"get", "--checksum", "/big.bin", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == big);
  EXPECT_EQ(r.err, "");
}

// What cannot be sent is reported, the rest still comes out, status 255;
// refused before anything is fetched: a directory, -c, a name range.
TEST_F(Streams, RefusalsAreReportedAndTheRestGoesOn) {
  put("a.txt", "A");
  put("dir/x.txt", "X");
  auto r = tesk({"cat", "/a.txt", "/dir", "/missing", "/a.txt"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "AA");
  EXPECT_NE(r.err.find("cat /dir: is a directory"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cat /missing: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("404"), std::string::npos) << r.err;

  const struct {
    std::vector<std::string> args;
    std::string message;
    int status = 255;
  } refused[] = {
      {{"get", "/dir", "-"}, "get /dir: a directory cannot go to standard output"},
      {{"get", "-c", "/a.txt", "-"}, "standard output takes one file"},
      {{"get", "--start", "a", "/dir", "-"}, "standard output takes one file"},
      {{"get", "/dir/*.txt", "-"}, "standard output takes one file"},
      {{"cat", "-w", "11", "/a.txt"}, "max concurrent threads", 2},  // a value -w cannot take
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.args[1]);
    r = tesk(k.args);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(k.message), std::string::npos) << r.err;
    for (auto& e : objectRequests()) EXPECT_NE(e.value("method", ""), "GET") << e.dump();
  }

  // A dry run says what it would do and fetches nothing.
  r = tesk({"get", "-n", "/a.txt", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "get /a.txt to - (dry run)\n");
  for (auto& e : objectRequests()) EXPECT_NE(e.value("method", ""), "GET") << e.dump();
}

// A reader that stops reading (head) ends the run at once, without a word:
// status 141 as the shell reports SIGPIPE, also when the signal is ignored
// and the write fails instead.
TEST_F(Streams, AClosedPipeEndsTheRunQuietly) {
  put("big.bin", pattern(size_t(150 * MiB), 4));
  for (const char* setup : {"", "trap '' PIPE; "}) {
    SCOPED_TRACE(setup);
    auto r = shell(std::string(setup) + "\"$0\" cat /big.bin 2>\"$1\" | head -c 100 | wc -c; echo ${PIPESTATUS[0]}",
                   {tesk_->dir() + "/err"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "100\n141\n");
    EXPECT_EQ(readFile(tesk_->dir() + "/err"), "");
  }
}

// A range that fails for good after some bytes went out ends the run: what
// came out is an exact prefix of the object. A failure before the first byte
// of an object only fails that object.
TEST_F(Streams, AFailureInTheMiddleEndsTheStreamAtAWholeRange) {
  const std::string big = pattern(size_t(110 * MiB), 5);
  put("big.bin", big);
  put("b.txt", "B");
  // One range worker, so that the first four ranges are the ones let through.
  emu_->addFault("GET:/" + user().bucket + "/big.bin:delay=0:4");
  emu_->addFault("GET:/" + user().bucket + "/big.bin:500:0");
  auto r = tesk({"cat", "-w", "1", "/big.bin", "/b.txt"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("cat /big.bin: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("500"), std::string::npos) << r.err;
  ASSERT_EQ(r.out.size(), size_t(40 * MiB));
  EXPECT_TRUE(big.compare(0, r.out.size(), r.out) == 0) << "not a prefix of the object";

  emu_->clearFaults();
  emu_->addFault("GET:/" + user().bucket + "/big.bin:500:0");
  r = tesk({"cat", "/big.bin", "/b.txt"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "B");
  EXPECT_NE(r.err.find("cat /big.bin: "), std::string::npos) << r.err;

  // get - --checksum: bytes changed on the way are told, status 255.
  emu_->clearFaults();
  emu_->addFault("GET:/" + user().bucket + "/b.txt:flip=0:1");
  r = tesk({"get", "--checksum", "/b.txt", "-"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("get /b.txt: MD5 mismatch: the service holds " + e2e::md5Hex("B")), std::string::npos)
      << r.err;
}

// cat of 1 GiB holds the memory of a get, not of the object: with -w 5, the
// five ranges being fetched, the one being written and a spare (10 MiB
// each), plus the program's own 20 MiB.
TEST_F(Streams, CatOfAGibibyteKeepsTheMemoryOfAGet) {
  const int64_t size = kSanitized ? 200 * MiB : 1024 * MiB;
  // A sparse object with its offset stamped on every MiB: cheap to make, and
  // a misplaced range shows.
  const std::string stored = this->stored("huge.bin");
  {
    int fd = ::open(stored.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    for (int64_t at = 0; at < size; at += MiB) {
      const std::string stamp = std::to_string(at);
      ASSERT_EQ(::pwrite(fd, stamp.data(), stamp.size(), at), ssize_t(stamp.size()));
    }
    ::close(fd);
  }
  emu_->recount();
  auto r = shell("/usr/bin/time -f %M -o \"$1\" \"$0\" cat -w 5 /huge.bin | cmp - \"$2\" && cat \"$1\"",
                 {tesk_->dir() + "/rss", stored});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const long kib = std::stol(r.out);
  std::cout << "cat of " << size / MiB << " MiB: peak RSS " << kib / 1024 << " MiB\n";
  if (kSanitized) GTEST_SKIP() << "resident size not comparable under a sanitizer";
  EXPECT_LE(kib, (5 + 2) * 10 * 1024 + 20 * 1024);
}

// ---- put - ----

// Standard input that ends within its first 10 MiB is one PUT; longer input
// goes as a multipart upload of unknown length, parts side by side.
TEST_F(Streams, PutFromStandardInputOnePutOrParts) {
  const struct {
    const char* name;
    size_t size;
    std::vector<std::string> options;
    size_t parts;  // 0: one PUT
  } cases[] = {
      {"empty", 0, {}, 0},
      {"short", 1000, {"--checksum"}, 0},
      {"exactly one part", size_t(10 * MiB), {}, 0},
      {"one byte more", size_t(10 * MiB + 1), {"-w", "1"}, 2},
      {"several parts", size_t(35 * MiB), {"-w", "3", "--checksum"}, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string data = pattern(k.size, unsigned(k.size % 89 + 1));
    const std::string path = "/in/" + std::to_string(k.size);
    std::vector<std::string> args = {"put"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.insert(args.end(), {"-", path});
    auto r = tesk(args, data);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(stored(path.substr(1))) == data);
    const bool checksum = k.options.size() && k.options.back() == "--checksum";
    auto log = requestsFor(path);
    size_t puts = 0;
    for (auto& e : log) puts += e.value("method", "") == "PUT";
    if (k.parts == 0) {
      EXPECT_EQ(puts, 1u);
      EXPECT_EQ(count(log, "initiate"), 0u);
      for (auto& e : log) {
        if (e.value("method", "") == "PUT") {
          EXPECT_EQ(e2e::logHeader(e, "Content-MD5"), checksum ? e2e::md5Hex(data) : "");
        }
      }
      continue;
    }
    EXPECT_EQ(count(log, "initiate"), 1u);
    EXPECT_EQ(count(log, "upload"), k.parts);
    ASSERT_EQ(count(log, "complete"), 1u);
    for (auto& e : log) {
      if (e2e::logHeader(e, "X-Nimbra-Multi-Stage") == "complete") {
        EXPECT_EQ(e2e::logHeader(e, "X-Nimbra-Multi-Md5"), checksum ? e2e::md5Hex(data) : "");
      }
    }
  }
}

// No object name, a directory, a dry run: nothing is written.
TEST_F(Streams, PutFromStandardInputNeedsAnObjectName) {
  put("dir/x.txt", "X");
  for (const char* target : {"/dir", "/dir/", "/new/"}) {
    SCOPED_TRACE(target);
    auto r = tesk({"put", "-", target}, "data");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("is a directory; name the object standard input goes to"), std::string::npos) << r.err;
    for (auto& e : settledLog()) EXPECT_NE(e.value("method", ""), "PUT") << e.dump();
  }
  auto r = tesk({"put", "-n", "-", "/dir/y.txt"}, "data");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "put - to /dir/y.txt (dry run)\n");
  for (auto& e : settledLog()) EXPECT_NE(e.value("method", ""), "PUT") << e.dump();
  EXPECT_FALSE(fileExists(stored("dir/y.txt")));
}

// A part refused twice goes again from its buffer and the object is whole;
// a part that keeps failing fails the run and the upload is never completed.
TEST_F(Streams, FailedPartsAreRetriedOrTheUploadIsLeftIncomplete) {
  const std::string data = pattern(size_t(25 * MiB), 6);
  const std::string rule = "PUT:/" + user().bucket + "/in/s.bin:";
  emu_->addFault(rule + "delay=0:2");  // the initiation and one part
  emu_->addFault(rule + "503:2");
  auto r = tesk({"put", "-w", "2", "-", "/in/s.bin"}, data);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readFile(stored("in/s.bin")) == data);
  auto log = requestsFor("/in/s.bin");
  EXPECT_EQ(count(log, "upload"), 5u);
  EXPECT_EQ(count(log, "complete"), 1u);

  emu_->clearFaults();
  emu_->addFault("PUT:/" + user().bucket + "/in/u.bin:delay=0:2");
  emu_->addFault("PUT:/" + user().bucket + "/in/u.bin:503:0");
  r = tesk({"put", "-w", "2", "-", "/in/u.bin"}, data);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("put - to /in/u.bin: upload multipart error: status=503"), std::string::npos) << r.err;
  log = requestsFor("/in/u.bin");
  EXPECT_EQ(count(log, "complete"), 0u);
  EXPECT_GE(count(log, "upload"), 10u);  // the failing part had its ten tries
  EXPECT_FALSE(fileExists(stored("in/u.bin")));
}

// Thirty parts from a pipe hold at most (w + 1) of them at once: 60 MiB
// with -w 5, plus the program (the gigabyte is bench/stream_bench.sh's).
TEST_F(Streams, PutFromAPipeHoldsAtMostWorkersPlusOneParts) {
  const int64_t size = kSanitized ? 100 * MiB : 300 * MiB;
  auto r = shell("head -c \"$2\" /dev/zero | /usr/bin/time -f %M -o \"$1\" \"$0\" put -w 5 - /zero.bin && cat \"$1\"",
                 {tesk_->dir() + "/rss", std::to_string(size)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct stat st{};
  ASSERT_EQ(::stat(stored("zero.bin").c_str(), &st), 0);
  EXPECT_EQ(int64_t(st.st_size), size);
  const long kib = std::stol(r.out);
  std::cout << "put - of " << size / MiB << " MiB: peak RSS " << kib / 1024 << " MiB\n";
  if (kSanitized) GTEST_SKIP() << "resident size not comparable under a sanitizer";
  EXPECT_LE(kib, 96 * 1024);
}

}  // namespace stream_test
