/*
 * Checks resumable multipart uploads at three levels: rules and readers on their own, a client
 * against a server with fixed answers, and a client driving the emulator through whole uploads. An
 * emulator test typically writes a local file, marks the request log, runs Put, then sorts the
 * logged requests by stage header and compares the stored object with the local bytes. Failures
 * come from emulator faults, often armed by a transport hook so that they start at a chosen
 * request. Resume tests carry state from one run to the next through a MemoryRecorder keyed by
 * object path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "capture_server.h"
#include "forward_server.h"
#include "common/io.h"
#include "nimbra/answer.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/errors.h"
#include "nimbra/part_reader.h"
#include "memory_recorder.h"
#include "support/deadline.h"
#include "transfer_fixture.h"

using namespace transfertest;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// 64 bits wide, since the tests multiply it by up to 10001: that gives 10486808576, more than a
// 32-bit int can hold.
constexpr int64_t MiB = 1024 * 1024;

// Truncated to microseconds, the unit nimbra::Time values are built from throughout these tests,
// so the results can be stored in records and compared with them directly.
nimbra::Time nowTime() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Integer division drops what lies below a microsecond: 1700000000123456789 ns becomes
// 1700000000123456 us. Tests compare the result for equality with a record's FileModTime, so both
// sides must be cut the same way.
nimbra::Time modTimeOf(const std::string& path) {
  auto st = common::statPath(path);
  return nimbra::Time{std::chrono::microseconds(st.value.mtime_ns / 1000)};
}

// Runs a hook before each request reaches the real transport.
class HookClient : public nimbra::HTTPClient {
 public:
  // The hook runs inside send, on whichever thread is sending, so a fault it adds is in place
  // before that same request leaves. With several upload workers it can run concurrently; those
  // tests keep their state in an atomic or a once_flag, while the tests with ordered parts use a
  // plain bool.
  HookClient(std::function<void(const nimbra::HTTPRequest&)> before)
      : inner_(nimbra::newCurlHTTPClient()), before_(std::move(before)) {}
  common::Result<std::unique_ptr<nimbra::Response>> send(const nimbra::HTTPRequest& req) override {
    before_(req);
    return inner_->send(req);
  }

 private:
  std::shared_ptr<nimbra::HTTPClient> inner_;
  std::function<void(const nimbra::HTTPRequest&)> before_;
};

// Compares names with exact case and returns the first match. A missing header gives an empty
// string, which equals none of the stage names or part ids the hooks look for.
std::string reqHeader(const nimbra::HTTPRequest& req, const std::string& name) {
  for (auto& [k, v] : req.headers)
    if (k == name) return v;
  return "";
}

// A part buffer never given back or a worker never woken would block a
// call for ever: each ends within its limit, or the test program ends at
// once naming it.
constexpr std::chrono::seconds kCallLimit{8 * testsupport::kSlowdown};

common::Error putWithin(nimbra::Nimbra& client, nimbra::PutObjectConfig& c,
                        std::chrono::milliseconds limit = kCallLimit) {
  // The task holds client and c by reference, so both must live until it ends. A future from
  // std::async also blocks in its destructor until its task is done, so returning on a timeout
  // would hang here just the same; ending the program is what makes the limit hold.
  auto f = std::async(std::launch::async, [&] { return client.Put(c); });
  return testsupport::finishWithin(f, "Put of " + c.Path, limit);
}

// Closing ends the client's timed task, which a stop that wakes nobody
// would leave running for ever.
void closeWithin(std::unique_ptr<nimbra::Nimbra>& client) {
  // Resets the caller's own pointer, so the whole destructor runs under the limit and the client
  // is null afterwards.
  auto closing = std::async(std::launch::async, [&client] { client.reset(); });
  testsupport::finishWithin(closing, "closing the client", kCallLimit);
}

// ---- pure rules ----

TEST(PartInfo, SizesAndCounts) {
  struct Case {
    int64_t partSize, fileSize;
    int64_t wantSize, wantCount;
    std::string wantErr;
  };
  // A part size of zero or less selects the 1 MiB default. The count is the file size divided by
  // the part size, rounded up: 100 MiB + 1 byte in 10 MiB parts is ten full parts and one of a
  // single byte, so 11, while an empty file has none. Exactly 10000 parts pass and one more byte
  // fails. Half a MiB breaks both the minimum and the multiple rule, and the expected text shows
  // that the minimum is reported first.
  const std::vector<Case> cases = {
      {0, 10 * MiB, MiB, 10, ""},
      {-5, 1, MiB, 1, ""},
      {10 * MiB, 100 * MiB + 1, 10 * MiB, 11, ""},
      {MiB, 0, MiB, 0, ""},
      {MiB, 10000 * MiB, MiB, 10000, ""},
      {MiB, 10000 * MiB + 1, 0, 0, "The maximum part number is  10000"},
      {MiB / 2, 10 * MiB, 0, 0, "The minimum of part size is 1048576"},
      {MiB + MiB / 2, 10 * MiB, 0, 0, "The part size is a multiple of 1048576"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.partSize) + "/" + std::to_string(tc.fileSize));
    auto r = nimbra::getPartInfo(tc.partSize, tc.fileSize);
    EXPECT_EQ(r.err.text(), tc.wantErr);
    // In a failing case the message alone is compared; the zeros in wantSize and wantCount just
    // fill the row.
    if (tc.wantErr.empty()) {
      EXPECT_EQ(r.value.partSize, tc.wantSize);
      EXPECT_EQ(r.value.partCount, tc.wantCount);
    }
  }
}

TEST(RecordExpiry, ModTimeSizeAndAge) {
  common::FileStat info;
  info.size = 12345;
  // The stat carries nanoseconds and the record microseconds. The unchanged record counts as valid
  // only if the comparison ignores the trailing 789 ns, otherwise a file nobody touched would look
  // modified.
  info.mtime_ns = 1700000000123456789LL;
  const nimbra::Time mod{std::chrono::microseconds(info.mtime_ns / 1000)};
  nimbra::BreakPointConfig valid;
  valid.FileSize = info.size;
  valid.FileModTime = mod;
  // 23 hours here and 25 in the failing case leave an hour on each side of the one-day limit, so a
  // slow run cannot tip either result.
  valid.LastTime = nowTime() - std::chrono::hours(23);

  struct Case {
    const char* name;
    std::function<void(nimbra::BreakPointConfig&)> change;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, false},
      {"modified", [](auto& r) { r.FileModTime += std::chrono::seconds(1); }, true},
      {"resized", [](auto& r) { r.FileSize += 1; }, true},
      {"older than a day", [](auto& r) { r.LastTime = nowTime() - std::chrono::hours(25); }, true},
      {"fresh from initiation", [](auto& r) { r = nimbra::BreakPointConfig{}; }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case alters its own copy, so a change made for one row does not carry over to the next.
    auto rec = valid;
    tc.change(rec);
    EXPECT_EQ(nimbra::isRecordExpired(info, rec), tc.expired);
  }
}

TEST(FragmentFile, WindowReadSeekAndDigest) {
  TempDir tmp;
  const std::string content = pattern(10000, 9);
  writeFile(tmp.file("f"), content);
  auto file = common::File::openRead(tmp.file("f"));
  ASSERT_FALSE(file.err);
  // Offset 100 and length 50 select bytes 100 to 149. The part is given a raw pointer to the file,
  // so the file object has to stay alive for as long as the part is read.
  auto part = nimbra::newFragmentFile(file.value.get(), 100, 50);
  ASSERT_FALSE(part.err);
  nimbra::fragmentFile& f = *part.value;
  EXPECT_EQ(f.Len(), 50);
  EXPECT_EQ(f.Copyed(), 0);

  // A buffer larger than the window yields only the window, then the end.
  std::string buf(4096, '\0');
  size_t n = 0;
  ASSERT_FALSE(f.read(buf.data(), buf.size(), &n));
  EXPECT_EQ(std::string(buf.data(), n), content.substr(100, 50));
  EXPECT_EQ(f.Copyed(), 50);
  // The end of the window is reported as success with a count of 0, not as an error, so a reading
  // loop has to test n.
  ASSERT_FALSE(f.read(buf.data(), buf.size(), &n));
  EXPECT_EQ(n, 0u);

  // Only whence 0 is accepted.
  for (int whence : {1, 2}) {
    // Starts at 99 so that the 0 found afterwards must have been written by the refused seek.
    int64_t pos = 99;
    EXPECT_EQ(f.seek(0, whence, &pos).text(), "whence must be 0");
    EXPECT_EQ(pos, 0);
  }
  int64_t pos = -1;
  // Positions count from the start of the window, not of the file: 20 means file byte 120, and
  // Copyed follows the position. The 30 bytes from 120 to 149 are what remains to be read.
  ASSERT_FALSE(f.seek(20, 0, &pos));
  EXPECT_EQ(pos, 20);
  EXPECT_EQ(f.Copyed(), 20);
  auto rest = common::readAll(f);
  EXPECT_EQ(rest.value, content.substr(120, 30));

  // The digest covers the window only and puts the reader back at its start.
  EXPECT_EQ(f.MD5(), md5hex(content.substr(100, 50)));
  EXPECT_EQ(f.Copyed(), 0);
  EXPECT_EQ(common::readAll(f).value, content.substr(100, 50));

  EXPECT_EQ(f.Stat().text(), "fragmentFile not implement Stat()");
  EXPECT_FALSE(f.Close());
  // The shared file stays open and usable.
  n = 0;
  ASSERT_FALSE(file.value->readAt(buf.data(), 10, 0, &n));
  EXPECT_EQ(std::string(buf.data(), n), content.substr(0, 10));
}

TEST(FragmentFile, WindowAtTheEndOfAShortFile) {
  TempDir tmp;
  writeFile(tmp.file("f"), "0123456789");
  auto file = common::File::openRead(tmp.file("f"));
  // Three bytes from offset 7 end exactly at the tenth and last byte of the file, the limit a
  // final short part reaches.
  auto part = nimbra::newFragmentFile(file.value.get(), 7, 3);
  ASSERT_FALSE(part.err);
  EXPECT_EQ(common::readAll(*part.value).value, "789");
}

TEST(MemoryRecorderTest, ConcurrentCallsKeepEachKey) {
  nimbra::MemoryRecorder rec;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread has ten keys of its own, so no other thread can write between its Set and
        // its Get. The clearances run across all keys but leave these records alone, as each was
        // stamped a moment before.
        const std::string key = "/k" + std::to_string(t) + "/" + std::to_string(i % 10);
        nimbra::BreakPointConfig r;
        r.PartID = i;
        r.LastTime = nowTime();
        rec.Set(key, r);
        auto got = rec.Get(key);
        // Inside a thread's lambda a failed ASSERT returns from that lambda alone, so the other
        // threads carry on and the joins below still take place.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->PartID, i);
        // Removes the thread's tenth key at the end of each round of ten, at i = 9, 19 and so on
        // up to 489. The last round, 490 to 499, is spared, so each of the four threads leaves ten
        // keys and the final size is 40.
        if (i % 10 == 9 && i < 490) rec.Delete(key);
        if (i % 100 == 0) rec.TimedClearance();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every thread's last round set all ten of its keys again.
  EXPECT_EQ(rec.size(), 40u);
}

TEST(MemoryRecorderTest, ClearanceDropsOnlyStaleRecords) {
  nimbra::MemoryRecorder rec;
  nimbra::BreakPointConfig fresh, stale;
  fresh.LastTime = nowTime();
  // One hour past the 24-hour cutoff, so this record goes while the one stamped just now stays.
  stale.LastTime = nowTime() - std::chrono::hours(25);
  rec.Set("/fresh", fresh);
  rec.Set("/stale", stale);
  rec.TimedClearance();
  EXPECT_TRUE(rec.Get("/fresh").has_value());
  EXPECT_FALSE(rec.Get("/stale").has_value());
}

TEST(TimedTask, CloseEndsWorkersAtOnceWithoutRunningTheTask) {
  auto client = nimbra::NewNimbra({});
  std::atomic<int> runs{0};
  client->SetTimedTask([&] { ++runs; });
  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  client->SetRecorder(rec);
  client->SetRecorder(rec);  // a second store replaces the first; Close still ends every worker
  nimbra::BreakPointConfig r;
  r.LastTime = nowTime() - std::chrono::hours(48);
  client->Set("/old", r);  // forwarded to the store
  EXPECT_TRUE(rec->Get("/old").has_value());
  client->TimedClearance();
  EXPECT_FALSE(rec->Get("/old").has_value());
  // The one clearance is the direct call above. The count is still 1 after Close, which shows that
  // neither starting the workers nor waking them to stop runs a clearance.
  EXPECT_EQ(rec->clearances(), 1);
  // The worker waits a day between runs: Close ends it within the bound
  // only by waking it.
  auto closing = std::async(std::launch::async, [&] { client->Close(); });
  testsupport::finishWithin(closing, "Close with a timed task waiting", std::chrono::seconds(5 * testsupport::kSlowdown));
  // Being woken by Close must not pass for the day's wait being over, or the task would run during
  // shutdown.
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(rec->clearances(), 1);
  client->Close();  // twice is harmless
  // A recorder set after Close gets a working stop signal again.
  client->SetRecorder(rec);
  client.reset();  // the destructor ends that worker too
}

// ---- against the emulator ----

class MultipartTest : public EmulatorTest {
 protected:
  void TearDown() override { closeWithin(client_); }
  // The emulator keeps an object as a plain file under its root, by bucket and path, so a test can
  // compare the stored bytes without a download.
  std::string storedPath(const std::string& path) { return emu_->root() + "/testbucket" + path; }

  // Upload-stage entries of the log, in order.
  static std::vector<nlohmann::json> stage(const std::vector<nlohmann::json>& log, const std::string& s) {
    // Copies the matching entries and keeps their order, which the tests rely on when they match a
    // part's position in the list with its id. Requests of another stage, or of no stage such as
    // listings, drop out.
    std::vector<nlohmann::json> out;
    for (auto& e : log)
      if (logHeader(e, "X-Nimbra-Multi-Stage") == s) out.push_back(e);
    return out;
  }

  std::string writeSized(TempDir& tmp, const std::string& name, size_t size, unsigned seed) {
    const std::string p = tmp.file(name);
    writeFile(p, pattern(size, seed));
    return p;
  }
};

TEST_F(MultipartTest, TenMiBWithDefaultPartSizeIsTenParts) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(10 * MiB), 11);
  nimbra::PutObjectConfig c;
  c.Path = "/big/ten.bin";
  c.LocalPath = local;
  c.UseResumeUpload = true;
  // The content type is expected to travel as X-Nimbra-Multi-Type on the initiate request, while
  // X-Other must not show up on the part requests.
  c.headers = nimbra::Headers{{"Content-Type", "application/x-test"}, {"X-Other", "dropped"}};
  emu_->mark();
  common::Error err = putWithin(*client_, c);
  ASSERT_FALSE(err) << err.text();
  // Put takes the config by reference and writes back the part size it settled on: the field was
  // left unset and now holds the 1 MiB default.
  EXPECT_EQ(c.ResumePartSize, MiB);

  auto log = sent();
  auto init = stage(log, "initiate");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(logHeader(init[0], "X-Nimbra-Multi-Part-Size"), "1048576");
  EXPECT_EQ(logHeader(init[0], "X-Nimbra-Multi-Length"), "10485760");
  EXPECT_EQ(logHeader(init[0], "X-Nimbra-Multi-Type"), "application/x-test");
  EXPECT_FALSE(hasLogHeader(init[0], "X-Nimbra-Multi-Disorder"));  // parts go in order
  auto parts = stage(log, "upload");
  ASSERT_EQ(parts.size(), 10u);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(logHeader(parts[i], "X-Nimbra-Part-Id"), std::to_string(i));
    EXPECT_EQ(logHeader(parts[i], "Content-Length"), "1048576");
    EXPECT_FALSE(hasLogHeader(parts[i], "Content-MD5"));
    EXPECT_FALSE(hasLogHeader(parts[i], "X-Other"));
  }
  auto done = stage(log, "complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(hasLogHeader(done[0], "X-Nimbra-Multi-Md5"));
  // One initiate, ten parts and one complete make 12, so there was no retry and no extra lookup.
  EXPECT_EQ(log.size(), 12u);
  EXPECT_TRUE(readFile(storedPath("/big/ten.bin")) == readFile(local));
}

TEST_F(MultipartTest, HundredMiBPlusOneByteInTenMiBParts) {
  TempDir tmp;
  const std::string local = tmp.file("sparse");
  const int64_t size = 100 * MiB + 1;
  {
    int fd = ::open(local.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file reads as zeros apart from the two marker
    // bytes below. Z sits at offset 104857600, the single byte of part 10, and A at the first byte
    // of part 1; a part stored at the wrong offset would misplace one of them.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "Z", 1, size - 1), 1);
    ASSERT_EQ(::pwrite(fd, "A", 1, 10 * MiB), 1);  // first byte of part 1
    ::close(fd);
  }
  nimbra::PutObjectConfig c;
  c.Path = "/big/hundred.bin";
  c.LocalPath = local;
  c.UseResumeUpload = true;
  c.ResumePartSize = 10 * MiB;
  c.MaxResumePutTries = 10;
  c.UseMD5 = true;
  emu_->mark();
  common::Error err = putWithin(*client_, c, testsupport::kWaitLimit);
  ASSERT_FALSE(err) << err.text();
  auto log = sent();
  auto parts = stage(log, "upload");
  ASSERT_EQ(parts.size(), 11u);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(logHeader(parts[i], "X-Nimbra-Part-Id"), std::to_string(i));
    // Ten parts of 10 MiB cover bytes 0 to 104857599, which leaves one byte for the part with id
    // 10.
    EXPECT_EQ(logHeader(parts[i], "Content-Length"), i == 10 ? "1" : "10485760");
  }
  auto done = stage(log, "complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(logHeader(done[0], "X-Nimbra-Multi-Md5").size(), 32u);  // the whole file's digest

  auto st = common::statPath(storedPath("/big/hundred.bin"));
  ASSERT_FALSE(st.err);
  EXPECT_EQ(st.value.size, size);
  auto f = common::File::openRead(storedPath("/big/hundred.bin"));
  char b = 0;
  size_t n = 0;
  ASSERT_FALSE(f.value->readAt(&b, 1, size - 1, &n));
  EXPECT_EQ(b, 'Z');
  ASSERT_FALSE(f.value->readAt(&b, 1, 10 * MiB, &n));
  EXPECT_EQ(b, 'A');
}

TEST_F(MultipartTest, BadPartSettingsFailBeforeAnythingIsSent) {
  struct Case {
    int64_t partSize, length;
    std::string want;
  };
  // The same rules as in the part-size test, now reached through the client, which puts "init
  // multipart: " in front of the message. 10001 MiB in 1 MiB parts is one part over the limit.
  const std::vector<Case> cases = {
      {MiB + MiB / 2, 10 * MiB, "init multipart: The part size is a multiple of 1048576"},
      {MiB / 2, 10 * MiB, "init multipart: The minimum of part size is 1048576"},
      {MiB, 10001 * MiB, "init multipart: The maximum part number is  10000"},
  };
  emu_->mark();
  for (const auto& tc : cases) {
    nimbra::InitMultipartUploadConfig ic;
    ic.Path = "/big/bad.bin";
    ic.PartSize = tc.partSize;
    ic.ContentLength = tc.length;
    EXPECT_EQ(client_->InitMultipartUpload(ic).err.text(), tc.want);
  }
  // Through Put: a sparse file of 10001 parts.
  TempDir tmp;
  const std::string local = tmp.file("huge");
  int fd = ::open(local.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  // Setting the length is enough, because the part count follows from the file size. No data is
  // written for these 10 GB.
  ASSERT_EQ(::ftruncate(fd, 10001 * MiB), 0);
  ::close(fd);
  nimbra::PutObjectConfig c;
  c.Path = "/big/huge.bin";
  c.LocalPath = local;
  c.UseResumeUpload = true;
  EXPECT_EQ(putWithin(*client_, c).text(), "init multipart: The maximum part number is  10000");
  // The mark was set before the direct calls, so the empty log covers those as well as the Put.
  EXPECT_TRUE(sent().empty());
}

TEST_F(MultipartTest, PartFailingTwiceIsSentThreeTimesFromItsStart) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(12 * MiB), 21);
  bool armed = false;
  client_->SetHTTPClient(std::make_shared<HookClient>([&](const nimbra::HTTPRequest& req) {
    // The fault matches by method and path, and the initiate request is a PUT to the same path.
    // Arming it at the first part keeps initiation from using up one of the two failures.
    if (!armed && reqHeader(req, "X-Nimbra-Multi-Stage") == "upload") {
      armed = true;
      // The last number is how many requests the fault answers: two failures, after which the
      // third attempt gets through. A 0 in that place, as in other tests, keeps the fault going
      // until it is cleared.
      emu_->addFault("PUT:/testbucket/big*:500:2");
    }
  }));
  nimbra::PutObjectConfig c;
  c.Path = "/big/retry.bin";
  c.LocalPath = local;
  c.UseResumeUpload = true;
  c.MaxResumePutTries = 3;
  emu_->mark();
  common::Error err = putWithin(*client_, c);
  ASSERT_FALSE(err) << err.text();
  auto parts = stage(sent(), "upload");
  ASSERT_EQ(parts.size(), 14u);  // 12 parts, the first sent three times
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logHeader(parts[i], "X-Nimbra-Part-Id"), "0");
    if (i < 2) {
      EXPECT_EQ(parts[i]["status"], 500);
    } else {
      EXPECT_EQ(parts[i]["status"].get<int>() / 100, 2);
    }
    // A failed attempt may already have read the part's bytes, so each retry has to take the
    // reader back to the start. A full Content-Length on all three attempts, together with the
    // byte comparison at the end, shows that it did.
    EXPECT_EQ(logHeader(parts[i], "Content-Length"), "1048576");
  }
  EXPECT_EQ(logHeader(parts[3], "X-Nimbra-Part-Id"), "1");
  EXPECT_TRUE(readFile(storedPath("/big/retry.bin")) == readFile(local));
}

TEST_F(MultipartTest, ExhaustedAttemptsReturnTheLastFailureAndStoreTheRecord) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(10 * MiB), 31);
  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  client_->SetRecorder(rec);
  bool armed = false;
  client_->SetHTTPClient(std::make_shared<HookClient>([&](const nimbra::HTTPRequest& req) {
    // armed keeps the fault from being added again on each of the ten attempts at this part.
    if (!armed && reqHeader(req, "X-Nimbra-Part-Id") == "2") {
      armed = true;
      emu_->addFault("PUT:/testbucket/big*:503:0");
    }
  }));
  nimbra::PutObjectConfig c;
  c.Path = "/big/fail.bin";
  c.LocalPath = local;
  c.UseResumeUpload = true;
  c.MaxResumePutTries = 10;
  emu_->mark();
  // Taken before the run so that the check on LastTime can tell that the record was stamped during
  // this Put.
  const auto before = nowTime();
  common::Error err = putWithin(*client_, c);
  // as yields null when the error is of another kind, so this checks that the service's error
  // keeps its type and status under the added message prefix.
  auto* e = err.as<nimbra::Error>();
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->StatusCode, 503);
  // rfind with position 0 can match at the very start alone, which makes it a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(err.text().rfind("upload multipart error: status=503", 0), 0u) << err.text();
  auto parts = stage(sent(), "upload");
  // MaxResumePutTries counts every attempt, the first included: 2 parts that got through plus 10
  // attempts give 12.
  ASSERT_EQ(parts.size(), 12u);  // parts 0 and 1, then ten attempts of part 2
  for (size_t i = 2; i < parts.size(); ++i) EXPECT_EQ(logHeader(parts[i], "X-Nimbra-Part-Id"), "2");
  EXPECT_TRUE(stage(sent(), "complete").empty());

  auto stored = rec->Get("/big/fail.bin");
  ASSERT_TRUE(stored.has_value());
  // PartID names the next part to send, counted from 0. Parts 0 and 1 are on the service, so the
  // record says 2.
  EXPECT_EQ(stored->PartID, 2);
  EXPECT_EQ(stored->PartSize, MiB);
  EXPECT_EQ(stored->FileSize, 10 * MiB);
  EXPECT_EQ(stored->FileModTime, modTimeOf(local));
  EXPECT_GE(stored->LastTime, before);
  EXPECT_FALSE(stored->UploadID.empty());

  // The next Put continues with part 2 of the same upload.
  emu_->clearFaults();
  client_->SetHTTPClient(nimbra::newCurlHTTPClient());
  emu_->mark();
  err = putWithin(*client_, c);
  ASSERT_FALSE(err) << err.text();
  auto log = sent();
  EXPECT_TRUE(stage(log, "initiate").empty());
  auto again = stage(log, "upload");
  // Ten parts less the two already stored leaves ids 2 to 9, eight requests.
  ASSERT_EQ(again.size(), 8u);
  EXPECT_EQ(logHeader(again[0], "X-Nimbra-Part-Id"), "2");
  EXPECT_EQ(logHeader(again[0], "X-Nimbra-Multi-Uuid"), stored->UploadID);
  EXPECT_FALSE(rec->Get("/big/fail.bin").has_value());  // forgotten after completion
  EXPECT_TRUE(readFile(storedPath("/big/fail.bin")) == readFile(local));
}

TEST_F(MultipartTest, ValidRecordResumesAtItsPart) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(10 * MiB + 77), 41);
  const std::string content = readFile(local);
  // Parts 0 to 2 are already on the service.
  nimbra::InitMultipartUploadConfig ic;
  ic.Path = "/big/resume.bin";
  ic.PartSize = MiB;
  ic.ContentLength = int64_t(content.size());
  // Initiated as an ordered upload because the Put below continues it with its parts in sequence.
  ic.OrderUpload = true;
  auto init = client_->InitMultipartUpload(ic);
  ASSERT_FALSE(init.err) << init.err.text();
  ASSERT_FALSE(init.value.UploadID.empty());
  auto file = common::File::openRead(local);
  for (int i = 0; i < 3; ++i) {
    // Window i starts at i MiB. Each part object lasts for one turn of the loop, while the open
    // file behind them is shared by all three.
    auto part = nimbra::newFragmentFile(file.value.get(), i * MiB, MiB);
    nimbra::UploadPartConfig pc;
    pc.Reader = part.value.get();
    pc.PartSize = MiB;
    pc.PartID = i;
    ASSERT_FALSE(client_->UploadPart(init.value, pc));
  }
  auto listed = client_->ListMultipartParts(init.value, {});
  ASSERT_FALSE(listed.err) << listed.err.text();
  ASSERT_EQ(listed.value.Parts.size(), 3u);
  EXPECT_EQ(listed.value.Parts[2].Id, 2);
  EXPECT_EQ(listed.value.Parts[2].Size, MiB);
  // Set between the two listings so that the log holds just the one with BeginID, which must
  // travel as the part id header.
  emu_->mark();
  nimbra::ListMultipartPartsConfig from1;
  from1.BeginID = 1;
  auto later = client_->ListMultipartParts(init.value, from1);
  ASSERT_FALSE(later.err) << later.err.text();
  auto listLog = sent();
  ASSERT_EQ(listLog.size(), 1u);
  EXPECT_EQ(logHeader(listLog[0], "X-Nimbra-Part-Id"), "1");
  EXPECT_EQ(logHeader(listLog[0], "X-Nimbra-Multi-Uuid"), init.value.UploadID);

  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  nimbra::BreakPointConfig r;
  r.UploadID = init.value.UploadID;
  // Ids 0 to 2 were uploaded above, so 3 is the next one due. The size and modification time have
  // to match the file exactly, or the record would count as expired and a new upload would begin.
  r.PartID = 3;
  r.PartSize = MiB;
  r.FileSize = int64_t(content.size());
  r.FileModTime = modTimeOf(local);
  r.LastTime = nowTime() - std::chrono::hours(1);
  rec->Set("/big/resume.bin", r);
  client_->SetRecorder(rec);

  nimbra::PutObjectConfig c;
  c.Path = "/big/resume.bin";
  c.LocalPath = local;
  c.UseResumeUpload = true;
  emu_->mark();
  common::Error err = putWithin(*client_, c);
  ASSERT_FALSE(err) << err.text();
  auto log = sent();
  EXPECT_TRUE(stage(log, "initiate").empty());
  auto parts = stage(log, "upload");
  // 10 MiB + 77 bytes make 11 parts, ids 0 to 10. With three already there, eight remain.
  ASSERT_EQ(parts.size(), 8u);  // parts 3 to 10, the last of 77 bytes
  EXPECT_EQ(logHeader(parts[0], "X-Nimbra-Part-Id"), "3");
  EXPECT_EQ(logHeader(parts.back(), "Content-Length"), "77");
  EXPECT_EQ(readFile(storedPath("/big/resume.bin")), content);  // part 3 came from 3 MiB on
  EXPECT_FALSE(rec->Get("/big/resume.bin").has_value());
}

TEST_F(MultipartTest, ExpiredRecordsStartANewUpload) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(10 * MiB), 51);
  struct Case {
    const char* name;
    std::function<void(nimbra::BreakPointConfig&)> spoil;
  };
  // Each row breaks one condition of a record that is otherwise valid, so a resumed upload would
  // point at that one check.
  const std::vector<Case> cases = {
      {"modified", [](auto& r) { r.FileModTime -= std::chrono::seconds(5); }},
      {"resized", [](auto& r) { r.FileSize -= 1; }},
      {"older than a day", [](auto& r) { r.LastTime = nowTime() - std::chrono::hours(30); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = std::make_shared<nimbra::MemoryRecorder>();
    nimbra::BreakPointConfig r;
    // An id that no initiation here returned, so finding it on a part request would mean that the
    // expired record had been used.
    r.UploadID = "stale-upload-id";
    r.PartID = 5;
    r.PartSize = MiB;
    r.FileSize = 10 * MiB;
    r.FileModTime = modTimeOf(local);
    r.LastTime = nowTime();
    tc.spoil(r);
    rec->Set("/big/exp.bin", r);
    client_->SetRecorder(rec);
    nimbra::PutObjectConfig c;
    c.Path = "/big/exp.bin";
    c.LocalPath = local;
    c.UseResumeUpload = true;
    emu_->mark();
    common::Error err = putWithin(*client_, c);
    ASSERT_FALSE(err) << err.text();
    auto log = sent();
    ASSERT_EQ(stage(log, "initiate").size(), 1u);
    auto parts = stage(log, "upload");
    ASSERT_EQ(parts.size(), 10u);
    EXPECT_EQ(logHeader(parts[0], "X-Nimbra-Part-Id"), "0");
    EXPECT_NE(logHeader(parts[0], "X-Nimbra-Multi-Uuid"), "stale-upload-id");
    // The entry is gone although the upload that finished was a new one: completion clears
    // whatever is stored under the path.
    EXPECT_FALSE(rec->Get("/big/exp.bin").has_value());
  }
}

TEST_F(MultipartTest, FailedCompletionStoresTheRecordOnePartOn) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(10 * MiB), 61);
  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  client_->SetRecorder(rec);
  client_->SetHTTPClient(std::make_shared<HookClient>([&](const nimbra::HTTPRequest& req) {
    // Added just as the complete request is about to leave, so the parts have all got through and
    // the single 500 falls on the completion.
    if (reqHeader(req, "X-Nimbra-Multi-Stage") == "complete") emu_->addFault("PUT:/testbucket/big*:500:1");
  }));
  nimbra::PutObjectConfig c;
  c.Path = "/big/cf.bin";
  c.LocalPath = local;
  c.UseResumeUpload = true;
  common::Error err = putWithin(*client_, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("complete multipart error: status=500", 0), 0u) << err.text();
  auto stored = rec->Get("/big/cf.bin");
  ASSERT_TRUE(stored.has_value());
  // Ten parts have ids 0 to 9, so the next id would be 10, yet the record holds 11. The check pins
  // the value a failed completion leaves behind, which differs from a failed part, where the
  // record names that part.
  EXPECT_EQ(stored->PartID, 11);
}

TEST_F(MultipartTest, ListUploadsSendsOnlyTheGivenFilters) {
  nimbra::InitMultipartUploadConfig ic;
  ic.Path = "/big/listed.bin";
  ic.ContentLength = 3 * MiB;
  auto init = client_->InitMultipartUpload(ic);
  ASSERT_FALSE(init.err) << init.err.text();
  // The config left PartSize unset, and the result carries the default. Later calls for this
  // upload take the result as their argument, so the size in force has to be in it.
  EXPECT_EQ(init.value.PartSize, MiB);
  EXPECT_EQ(init.value.Path, "/big/listed.bin");

  emu_->mark();
  auto all = client_->ListMultipartUploads({});
  ASSERT_FALSE(all.err) << all.err.text();
  bool found = false;
  for (auto& f : all.value.Files) found = found || f.UUID == init.value.UploadID;
  EXPECT_TRUE(found);
  nimbra::ListMultipartConfig lc;
  lc.Prefix = "ab";
  lc.Limit = 7;
  client_->ListMultipartUploads(lc);
  auto log = sent();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(logHeader(log[0], "X-Nimbra-List-Type"), "multi");
  EXPECT_FALSE(hasLogHeader(log[0], "X-Nimbra-List-Prefix"));
  EXPECT_FALSE(hasLogHeader(log[0], "X-Nimbra-List-Limit"));
  // The prefix is sent in base64, where the two bytes of "ab" become three characters and one pad.
  // The limit goes as plain decimal.
  EXPECT_EQ(logHeader(log[1], "X-Nimbra-List-Prefix"), "YWI=");
  EXPECT_EQ(logHeader(log[1], "X-Nimbra-List-Limit"), "7");
  EXPECT_EQ(init.value.UploadID.empty(), false);
  // Initiation announced a disordered upload, since OrderUpload was false.
  auto initLog = emu_->log();
  bool disorder = false;
  for (auto& e : initLog)
    if (logHeader(e, "X-Nimbra-Multi-Stage") == "initiate")
      disorder = logHeader(e, "X-Nimbra-Multi-Disorder") == "true";
  EXPECT_TRUE(disorder);
}

// Answers the service could give that the emulator does not produce.
TEST(ResumeProcess, DecodesHeadersAndBody) {
  struct Case {
    const char* name;
    std::string headers, body;
    std::string wantErr;
    int64_t size, id;
    size_t parts;
  };
  // wantErr is a prefix, since the text after a parse failure is left open. "12x" must be refused
  // as a whole and not read as 12. 9223372036854775807 is the largest int64_t, so it parses and
  // has to be stopped by the range check instead. With at most 10000 parts the ids run from 0 to
  // 9999, which makes 10000 the first one out of range.
  const std::vector<Case> cases = {
      {"no body",
       "X-Nimbra-Next-Part-Size: 1048576\r\nX-Nimbra-Next-Part-Id: 4\r\nX-Nimbra-Multi-Uuid: u1\r\n", "", "",
       1048576, 4, 0},
      {"parts", "X-Nimbra-Multi-Uuid: u2\r\n",
       R"({"parts":[{"id":0,"size":5,"last_modified":9,"etag":"e"},{"id":2,"size":6}]})", "", 0, 0, 2},
      {"bad size", "X-Nimbra-Next-Part-Size: 12x\r\n", "", "GetResumeProcess parse partSizeStr 12x: ", 0, 0,
       0},
      {"bad id", "X-Nimbra-Next-Part-Id: -\r\n", "", "GetResumeProcess parse partIDStr -: ", 0, 0, 0},
      // Sizes and ids no upload can have are refused before any arithmetic.
      {"huge next size", "X-Nimbra-Next-Part-Size: 9223372036854775807\r\n", "",
       "resume information: part size 9223372036854775807 is out of range", 0, 0, 0},
      {"negative next size", "X-Nimbra-Next-Part-Size: -1048576\r\n", "",
       "resume information: part size -1048576 is out of range", 0, 0, 0},
      {"huge next id", "X-Nimbra-Next-Part-Id: 9223372036854775807\r\n", "",
       "resume information: next part id 9223372036854775807 is out of range", 0, 0, 0},
      {"huge part size", "", R"({"parts":[{"id":0,"size":9223372036854775000,"etag":"e"}]})",
       "resume information: part size 9223372036854775000 is out of range", 0, 0, 0},
      {"part id beyond the last", "", R"({"parts":[{"id":10000,"size":5}]})",
       "resume information: part id 10000 is out of range", 0, 0, 0},
      {"negative part id", "", R"({"parts":[{"id":-1,"size":5}]})", "resume information: part id -1 is out of range",
       0, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each row, so the single request expected below belongs to that row alone.
    CaptureServer srv(200, tc.body, "application/json", tc.headers);
    auto client = nimbra::NewNimbra(configFor(srv.hostPort(), testsupport::Emulator::defaultUser()));
    auto r = client->GetResumeProcess("/a/b.bin");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/testbucket/a/b.bin");
    // The lookup is an ordinary GET of the object's path, and this header is what tells it from a
    // download.
    EXPECT_EQ(reqs[0].headers["x-nimbra-multi-info"], "true");
    if (!tc.wantErr.empty()) {
      EXPECT_EQ(r.err.text().rfind(tc.wantErr, 0), 0u) << r.err.text();
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Path, "/a/b.bin");
    EXPECT_EQ(r.value.NextPartSize, tc.size);
    EXPECT_EQ(r.value.NextPartID, tc.id);
    EXPECT_EQ(r.value.Parts.size(), tc.parts);
  }
  CaptureServer srv(404, R"({"code":40400001,"msg":"not found","id":"r1"})");
  auto client = nimbra::NewNimbra(configFor(srv.hostPort(), testsupport::Emulator::defaultUser()));
  auto r = client->GetResumeProcess("/x");
  // The text is put together from the answer: the HTTP status, then code, msg as the message and
  // id as the request id.
  EXPECT_EQ(r.err.text(), "get /x error: status=404, code=40400001, message=not found, request-id=r1");
}

}  // namespace

// ---- parts in any order over several connections ----

namespace {

// Sets the part size outright, so a record with another size can be told apart. A file of 12 MiB +
// 9 bytes becomes 13 parts, the last of 9 bytes. The config is returned by value for the tests to
// adjust tries, digest or OnPart.
nimbra::PutObjectConfig parallelPut(const std::string& path, const std::string& local, int workers) {
  nimbra::PutObjectConfig c;
  c.Path = path;
  c.LocalPath = local;
  c.UseResumeUpload = true;
  c.ResumePartSize = MiB;
  c.MaxResumePutTries = 10;
  c.ResumeWorkers = workers;
  return c;
}

std::string md5Of(const std::string& data) { return nimbra::md5Str(data); }

}  // namespace

TEST_F(MultipartTest, ParallelPartsContinueWithWhatTheServiceLacks) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(12 * MiB + 9), 61);
  const std::string content = readFile(local);
  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  client_->SetRecorder(rec);
  // Parts after the fifth one sent are refused for good: the upload fails
  // with what got through on the service and the record kept.
  std::atomic<int> parts{0};
  client_->SetHTTPClient(std::make_shared<HookClient>([&](const nimbra::HTTPRequest& req) {
    // The count goes up for part requests alone, because && stops at the stage test first. The
    // atomic reaches 5 exactly once whatever the workers do, so the fault is added a single time.
    if (reqHeader(req, "X-Nimbra-Multi-Stage") == "upload" && ++parts == 5) {
      emu_->addFault("PUT:/testbucket/big/p.bin:503:0");
    }
  }));
  auto c = parallelPut("/big/p.bin", local, 3);
  std::atomic<int64_t> acked{0};
  c.OnPart = [&](int64_t n) { acked += n; };
  emu_->mark();
  common::Error err = putWithin(*client_, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("upload multipart error: status=503", 0), 0u) << err.text();
  auto init = stage(sent(), "initiate");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(logHeader(init[0], "X-Nimbra-Multi-Disorder"), "true");
  auto stored = rec->Get("/big/p.bin");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->FileSize, int64_t(content.size()));
  EXPECT_EQ(stored->FileModTime, modTimeOf(local));
  EXPECT_FALSE(nimbra::isRecordExpired(common::statPath(local).value, *stored));
  std::set<std::string> held;
  for (auto& e : stage(sent(), "upload"))
    if (e.value("status", 0) == 204) held.insert(logHeader(e, "X-Nimbra-Part-Id"));
  // Four part requests came before the one that armed the fault. Up to two of them may still be
  // under way in the other workers, so at least two had been answered.
  EXPECT_GE(held.size(), 2u);  // with three workers, at most two others were on their way
  // OnPart reports the bytes of parts the service accepted, not of those attempted. The product
  // takes each held part as a full one, so the 9-byte part 12 must not be among them.
  EXPECT_EQ(acked.load(), int64_t(held.size()) * MiB);

  // The rerun asks, sends only the others, and digests the whole file.
  emu_->clearFaults();
  client_->SetHTTPClient(nimbra::newCurlHTTPClient());
  c.OnPart = [&](int64_t n) { acked += n; };
  c.UseMD5 = true;
  acked = 0;
  emu_->mark();
  err = putWithin(*client_, c);
  ASSERT_FALSE(err) << err.text();
  auto log = sent();
  EXPECT_TRUE(stage(log, "initiate").empty());
  auto again = stage(log, "upload");
  EXPECT_EQ(again.size(), 13u - held.size());
  for (auto& e : again) {
    EXPECT_EQ(held.count(logHeader(e, "X-Nimbra-Part-Id")), 0u) << "a held part was sent again";
    EXPECT_EQ(logHeader(e, "X-Nimbra-Multi-Uuid"), stored->UploadID);
  }
  auto done = stage(log, "complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(logHeader(done[0], "X-Nimbra-Multi-Md5"), md5Of(content));
  // Just the missing parts were sent, yet the sum is the whole file: held parts are reported
  // through OnPart too, so a caller's progress still reaches the full size.
  EXPECT_EQ(acked.load(), int64_t(content.size()));
  EXPECT_FALSE(rec->Get("/big/p.bin").has_value());
  EXPECT_TRUE(readFile(storedPath("/big/p.bin")) == content);
}

TEST_F(MultipartTest, ParallelRecordsThatCannotBeContinuedStartOver) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(11 * MiB), 62);
  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  client_->SetRecorder(rec);
  struct Case {
    const char* name;
    std::function<void(nimbra::BreakPointConfig&)> spoil;
  } cases[] = {
      {"unknown upload", [](nimbra::BreakPointConfig& r) { r.UploadID = "no-such-upload"; }},
      {"other part size", [](nimbra::BreakPointConfig& r) { r.PartSize = 2 * MiB; }},
      {"older than a day", [](nimbra::BreakPointConfig& r) { r.LastTime -= std::chrono::hours(25); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A run that failed at its completion leaves a valid record.
    emu_->addFault("PUT:/testbucket/big/s.bin:delay=0:12");
    // Faults on one path are used up in the order they were added. The zero delay lets 12 PUTs
    // pass, the initiate and 11 parts, so this 500 meets the thirteenth, the completion.
    emu_->addFault("PUT:/testbucket/big/s.bin:500:1");
    auto c = parallelPut("/big/s.bin", local, 4);
    ASSERT_TRUE(putWithin(*client_, c));
    emu_->clearFaults();
    auto r = rec->Get("/big/s.bin");
    ASSERT_TRUE(r.has_value());
    // The record was written by a real failed run, so everything but the spoiled field is right.
    // For the unknown upload nothing local gives it away; the client has to find out from the
    // service.
    k.spoil(*r);
    rec->Set("/big/s.bin", *r);
    emu_->mark();
    ASSERT_FALSE(putWithin(*client_, c));
    auto log = sent();
    EXPECT_EQ(stage(log, "initiate").size(), 1u);
    // Eleven parts again, although the service still holds those of the failed run: they belong to
    // another upload and cannot be counted towards this one.
    EXPECT_EQ(stage(log, "upload").size(), 11u);
    EXPECT_TRUE(readFile(storedPath("/big/s.bin")) == readFile(local));
  }
}

TEST_F(MultipartTest, ParallelFileCutShortFailsOnceWithoutSendingThePartAgain) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(12 * MiB), 64);
  client_->SetRecorder(std::make_shared<nimbra::MemoryRecorder>());
  // Each part is read from the file while it is sent: cut the file before
  // the first part goes out, and every part past the cut ends early.
  std::once_flag cut;
  client_->SetHTTPClient(std::make_shared<HookClient>([&](const nimbra::HTTPRequest& req) {
    if (reqHeader(req, "X-Nimbra-Multi-Stage") == "upload") {
      // call_once holds the other workers back until the cut is made, so no part leaves before it.
      // At 2.5 MiB parts 0 and 1 are whole, part 2 has half its bytes and parts from 3 on start
      // past the end.
      std::call_once(cut, [&] { ASSERT_EQ(::truncate(local.c_str(), off_t(2 * MiB + MiB / 2)), 0); });
    }
  }));
  auto c = parallelPut("/big/cut.bin", local, 3);
  emu_->mark();
  common::Error err = client_->Put(c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(" is shorter than when the upload began"), std::string::npos) << err.text();
  // A file that ends early ends the same way on every try: no part went out twice.
  std::map<std::string, int> tries;
  for (auto& e : stage(sent(), "upload")) ++tries[logHeader(e, "X-Nimbra-Part-Id")];
  // The config allows ten tries, so a count of one shows that the short file was told apart from a
  // failure worth repeating.
  for (const auto& [id, n] : tries) EXPECT_EQ(n, 1) << "part " << id;
  EXPECT_FALSE(testsupport::fileExists(storedPath("/big/cut.bin")));
}

TEST_F(MultipartTest, ParallelRefusedCompletionForgetsTheRecord) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(11 * MiB), 63);
  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  client_->SetRecorder(rec);
  auto c = parallelPut("/big/r.bin", local, 2);
  c.UseMD5 = true;
  // A part arrives changed on the service: the digest at completion does
  // not match, and the same upload would be refused again.
  emu_->addFault("PUT:/testbucket/big/r.bin:delay=0:3");
  // The zero delay covers three PUTs, the initiate and two parts, so the corruption lands on the
  // next part sent.
  emu_->addFault("PUT:/testbucket/big/r.bin:corrupt:1");
  common::Error err = putWithin(*client_, c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("complete multipart error: status=400", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("X-Nimbra-Multi-Md5 mismatch"), std::string::npos) << err.text();
  EXPECT_FALSE(testsupport::fileExists(storedPath("/big/r.bin")));
  // A completion that fails with 500 leaves its record in place. Here the refusal concerns the
  // bytes already stored, so going on with the same upload would meet the same mismatch each time.
  EXPECT_FALSE(rec->Get("/big/r.bin").has_value());
  // So the next run starts over and stores the exact bytes.
  emu_->mark();
  // Both faults have used up their counts by now, so this run needs no clearing first.
  ASSERT_FALSE(putWithin(*client_, c));
  EXPECT_EQ(stage(sent(), "initiate").size(), 1u);
  EXPECT_TRUE(readFile(storedPath("/big/r.bin")) == readFile(local));
}

namespace {

// A transport that hands the body of every resume-information answer to
// edit before the client reads it.
class ResumeInfoEditor : public nimbra::HTTPClient {
 public:
  explicit ResumeInfoEditor(std::function<void(nlohmann::json&)> edit)
      : inner_(nimbra::newCurlHTTPClient()), edit_(std::move(edit)) {}
  common::Result<std::unique_ptr<nimbra::Response>> send(const nimbra::HTTPRequest& req) override {
    auto r = inner_->send(req);
    // Everything but a successful resume-information answer passes through untouched: transport
    // errors have no response to edit, and an error answer must reach the client as the service
    // gave it.
    if (r.err || reqHeader(req, "X-Nimbra-Multi-Info") != "true" || r.value->StatusCode != 200) return r;
    auto body = nimbra::readAnswer(*r.value);
    if (body.err) return {nullptr, body.err};
    auto j = nlohmann::json::parse(body.value);
    edit_(j);
    // Reading the answer has consumed the original body, so a new one has to take its place even
    // when edit changes nothing.
    r.value->body = std::make_unique<Text>(j.dump());
    // The edited text can differ in length from the original, and a stale Content-Length would
    // contradict the body.
    r.value->Headers.erase("Content-Length");
    return r;
  }

 private:
  class Text : public nimbra::Body {
   public:
    explicit Text(std::string s) : r_(std::move(s)) {}
    common::Error read(char* b, size_t c, size_t* n) override { return r_.read(b, c, n); }
    void close() override {}

   private:
    common::BytesReader r_;
  };
  std::shared_ptr<nimbra::HTTPClient> inner_;
  std::function<void(nlohmann::json&)> edit_;
};

}  // namespace

// A held part is kept only when the local bytes give the digest the service
// reports for it. A file changed in place with its size and time kept has
// every held part sent again; a part reported without a digest is sent
// again. Both with the checks beside the sending (no whole-file digest) and
// in the one ordered read of --checksum.
TEST_F(MultipartTest, ParallelResumeKeepsOnlyHeldPartsThatMatchTheLocalBytes) {
  TempDir tmp;
  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  client_->SetRecorder(rec);
  int round = 0;
  for (bool checksum : {false, true}) {
    for (bool changed : {true, false}) {
      SCOPED_TRACE(std::string(checksum ? "checksum, " : "") + (changed ? "changed in place" : "one digest missing"));
      // A new path for each of the four rounds keeps the records and held parts of one round out
      // of the next.
      const std::string path = "/big/h" + std::to_string(++round) + ".bin";
      const std::string local = writeSized(tmp, "h" + std::to_string(round), size_t(12 * MiB + 9), 70 + round);
      // The first run stops after five parts: the service holds a few.
      std::atomic<int> parts{0};
      client_->SetHTTPClient(std::make_shared<HookClient>([&](const nimbra::HTTPRequest& req) {
        if (reqHeader(req, "X-Nimbra-Multi-Stage") == "upload" && ++parts == 5) {
          emu_->addFault("PUT:/testbucket" + path + ":403:0");
        }
      }));
      auto c = parallelPut(path, local, 3);
      c.UseMD5 = checksum;
      emu_->mark();
      ASSERT_TRUE(client_->Put(c));
      emu_->clearFaults();
      std::set<std::string> held;
      for (auto& e : stage(sent(), "upload"))
        if (e.value("status", 0) == 204) held.insert(logHeader(e, "X-Nimbra-Part-Id"));
      ASSERT_GE(held.size(), 2u);

      std::set<std::string> resent;  // held parts that must go again
      if (changed) {
        // Kept so that the old times can be put back after the rewrite.
        struct stat before{};
        ASSERT_EQ(::stat(local.c_str(), &before), 0);
        writeFile(local, pattern(size_t(12 * MiB + 9), 170 + round));
        // Restores the times to the nanosecond. Size and modification time then match the record,
        // so the client does resume, and the digests of the held parts are what can reveal the
        // change.
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), times, 0), 0);
        resent = held;
        client_->SetHTTPClient(nimbra::newCurlHTTPClient());
      } else {
        const std::string blank = *held.begin();
        resent.insert(blank);
        // blank is captured by value because the client keeps this transport after the block that
        // declares the string has ended.
        client_->SetHTTPClient(std::make_shared<ResumeInfoEditor>([blank](nlohmann::json& j) {
          for (auto& p : j["parts"])
            if (std::to_string(p.value("id", -1)) == blank) p.erase("etag");
        }));
      }
      std::atomic<int64_t> acked{0};
      c.OnPart = [&](int64_t n) { acked += n; };
      emu_->mark();
      common::Error err = client_->Put(c);
      ASSERT_FALSE(err) << err.text();
      auto log = sent();
      EXPECT_TRUE(stage(log, "initiate").empty());
      std::set<std::string> again;
      for (auto& e : stage(log, "upload")) again.insert(logHeader(e, "X-Nimbra-Part-Id"));
      // All 13 parts, less the held ones, plus those that must go again. With four held, a changed
      // file sends 13 and a single missing digest sends 10.
      EXPECT_EQ(again.size(), 13u - held.size() + resent.size());
      // Ties the total to the ids: a held part goes out again exactly when it is in resent, so one
      // needless part cannot make up for one left out.
      for (const auto& id : held) EXPECT_EQ(again.count(id), resent.count(id)) << "part " << id;
      EXPECT_EQ(acked.load(), int64_t(12 * MiB + 9));
      EXPECT_TRUE(readFile(storedPath(path)) == readFile(local));
    }
  }
  client_->SetHTTPClient(nimbra::newCurlHTTPClient());
}

// The service's word on a held part is checked against the part's length:
// one that it reports a byte short is sent again with the parts it lacks.
TEST_F(MultipartTest, HeldPartsOfTheWrongLengthAreSentAgain) {
  TempDir tmp;
  const std::string local = writeSized(tmp, "f", size_t(10 * MiB + 5), 64);
  auto rec = std::make_shared<nimbra::MemoryRecorder>();
  client_->SetRecorder(rec);
  // Parts 0-2 get through, then every part is refused.
  emu_->addFault("PUT:/testbucket/big/h.bin:delay=0:4");
  // The zero delay lets four PUTs through, the initiate and three parts. A single worker takes the
  // parts in order, so those three are 0, 1 and 2.
  emu_->addFault("PUT:/testbucket/big/h.bin:503:0");
  auto c = parallelPut("/big/h.bin", local, 1);
  c.MaxResumePutTries = 2;
  ASSERT_TRUE(putWithin(*client_, c));
  emu_->clearFaults();
  ASSERT_TRUE(rec->Get("/big/h.bin").has_value());

  // Relays to the emulator and changes just the answers to resume-information requests, where part
  // 1 is reported as 1048575 bytes. An empty body is left alone, as it holds no JSON to parse.
  rawtest::ForwardServer proxy(emu_->url(), [](const rawtest::RawRequest& req, testsupport::HttpReply& answer) {
    if (req.headers.count("x-nimbra-multi-info") == 0 || answer.body.empty()) return;
    auto doc = nlohmann::json::parse(answer.body);
    for (auto& part : doc["parts"])
      if (part["id"] == 1) part["size"] = part["size"].get<int64_t>() - 1;
    answer.body = doc.dump();
  });
  auto viaProxy = nimbra::NewNimbra(configFor(proxy.hostPort(), testsupport::Emulator::defaultUser()));
  // The record made by the first client is handed to the second. It is stored by object path, so
  // it still applies although this client talks to the proxy's address.
  viaProxy->SetRecorder(rec);
  emu_->mark();
  common::Error err = putWithin(*viaProxy, c);
  ASSERT_FALSE(err) << err.text();
  std::set<std::string> sentParts;
  // A set, so a part sent more than once counts once: the question is which parts went out, not
  // how often.
  for (auto& e : stage(sent(), "upload")) sentParts.insert(logHeader(e, "X-Nimbra-Part-Id"));
  // Parts 0 and 2 may be sent again too where the service gave no digest
  // to check them by; part 1 and those it lacks must be.
  for (const char* id : {"1", "3", "4", "5", "6", "7", "8", "9", "10"}) {
    EXPECT_EQ(sentParts.count(id), 1u) << "part " << id;
  }
  EXPECT_TRUE(readFile(storedPath("/big/h.bin")) == readFile(local));
  // TearDown closes client_ alone, so this second client gets its own bounded close, while the
  // proxy is still there.
  closeWithin(viaProxy);
}
