// The upload of a stream of unknown length against the emulator: where one
// PUT ends and a multipart upload begins, the parts in flight, retries from
// the buffers and failures that must leave no object behind.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "common/io.h"
#include "nimbra/nimbra.h"
#include "nimbra/part_buffers.h"
#include "transfer_fixture.h"

using namespace transfertest;
using testsupport::readFile;

namespace {

constexpr int64_t kPart = 1024 * 1024;

// A pipe-like stream: short reads, and a hook that sees every read (bytes
// read so far) and may fail it.
class Trickle : public common::Reader {
 public:
  explicit Trickle(std::string data, std::function<common::Error(size_t)> hook = nullptr)
      : data_(std::move(data)), hook_(std::move(hook)) {}
  common::Error read(char* buf, size_t cap, size_t* n) override {
    *n = 0;
    if (hook_) {
      if (common::Error err = hook_(pos_)) return err;
    }
    *n = std::min({cap, data_.size() - pos_, size_t(65536 + 7)});
    std::memcpy(buf, data_.data() + pos_, *n);
    pos_ += *n;
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::function<common::Error(size_t)> hook_;
};

class StreamPutTest : public EmulatorTest {
 protected:
  std::string stored(const std::string& path) { return emu_->root() + "/testbucket" + path; }
  static std::vector<nlohmann::json> stage(const std::vector<nlohmann::json>& log, const std::string& s) {
    std::vector<nlohmann::json> out;
    for (auto& e : log)
      if (logHeader(e, "X-Nimbra-Multi-Stage") == s) out.push_back(e);
    return out;
  }
  nimbra::PutStreamConfig config(const std::string& path, common::Reader* r, int workers) {
    nimbra::PutStreamConfig c;
    c.Path = path;
    c.Reader = r;
    c.PartSize = kPart;
    c.Workers = workers;
    return c;
  }
};

}  // namespace

// A stream that ends within its first part is one PUT, whatever its length up
// to the part size; one byte more is a multipart upload of unknown length.
TEST_F(StreamPutTest, OnePutUpToOnePartThenMultipart) {
  const struct {
    const char* name;
    size_t size;
    int workers;
    bool md5;
    size_t parts;  // 0: one PUT
  } cases[] = {
      {"empty", 0, 2, false, 0},
      {"short", 1000, 2, true, 0},
      {"exactly one part", size_t(kPart), 2, true, 0},
      {"one byte more", size_t(kPart) + 1, 2, false, 2},
      {"several parts", size_t(5 * kPart + kPart / 2), 3, true, 6},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string data = pattern(k.size, unsigned(k.size % 97 + 3));
    const std::string path = "/s/" + std::to_string(k.size);
    Trickle in(data);
    auto c = config(path, &in, k.workers);
    c.UseMD5 = k.md5;
    c.headers = nimbra::Headers{{"Content-Type", "application/x-test"}};
    std::atomic<int64_t> acked{0};
    c.OnPart = [&](int64_t n) { acked += n; };
    emu_->mark();
    common::Error err = client_->PutStream(c);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(readFile(stored(path)) == data);
    EXPECT_EQ(acked.load(), int64_t(k.size));
    auto log = sent();
    if (k.parts == 0) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["method"], "PUT");
      EXPECT_FALSE(hasLogHeader(log[0], "X-Nimbra-Multi-Stage"));
      EXPECT_EQ(logHeader(log[0], "Content-Length"), std::to_string(k.size));
      EXPECT_EQ(logHeader(log[0], "Content-MD5"), k.md5 ? md5hex(data) : "");
      EXPECT_EQ(logHeader(log[0], "Content-Type"), "application/x-test");
      continue;
    }
    auto init = stage(log, "initiate");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_FALSE(hasLogHeader(init[0], "X-Nimbra-Multi-Length"));  // unknown when it starts
    EXPECT_EQ(logHeader(init[0], "X-Nimbra-Multi-Disorder"), "true");
    EXPECT_EQ(logHeader(init[0], "X-Nimbra-Multi-Type"), "application/x-test");
    std::set<std::string> ids;
    for (auto& e : stage(log, "upload")) ids.insert(logHeader(e, "X-Nimbra-Part-Id"));
    EXPECT_EQ(ids.size(), k.parts);
    EXPECT_EQ(stage(log, "upload").size(), k.parts);
    auto done = stage(log, "complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(logHeader(done[0], "X-Nimbra-Multi-Md5"), k.md5 ? md5hex(data) : "");
  }
}

// The reader never runs more than the buffers ahead of what the service
// acknowledged, while parts are slow to go.
TEST_F(StreamPutTest, BytesHeldStayWithinWorkersPlusOneParts) {
  const int workers = 3;
  const std::string data = pattern(size_t(12 * kPart), 21);
  std::atomic<int64_t> acked{0};
  int64_t mostAhead = 0;
  Trickle in(data, [&](size_t readSoFar) {
    mostAhead = std::max(mostAhead, int64_t(readSoFar) - acked.load());
    return common::Error();
  });
  auto c = config("/s/slow", &in, workers);
  c.Buffers = nimbra::PartBuffers::make(size_t(workers) + 1);
  c.OnPart = [&](int64_t n) { acked += n; };
  // Answers slow enough that the next part is read while one is on its way.
  emu_->addFault("PUT:/testbucket/s/slow:delay=200:0");
  common::Error err = client_->PutStream(c);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(readFile(stored("/s/slow")) == data);
  EXPECT_LE(mostAhead, (workers + 1) * kPart);
  EXPECT_GT(mostAhead, kPart);  // parts did go side by side
}

// A part refused twice goes a third time from its buffer, the stream read
// once; a part whose tries run out fails the upload, which is not completed.
TEST_F(StreamPutTest, FailedPartsAreSentAgainFromTheirBufferOrFailTheUpload) {
  const std::string data = pattern(size_t(3 * kPart + 5), 22);
  std::vector<int> attempts;
  std::mutex mu;
  auto again = [&](const common::Error&, int attempt) {
    std::lock_guard<std::mutex> lk(mu);
    attempts.push_back(attempt);
    return attempt < 3;
  };
  // The first two requests after the initiation are refused.
  emu_->addFault("PUT:/testbucket/s/again:delay=0:1");
  emu_->addFault("PUT:/testbucket/s/again:503:2");
  Trickle in(data);
  auto c = config("/s/again", &in, 1);
  c.Again = again;
  c.UseMD5 = true;
  emu_->mark();
  common::Error err = client_->PutStream(c);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  EXPECT_TRUE(readFile(stored("/s/again")) == data);
  auto parts = stage(sent(), "upload");
  ASSERT_EQ(parts.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(logHeader(parts[size_t(i)], "X-Nimbra-Part-Id"), "0");

  emu_->clearFaults();
  emu_->addFault("PUT:/testbucket/s/lost:delay=0:2");
  emu_->addFault("PUT:/testbucket/s/lost:503:0");
  attempts.clear();
  Trickle in2(data);
  c = config("/s/lost", &in2, 2);
  c.Again = again;
  emu_->mark();
  err = client_->PutStream(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("upload multipart error: status=503", 0), 0u) << err.text();
  EXPECT_TRUE(stage(sent(), "complete").empty());
  EXPECT_FALSE(testsupport::fileExists(stored("/s/lost")));
}

// A completion whose connection fails is sent again.
TEST_F(StreamPutTest, ACompletionLostOnTheWayIsSentAgain) {
  const std::string data = pattern(size_t(2 * kPart + 1), 24);
  emu_->addFault("PUT:/testbucket/s/done:delay=0:4");  // the initiation and three parts
  emu_->addFault("PUT:/testbucket/s/done:reset:1");
  Trickle in(data);
  auto c = config("/s/done", &in, 1);
  int asked = 0;
  c.Again = [&](const common::Error&, int) { return ++asked < 3; };
  c.UseMD5 = true;
  emu_->mark();
  common::Error err = client_->PutStream(c);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(readFile(stored("/s/done")) == data);
  EXPECT_EQ(stage(sent(), "complete").size(), 2u);
}

// A stream that fails in the middle ends the upload without completing it.
TEST_F(StreamPutTest, AReadFailureLeavesNoObject) {
  const std::string data = pattern(size_t(4 * kPart), 23);
  for (size_t failAt : {size_t(kPart / 2), size_t(2 * kPart + 3)}) {
    SCOPED_TRACE(failAt);
    Trickle in(data, [failAt](size_t readSoFar) {
      return readSoFar >= failAt ? common::newError("the pipe broke") : common::Error();
    });
    const std::string path = "/s/broken" + std::to_string(failAt);
    auto c = config(path, &in, 2);
    emu_->mark();
    common::Error err = client_->PutStream(c);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("the pipe broke"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find("read part " + std::to_string(failAt / size_t(kPart))), std::string::npos)
        << err.text();
    EXPECT_TRUE(stage(sent(), "complete").empty());
    EXPECT_FALSE(testsupport::fileExists(stored(path)));
  }
}
