// The ranged downloader against an in-memory object: ranges asked for,
// order and completeness of what is written, resumption, and failures.
#include "partial/downloader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "common/io.h"
#include "common/stop.h"
#include "partial/chunk.h"
#include "support/test_support.h"

namespace {

// Each downloader test puts a FakeObject behind the fetch callback, runs Download through
// downloadWithin, and compares what reached the file or writer byte for byte with the object. The
// file at path() is both input and output: its length decides where fetching resumes, so a test
// writes or removes it before building the downloader. The rule behind the failure cases is that
// whatever was written is an exact prefix of the object in whole chunks, which a later run can
// continue. Hooks may run on several workers at once, so the state they share is atomic or locked.
// The last test drives ChunksSorter directly with its own threads.
constexpr int64_t MiB = 1024 * 1024;

// A xorshift generator with a fixed seed fills the object, so every run sees the same bytes and a
// chunk written at the wrong place shows up in a comparison. A shorter object is a prefix of a
// longer one: makeObject(100) equals the first 100 bytes of makeObject(150).
std::string makeObject(int64_t size) {
  std::string s(size_t(size), '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// Serves ranges of an object and records what was asked.
struct FakeObject {
  explicit FakeObject(std::string d) : data(std::move(d)) {}
  std::string data;
  std::mutex mu;
  // One entry per call in order of arrival, so a retried range appears once for each attempt.
  std::vector<std::pair<int64_t, int64_t>> ranges;
  // Optional override: returns true when it produced the answer itself.
  std::function<bool(int64_t, int64_t, common::Result<std::string>&)> hook;

  // The returned function keeps a pointer to this object, which must outlive the downloader using
  // it. Both ends of a range are inclusive: 300 to 599 is 300 bytes.
  partial::ChunkDownFunc func() {
    return [this](int64_t start, int64_t end, std::string* bytes) {
      {
        // The lock covers only the record. Holding it during the hook would make the fetches run
        // one after another and hide any overlap between workers.
        std::lock_guard<std::mutex> lk(mu);
        ranges.emplace_back(start, end);
      }
      // A reused or retried buffer must arrive cleared, since the bytes are appended below and
      // leftovers would make the chunk too long.
      EXPECT_TRUE(bytes->empty());
      common::Result<std::string> r;
      // A hook that returns false leaves the answer to the object, so it can also serve just to
      // observe a call or cause a side effect.
      if (!hook || !hook(start, end, r)) r.value = data.substr(size_t(start), size_t(end - start + 1));
      bytes->append(r.value);
      return r.err;
    };
  }
  size_t calls() {
    std::lock_guard<std::mutex> lk(mu);
    return ranges.size();
  }
};

// Download with a deadline: a hang fails the run at once instead of at the
// test runner's timeout.
common::Error downloadWithin(partial::MultiPartialDownloader& d, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto fut = std::async(std::launch::async, [&d] { return d.Download(); });
  if (fut.wait_for(limit) != std::future_status::ready) {
    // Failing an assertion here would not help: the destructor of a future from std::async waits
    // for its task, so leaving the function would hang as well.
    std::fprintf(stderr, "Download did not return within its deadline\n");
    std::abort();
  }
  return fut.get();
}

class Downloader : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("obj"); }
  // Append mode puts new chunks after the bytes already present, which is what resuming relies on.
  // O_CREAT means the file exists, perhaps empty, from this call on.
  std::unique_ptr<common::File> openAppend() {
    auto f = common::File::open(path(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    EXPECT_TRUE(f.ok()) << f.err.text();
    return std::move(f.value);
  }
  testsupport::TempDir dir_;
};

TEST_F(Downloader, FetchesTheMissingRangesInOrder) {
  struct Case {
    const char* name;
    // The sizes are bytes. For 1000 bytes in chunks of 300 there are four ranges, the last holding
    // 100; a resumed download of 4 MiB + 1234 with 4 MiB present asks for the 1234 missing bytes
    // alone.
    int64_t size, present, chunk;
    int works;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // empty: not checked
  } cases[] = {
      {"25 MiB in 10 MiB chunks", 25 * MiB, 0, 10 * MiB, 1,
       {{0, 10 * MiB - 1}, {10 * MiB, 20 * MiB - 1}, {20 * MiB, 25 * MiB - 1}}},
      {"short last chunk", 1000, 0, 300, 2, {{0, 299}, {300, 599}, {600, 899}, {900, 999}}},
      {"exact multiple", 900, 0, 300, 3, {{0, 299}, {300, 599}, {600, 899}}},
      {"more workers than chunks", 500, 0, 300, 10, {{0, 299}, {300, 499}}},
      {"resume at 4 MiB", 4 * MiB + 1234, 4194304, MiB, 2, {{4194304, 4194304 + 1233}}},
      {"resume mid-way", 10000, 3333, 1000, 4, {}},
      {"many chunks, many workers", 200000, 0, 997, 7, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObject obj(makeObject(c.size));
    testsupport::writeFile(path(), obj.data.substr(0, size_t(c.present)));
    auto out = openAppend();
    auto d = partial::NewMultiPartialDownloader(path(), c.size, c.chunk, out.get(), c.works, obj.func());
    ASSERT_FALSE(downloadWithin(*d)) ;
    out->close();
    // The local size is the one found before fetching, not the length of the finished file.
    EXPECT_EQ(d->localSize(), c.present);
    EXPECT_TRUE(testsupport::readFile(path()) == obj.data) << "bytes on disk differ from the object";
    if (!c.ranges.empty()) {
      auto got = obj.ranges;
      // Workers record their ranges in whatever order they run, so only the set of ranges is
      // compared; the order of the bytes is checked through the file.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, c.ranges);
    }
  }
}

TEST_F(Downloader, NothingToFetch) {
  struct Case {
    const char* name;
    int64_t size;
    bool fileExists;
  } cases[] = {
      {"local file already complete", 5000, true},
      {"empty object, no local file", 0, false},
      {"empty object, empty local file", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 5000 bytes left by the first case would otherwise count as a local file larger than the
    // empty object.
    std::remove(path().c_str());
    FakeObject obj(makeObject(c.size));
    if (c.fileExists) testsupport::writeFile(path(), obj.data);
    common::BytesWriter sink;
    auto d = partial::NewMultiPartialDownloader(path(), c.size, 1000, &sink, 3, obj.func());
    EXPECT_FALSE(downloadWithin(*d));
    EXPECT_EQ(obj.calls(), 0u);
    EXPECT_EQ(sink.data().size(), 0u);
  }
}

// The first 100 local bytes match the object, so length alone causes the refusal. It is reported
// as an error, unlike a file of equal length, which counts as done.
TEST_F(Downloader, LocalFileLongerThanTheObjectFetchesNothing) {
  FakeObject obj(makeObject(100));
  testsupport::writeFile(path(), makeObject(150));
  common::BytesWriter sink;
  auto d = partial::NewMultiPartialDownloader(path(), 100, 30, &sink, 2, obj.func());
  common::Error err = downloadWithin(*d);
  EXPECT_EQ(err.text(), path() + ": local file is larger than the remote object");
  EXPECT_EQ(obj.calls(), 0u);
  EXPECT_EQ(sink.data().size(), 0u);
}

TEST_F(Downloader, UnreadableLocalPathIsReportedBeforeAnyFetch) {
  FakeObject obj(makeObject(100));
  testsupport::writeFile(dir_.file("plain"), "x");
  common::BytesWriter sink;
  // A path below a regular file cannot be examined (not "does not exist").
  auto d = partial::NewMultiPartialDownloader(dir_.file("plain/obj"), 100, 30, &sink, 2, obj.func());
  // Building the downloader returns no error, so a failed look at the local path has to come out
  // of Download.
  common::Error err = downloadWithin(*d);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("plain/obj"), std::string::npos) << err.text();
  EXPECT_EQ(obj.calls(), 0u);
}

// A chunk that fails every attempt while later chunks are fine: its error
// comes back, exactly the chunks before it are written, nothing hangs.
TEST_F(Downloader, ChunkFailingThreeTimesLeavesAnExactPrefix) {
  for (int works : {1, 3, 8}) {
    SCOPED_TRACE(works);
    std::remove(path().c_str());
    FakeObject obj(makeObject(10 * 1000));
    std::atomic<int> failed{0};
    obj.hook = [&](int64_t start, int64_t, common::Result<std::string>& r) {
      // Offset 4000 is the fifth chunk, so exactly four chunks may be written. With more workers,
      // later chunks may already be fetched and must be dropped, not written after the gap.
      if (start != 4000) return false;
      ++failed;
      r.err = common::newError("get /obj: connection cut");
      return true;
    };
    auto out = openAppend();
    auto d = partial::NewMultiPartialDownloader(path(), 10000, 1000, out.get(), works, obj.func());
    common::Error err = downloadWithin(*d);
    out->close();
    EXPECT_EQ(err.text(), "get /obj: connection cut");
    EXPECT_EQ(failed.load(), partial::kChunkTries);
    EXPECT_TRUE(testsupport::readFile(path()) == obj.data.substr(0, 4000));

    // Continuing from the prefix completes the object.
    obj.hook = nullptr;
    // A new downloader is needed to measure the file again: it finds 4000 bytes and goes on from
    // there, with the hook gone.
    auto again = openAppend();
    auto d2 = partial::NewMultiPartialDownloader(path(), 10000, 1000, again.get(), works, obj.func());
    EXPECT_FALSE(downloadWithin(*d2));
    again->close();
    EXPECT_TRUE(testsupport::readFile(path()) == obj.data);
  }
}

TEST_F(Downloader, PermanentErrorsAreNotRetried) {
  FakeObject obj(makeObject(3000));
  const common::Error gone = common::newError("get /obj: 404");
  obj.hook = [&](int64_t start, int64_t, common::Result<std::string>& r) {
    if (start != 1000) return false;
    r.err = gone;
    return true;
  };
  auto out = openAppend();
  // One worker makes the call count exact: the first chunk, then one attempt at the second. More
  // workers could have asked for the third chunk meanwhile.
  auto d = partial::NewMultiPartialDownloader(path(), 3000, 1000, out.get(), 1, obj.func());
  d->SetPermanent([&](const common::Error& e) { return e == gone; });
  EXPECT_EQ(downloadWithin(*d), gone);
  out->close();
  EXPECT_EQ(obj.calls(), 2u);
  EXPECT_TRUE(testsupport::readFile(path()) == obj.data.substr(0, 1000));
}

TEST_F(Downloader, FailuresThatRecoverWithinThreeAttempts) {
  FakeObject obj(makeObject(5000));
  std::mutex mu;
  std::map<int64_t, int> seen;
  obj.hook = [&](int64_t start, int64_t, common::Result<std::string>& r) {
    std::lock_guard<std::mutex> lk(mu);
    // Attempts are counted per starting offset. Five chunks failing twice make ten failures in one
    // download, which still succeeds because each chunk has its own tries.
    if (++seen[start] > 2) return false;  // two failures, then the bytes
    r.err = common::newError("reset");
    return true;
  };
  auto out = openAppend();
  auto d = partial::NewMultiPartialDownloader(path(), 5000, 1000, out.get(), 2, obj.func());
  EXPECT_FALSE(downloadWithin(*d));
  out->close();
  EXPECT_TRUE(testsupport::readFile(path()) == obj.data);
  // Exactly three calls per chunk also shows that nothing is fetched again once its bytes have
  // come.
  for (auto& [start, n] : seen) EXPECT_EQ(n, 3) << start;
}

TEST_F(Downloader, AnswersOfTheWrongLength) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;  // from the right bytes
    std::string error;
    // An empty answer is final after one attempt, while a short or long one is retried until the
    // tries run out.
    int attempts;
  } cases[] = {
      {"empty", [](const std::string&) { return std::string(); }, "chunk buffer download but size is 0", 1},
      {"short", [](const std::string& s) { return s.substr(0, 10); },
       "chunk buffer download but size is 10, expected 1000", 3},
      {"long (a whole object for a range)", [](const std::string& s) { return s + s; },
       "chunk buffer download but size is 2000, expected 1000", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path().c_str());
    FakeObject obj(makeObject(3000));
    std::atomic<int> bad{0};
    obj.hook = [&](int64_t start, int64_t end, common::Result<std::string>& r) {
      if (start != 1000) return false;
      ++bad;
      r.value = c.answer(obj.data.substr(size_t(start), size_t(end - start + 1)));
      return true;
    };
    auto out = openAppend();
    auto d = partial::NewMultiPartialDownloader(path(), 3000, 1000, out.get(), 2, obj.func());
    EXPECT_EQ(downloadWithin(*d).text(), c.error);
    out->close();
    EXPECT_EQ(bad.load(), c.attempts);
    // Only the first chunk may reach the file: neither the ten bytes of a short answer nor the
    // first half of a long one is written.
    EXPECT_TRUE(testsupport::readFile(path()) == obj.data.substr(0, 1000));
  }
}

class FailingWriter : public common::Writer {
 public:
  explicit FailingWriter(int okWrites) : left_(okWrites) {}
  common::Error write(const char* buf, size_t n) override {
    // With okWrites of 2 the counter is 2, then 1, for the writes that succeed; the third finds 0
    // and fails, as does every later one. The members have no lock, so writes must come one at a
    // time.
    if (left_-- <= 0) return common::newError("write obj: no space left on device");
    data_.append(buf, n);
    return {};
  }
  std::string data_;

 private:
  int left_;
};

TEST_F(Downloader, TheRunsStopEndsTheDownloadWithItsReason) {
  for (int works : {1, 3}) {
    SCOPED_TRACE(works);
    std::remove(path().c_str());
    FakeObject obj(makeObject(3000));
    auto stop = std::make_shared<common::StopToken>();
    // The run stops while the third chunk is fetched; that chunk still comes.
    obj.hook = [&stop](int64_t start, int64_t, common::Result<std::string>&) {
      // The reason given to the token is the text Download must return.
      if (start == 600) stop->stop(common::newError("the run stopped"));
      return false;
    };
    auto out = openAppend();
    auto d = partial::NewMultiPartialDownloader(path(), 3000, 300, out.get(), works, obj.func());
    d->SetStop(stop);
    common::Error err = downloadWithin(*d);
    out->close();
    EXPECT_EQ(err.text(), "the run stopped");
    const std::string got = testsupport::readFile(path());
    // How many of the ten chunks get written depends on timing, so the length is not fixed: it
    // must be short of the whole and a multiple of 300.
    EXPECT_LT(got.size(), obj.data.size());
    EXPECT_EQ(got.size() % 300, 0u);
    EXPECT_TRUE(obj.data.compare(0, got.size(), got) == 0) << "the file is not a prefix of the object";
  }
}

TEST_F(Downloader, AStoppedRunFetchesNothing) {
  FakeObject obj(makeObject(1000));
  auto stop = std::make_shared<common::StopToken>();
  // Stopped without a reason, the token leaves Download to report its own general text.
  stop->stop();
  auto out = openAppend();
  auto d = partial::NewMultiPartialDownloader(path(), 1000, 300, out.get(), 2, obj.func());
  d->SetStop(stop);
  EXPECT_EQ(downloadWithin(*d).text(), "download stopped");
  EXPECT_EQ(obj.calls(), 0u);
}

TEST_F(Downloader, WriterFailureEndsTheDownloadWithoutHanging) {
  FakeObject obj(makeObject(20000));
  FailingWriter w(2);
  auto d = partial::NewMultiPartialDownloader(path(), 20000, 1000, &w, 4, obj.func());
  EXPECT_EQ(downloadWithin(*d).text(), "write obj: no space left on device");
  // Two successful writes give 2000 bytes because each write carries one whole chunk.
  EXPECT_TRUE(w.data_ == obj.data.substr(0, 2000));
  // Workers stop soon after: far fewer than all 20 chunks were fetched.
  EXPECT_LT(obj.calls(), 20u);
}

// At most works + 1 chunk buffers exist at once: each worker's own, and the
// one being written.
class CountingWriter : public common::Writer {
 public:
  explicit CountingWriter(std::atomic<int>& live) : live_(live) {}
  common::Error write(const char* buf, size_t n) override {
    // Writing is made slower than fetching by four workers, so they run ahead and press against
    // the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    data_.append(buf, n);
    // Counted down only after the bytes are taken, so the chunk being written still counts as
    // held.
    --live_;
    return {};
  }
  std::string data_;

 private:
  std::atomic<int>& live_;
};

TEST_F(Downloader, HoldsAtMostOneChunkPerWorkerPlusTheOneBeingWritten) {
  FakeObject obj(makeObject(64 * 100));
  std::atomic<int> live{0}, peak{0};
  std::mt19937 rng(7);
  std::mutex rngMu;
  obj.hook = [&](int64_t start, int64_t end, common::Result<std::string>& r) {
    int now = ++live;
    int p = peak.load();
    // Raises the peak to this count unless another worker has already set a higher one; a failed
    // exchange reloads p, and the comparison is made again.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    int ms;
    {
      // The generator is shared by all workers and is not made for concurrent use.
      std::lock_guard<std::mutex> lk(rngMu);
      ms = int(rng() % 3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    r.value = obj.data.substr(size_t(start), size_t(end - start + 1));
    return true;
  };
  // Buffers that arrive without room are new ones; the others are reused.
  std::atomic<int> fresh{0};
  auto inner = obj.func();
  auto counted = [&](int64_t start, int64_t end, std::string* bytes) {
    // A new string has less room than the 64 bytes of a chunk, while one that has been through
    // here keeps its reserved space. For 100 chunks at most five may be new, so at least 95
    // fetches must reuse a buffer.
    if (bytes->capacity() < 64) ++fresh;
    bytes->reserve(64);
    return inner(start, end, bytes);
  };
  CountingWriter w(live);
  auto d = partial::NewMultiPartialDownloader(path(), 6400, 64, &w, 4, counted);
  EXPECT_FALSE(downloadWithin(*d));
  EXPECT_TRUE(w.data_ == obj.data);
  EXPECT_LE(peak.load(), 4 + 1);
  EXPECT_GE(peak.load(), 2);  // the workers did overlap
  EXPECT_LE(fresh.load(), 4 + 1);
}

TEST(ChunksSorter, ReadsInIndexOrderAndEndsAfterTheLast) {
  constexpr int64_t kChunks = 9, kWorks = 4;
  partial::ChunksSorter sorter(kChunks, kWorks);
  std::vector<std::thread> workers;
  for (int64_t w = 0; w < kWorks; ++w) {
    workers.emplace_back([&, w] {
      // Worker w supplies every fourth chunk starting at its own number: worker 0 writes 0, 4 and
      // 8, worker 1 writes 1 and 5. It closes its number only after its last chunk.
      for (int64_t i = w; i < kChunks; i += kWorks) sorter.Write(partial::NewChunk(i));
      sorter.Close(w);
    });
  }
  // Reading goes on while the workers run and before they are joined, so a Write that waits for
  // the reader can finish.
  for (int64_t i = 0; i < kChunks; ++i) {
    auto c = sorter.Read();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index(), i);
  }
  EXPECT_EQ(sorter.Read(), nullptr);
  for (auto& t : workers) t.join();
  sorter.Close(-1);  // invalid numbers are ignored
  sorter.Close(kWorks);
  // With no chunks, Read must report the end at once, though no worker has closed.
  partial::ChunksSorter none(0, 3);
  EXPECT_EQ(none.Read(), nullptr);
}

}  // namespace
