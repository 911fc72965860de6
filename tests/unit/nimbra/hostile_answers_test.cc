// Answers no honest service sends: numbers of the wrong kind, absurd times,
// bodies without end, lengths beyond 64 bits and names that are not UTF-8.
// Each must become a clear error or a kept value, never undefined behaviour.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <functional>

#include "common/io.h"
#include "nimbra/errors.h"
#include "nimbra/nimbra.h"
#include "nimbra/process.h"
#include "raw_server.h"
#include "transfer_fixture.h"
#include "support/test_support.h"

namespace nimbra {
namespace {

using rawtest::RawReply;
using rawtest::RawRequest;
using rawtest::RawServer;
using rawtest::reply;

// The raw server answers without checking a signature, so made-up credentials are enough.
NimbraConfig cfgFor(const RawServer& srv) {
  return transfertest::configFor("127.0.0.1:" + std::to_string(srv.port()), {"b", "op", "pw"});
}

// A server answering every request with the same status and body.
struct Canned {
  // The handler captures copies of the arguments, because it runs long after the constructor's
  // parameters are gone.
  explicit Canned(std::string body, int status = 200, std::vector<std::string> extra = {})
      : srv([body, status, extra](const RawRequest&) { return reply(status, "X", body, extra); }), client(cfgFor(srv)) {}
  // Must stay declared before client: members are built in this order, and client's config needs
  // the port srv has already bound. Destruction runs in reverse, so the client goes first.
  RawServer srv;
  Nimbra client;
};

// Both limits count seconds from 1970, which makes the earlier one negative. The clamping test
// expects exactly these values.
const Time kLatest{std::chrono::seconds(253402300799LL)};  // 9999-12-31 23:59:59
const Time kEarliest{std::chrono::seconds(-62135596800LL)};  // 0001-01-01 00:00:00

// Each body is well-formed JSON with one value of the wrong kind or size. The rows with fails set
// to false send proper integers through the same calls, which shows that the errors come from the
// value and not from the setup.
TEST(HostileAnswers, NonIntegersWhereIntegersBelongAreDecodeErrors) {
  testsupport::TempDir dir;
  const std::string local = dir.path() + "/f";
  {
    // The form upload needs a local file to exist; an empty one will do.
    auto f = common::File::open(local, O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(f.err);
  }
  using Call = std::function<common::Error(Nimbra&)>;
  // Each call is reduced to its error, so that operations with different result types fit in one
  // table.
  const Call progress = [](Nimbra& n) { return n.GetProgress({"a"}).err; };
  const Call resume = [](Nimbra& n) { return n.GetResumeProcess("/a").err; };
  const Call parts = [](Nimbra& n) { return n.ListMultipartParts({"u", "/a", 1 << 20}, {}).err; };
  const Call uploads = [](Nimbra& n) { return n.ListMultipartUploads({}).err; };
  const Call list = [](Nimbra& n) {
    ListObjectsConfig c;
    c.Path = "/";
    return n.ListObjects(c).err;
  };
  const Call form = [&](Nimbra& n) {
    FormUploadConfig c;
    c.LocalPath = local;
    return n.FormUpload(c).err;
  };
  struct Case {
    const char* name;
    std::string body;
    Call call;
    bool fails;
  };
  // The limits are missed by as little as possible: 9223372036854775808 is INT64_MAX plus one, and
  // 4294967297 is 2^32 + 1, which would turn into a plausible 1 if cut to 32 bits. Likewise 1.9
  // must not be truncated to 1, and 1e10 is refused as a float although its value is whole.
  const std::vector<Case> cases = {
      {"progress huge float", R"({"tasks":{"a":1e300}})", progress, true},
      {"progress fraction", R"({"tasks":{"a":1.9}})", progress, true},
      {"progress beyond int64", R"({"tasks":{"a":9223372036854775808}})", progress, true},
      {"progress integer", R"({"tasks":{"a":7}})", progress, false},
      {"resume part id float", R"({"parts":[{"id":1e300}]})", resume, true},
      {"resume part size fraction", R"({"parts":[{"id":1,"size":2.5}]})", resume, true},
      {"resume parts integers", R"({"parts":[{"id":1,"size":2,"last_modified":3,"etag":"e"}]})", resume, false},
      {"part id fraction", R"({"parts":[{"id":1.9}]})", parts, true},
      {"part id beyond int", R"({"parts":[{"id":4294967297}]})", parts, true},
      {"upload created_at fraction", R"({"files":[{"created_at":1.5}]})", uploads, true},
      {"upload completed not boolean", R"({"files":[{"completed":1}]})", uploads, true},
      {"listing length fraction", R"({"files":[{"name":"a","length":2.5}]})", list, true},
      {"form code huge float", R"({"code":1e10})", form, true},
      {"form code beyond int", R"({"code":10000000000})", form, true},
      {"form code fraction", R"({"code":1.9})", form, true},
      {"form code integer", R"({"code":200,"time":1})", form, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Canned c(tc.body);
    common::Error err = tc.call(c.client);
    EXPECT_EQ(bool(err), tc.fails) << err.text();
    // Errors speak of what was expected, not of library types.
    EXPECT_EQ(err.text().find("json"), std::string::npos) << err.text();
  }
}

TEST(HostileAnswers, ValuesThatDecodeAreKeptExactly) {
  Canned p(R"({"tasks":{"a":9223372036854775807,"b":-3}})");
  auto r = p.client.GetProgress({"a", "b"});
  ASSERT_FALSE(r.err) << r.err.text();
  // The largest int64 has no exact double, so a detour through floating point would change it.
  EXPECT_EQ(r.value.at("a"), INT64_MAX);
  EXPECT_EQ(r.value.at("b"), -3);

  // A refusal whose code does not fit keeps its status and leaves the code 0.
  Canned e(R"({"code":4294967297,"msg":"m","id":"i"})", 500);
  auto err = e.client.Mkdir("/x");
  auto* rec = err.as<Error>();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->StatusCode, 500);
  // Cutting 4294967297 to 32 bits would give 1, so 0 shows that the value was dropped and not
  // wrapped.
  EXPECT_EQ(rec->Code, 0);
  EXPECT_EQ(rec->Message, "m");
}

TEST(HostileAnswers, TimesOutsideTheSpanAreClamped) {
  struct Case {
    const char* date;
    Time want;
  };
  // The extreme values still fit in an int64, so they parse as numbers and are then pulled to the
  // nearest limit. The 1 checks that an ordinary time passes unchanged.
  for (const Case& tc : {Case{"99999999999999999", kLatest}, Case{"-99999999999999999", kEarliest},
                         Case{"9223372036854775807", kLatest}, Case{"1", Time{std::chrono::seconds(1)}}}) {
    SCOPED_TRACE(tc.date);
    // The info is read from the headers, so the body can stay empty.
    Canned c("", 200, {std::string("X-Nimbra-File-Date: ") + tc.date, "X-Nimbra-File-Type: file"});
    auto info = c.client.GetInfo("/x");
    ASSERT_FALSE(info.err) << info.err.text();
    EXPECT_EQ(info.value.time, tc.want);
  }
  for (const Case& tc : {Case{"-9223372036854775807", kEarliest}, Case{"9223372036854775807", kLatest},
                         Case{"99999999999999999", kLatest}}) {
    SCOPED_TRACE(tc.date);
    // The date is spliced in without quotes, as a JSON number, so this loop covers the listing
    // decoder where the one above covers headers.
    Canned c(std::string(R"({"files":[{"name":"a","type":"file","length":1,"last_modified":)") + tc.date + "}]}");
    ListObjectsConfig lc;
    lc.Path = "/";
    auto page = c.client.ListObjects(lc);
    ASSERT_FALSE(page.err) << page.err.text();
    ASSERT_EQ(page.value.entries.size(), 1u);
    EXPECT_EQ(page.value.entries[0].time, tc.want);
  }
}

// Sends a head, then size bytes of filler (chunked when chunked), then closes.
RawReply endless(const std::string& head, int64_t size, bool chunked) {
  // Captures by value, since the writer runs after this function has returned.
  return RawReply{"", true, [=](int fd) {
                    // A failed send means the client has hung up, which is expected once it
                    // refuses the answer, so the writer just stops.
                    if (!rawtest::sendAll(fd, head)) return;
                    // Spaces are legal JSON whitespace, so the filler alone is no syntax error
                    // that could hide the size check.
                    std::string block(1 << 20, ' ');
                    // Sends whole blocks, so a size that is no multiple of 1 MiB would be rounded
                    // up; the sizes used here are all multiples.
                    for (int64_t sent = 0; sent < size; sent += int64_t(block.size())) {
                      std::string piece = block;
                      // Chunk sizes are hexadecimal: 100000 is 1048576, the length of block. The
                      // two must change together.
                      if (chunked) piece = "100000\r\n" + block + "\r\n";
                      if (!rawtest::sendAll(fd, piece)) return;
                    }
                    if (chunked) rawtest::sendAll(fd, "0\r\n\r\n");
                  }};
}

TEST(HostileAnswers, AnswersDecodedInMemoryAreCappedAt64MiB) {
  struct Case {
    const char* name;
    std::string head;
    int64_t size;
    bool chunked;
  };
  // 65 MiB, one filler block past the cap.
  const int64_t over = (int64_t(64) << 20) + (1 << 20);
  // The first row sends just 1 MiB of the length it announces, so its "too large" must come from
  // the header. The other two announce no length and can be stopped only by counting what arrives.
  const std::vector<Case> cases = {
      {"announced 9e18", "HTTP/1.1 200 OK\r\nContent-Length: 9000000000000000000\r\n\r\n", 1 << 20, false},
      {"chunked without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", over, true},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", over, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Capturing tc by reference works because the server is destroyed at the end of each round,
    // before tc.
    RawServer srv([&](const RawRequest&) { return endless(tc.head, tc.size, tc.chunked); });
    Nimbra n(cfgFor(srv));
    ListObjectsConfig lc;
    lc.Path = "/";
    // Limits the listing to one try, so the error shows up without the large answer being fetched
    // again.
    lc.MaxListTries = 1;
    auto page = n.ListObjects(lc);
    ASSERT_TRUE(page.err);
    EXPECT_NE(page.err.text().find("answer is too large"), std::string::npos) << page.err.text();
  }
  // A refusal with a body beyond the cap keeps its status, without the body.
  RawServer srv([&](const RawRequest&) {
    return endless("HTTP/1.1 500 X\r\nConnection: close\r\n\r\n", over, false);
  });
  Nimbra n(cfgFor(srv));
  auto err = n.Mkdir("/d");
  auto* rec = err.as<Error>();
  // The result must still be the service's refusal, not an error about the size of its body.
  ASSERT_NE(rec, nullptr) << err.text();
  EXPECT_EQ(rec->StatusCode, 500);
  EXPECT_TRUE(rec->Body.empty());
}

TEST(HostileAnswers, ObjectBodiesAreNotCapped) {
  // 66 MiB, clearly past the cap for decoded answers, and a whole number of blocks so that the
  // body matches its declared length.
  const int64_t size = (int64_t(64) << 20) + (2 << 20);
  RawServer srv([&](const RawRequest&) {
    return endless("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n", size, false);
  });
  Nimbra n(cfgFor(srv));
  // Counts bytes without keeping them, so the test needn't hold the object in memory. Its n is
  // separate from the client of the same name outside.
  struct Counter : common::Writer {
    int64_t n = 0;
    common::Error write(const char*, size_t k) override {
      n += int64_t(k);
      return {};
    }
  } sink;
  GetObjectConfig gc;
  gc.Path = "/big";
  gc.writer = &sink;
  auto r = n.Get(gc);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(sink.n, size);
}

TEST(HostileAnswers, ContentLengthBeyond64BitsIsAnError) {
  RawServer srv([](const RawRequest&) {
    // The length has 20 digits and exceeds even an unsigned 64-bit number. If it were ignored,
    // "abc" up to the close would pass for a complete object of 3 bytes.
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", true, nullptr};
  });
  Nimbra n(cfgFor(srv));
  common::BytesWriter sink;
  GetObjectConfig gc;
  gc.Path = "/obj";
  gc.writer = &sink;
  auto r = n.Get(gc);
  ASSERT_TRUE(r.err) << "a short object was reported complete: " << sink.data().size() << " bytes";
  EXPECT_NE(r.err.text().find("Content-Length"), std::string::npos) << r.err.text();
}

TEST(HostileAnswers, NamesThatAreNotUTF8KeepTheirBytes) {
  // Latin-1 bytes, a lone continuation byte, a private-use character of
  // the page itself, raw and escaped, beside an invalid byte.
  const std::string page = "{\"files\":[{\"name\":\"caf\xE9\",\"type\":\"file\",\"length\":0},"
                           "{\"name\":\"\x80x\xFF\",\"type\":\"file\",\"length\":0},"
                           "{\"name\":\"p\xEF\xA3\xBF\xE9\",\"type\":\"folder\",\"length\":0},"
                           "{\"name\":\"q\\uf8ff\\u00e9\xFE\",\"type\":\"file\",\"length\":0},"
                           "{\"name\":\"\xC3\xA9t\xC3\xA9\",\"type\":\"file\",\"length\":0}],\"iter\":\"g2gCZAAEbmV4dGQAA2VvZg\"}";
  Canned c(page);
  ListObjectsConfig lc;
  lc.Path = "/";
  auto r = c.client.ListObjects(lc);
  ASSERT_FALSE(r.err) << r.err.text();
  std::vector<std::string> names;
  for (auto& e : r.value.entries) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"caf\xE9", "\x80x\xFF", "p\xEF\xA3\xBF\xE9", "q\xEF\xA3\xBF\xC3\xA9\xFE",
                                             "\xC3\xA9t\xC3\xA9"}));
  ASSERT_EQ(r.value.entries.size(), 5u);
  EXPECT_TRUE(r.value.entries[2].IsDir);
  // Outside a text an invalid byte is still a broken page.
  Canned broken("{\"files\":[\xE9]}");
  EXPECT_TRUE(broken.client.ListObjects(lc).err);
}

}  // namespace
}  // namespace nimbra
