// Object information from response headers, HTTP dates, endpoints and the
// error model: pure functions, no network.
#include <gtest/gtest.h>

#include "common/io.h"
#include "nimbra/detail.h"
#include "nimbra/errors.h"
#include "nimbra/fileinfo.h"
#include "nimbra/nimbra.h"
#include "support/test_support.h"

namespace nimbra {
namespace {

// Compares the client's pure functions with fixed answers, mostly by tables of input and expected
// value. utc builds the expected times from UTC calendar parts, so the date checks do not depend
// on the machine's time zone. parseHeaderToFileInfo has a test for each value of its flag, because
// the two modes take size, date and digest from different headers. The later tests cover header
// lookup, the choice of endpoint, how operations are added to errors, and the length reported for
// each kind of body reader.
Time utc(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return Time{sys_days(year(y) / mo / d).time_since_epoch() + hours(h) + minutes(mi) + seconds(s)};
}

// The two-digit years fix the choice of century: 94 must give 1994 and 30 must give 2030. In the
// form without a zone, a one-digit day is padded with a space, as in "Nov  6".
TEST(HTTPDate, ThreeForms) {
  struct Case {
    std::string in;
    bool ok;
    Time want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, utc(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, utc(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", true, utc(1994, 11, 6, 8, 49, 37)},
      {"Thu Nov 16 08:49:37 1994", true, utc(1994, 11, 16, 8, 49, 37)},
      {"Monday, 01-Jan-30 00:00:00 GMT", true, utc(2030, 1, 1, 0, 0, 0)},
      {"Fri, 29 Feb 2024 23:59:59 GMT", true, utc(2024, 2, 29, 23, 59, 59)},
      {"Fri, 30 Feb 2024 23:59:59 GMT", false, kZeroTime},   // no such day
      {"Sun, 6 Nov 1994 08:49:37 GMT", false, kZeroTime},    // day needs two digits
      {"Sun, 06 Nov 94 08:49:37 GMT", false, kZeroTime},     // year needs four digits
      {"Sun, 06 Nov 1994 08:49:37", false, kZeroTime},       // no zone
      {"2024-02-29T23:59:59Z", false, kZeroTime},
      {"", false, kZeroTime},
  };
  for (const auto& c : cases) {
    Time t = kZeroTime;
    EXPECT_EQ(parseHTTPDate(c.in, &t), c.ok) << c.in;
    // The time is compared only after a successful parse, so what a failed parse leaves in t is
    // not pinned down.
    if (c.ok) {
      EXPECT_EQ(t, c.want) << c.in;
    }
  }
}

TEST(ParseHeaderToFileInfo, InfoMode) {
  Header h{{"X-Nimbra-File-Size", {"1234"}},
           {"X-Nimbra-File-Type", {"folder"}},
           {"X-Nimbra-File-Date", {"1683268413"}},
           {"Content-Type", {"text/plain"}},
           {"Content-Md5", {"\"abc\""}},
           {"X-Nimbra-Meta-Color", {"red", "blue"}},
           {"x-nimbra-meta-size", {"big"}}};
  FileInfo fi = parseHeaderToFileInfo(h, true);
  EXPECT_EQ(fi.Size, 1234);
  EXPECT_TRUE(fi.IsDir);
  EXPECT_FALSE(fi.IsEmptyDir);
  // The header holds Unix seconds; 1683268413 is 5 May 2023, 06:33:33 UTC.
  EXPECT_EQ(fi.time, timeFromUnix(1683268413));
  EXPECT_EQ(fi.ContentType, "text/plain");
  EXPECT_EQ(fi.MD5, "\"abc\"");  // kept as sent in info mode
  ASSERT_TRUE(fi.Meta.has_value());
  // Keys come out in lower case however the header was spelled, and the first of several values
  // wins: "red", not "blue".
  EXPECT_EQ(*fi.Meta, (std::map<std::string, std::string>{{"x-nimbra-meta-color", "red"},
                                                          {"x-nimbra-meta-size", "big"}}));
  // X-Nimbra-File-Type marks a folder in this mode and does not fill the image type.
  EXPECT_EQ(fi.ImgType, "");

  // Absent date: the epoch; malformed numbers: 0; no meta headers: no map.
  FileInfo bare = parseHeaderToFileInfo(Header{{"X-Nimbra-File-Size", {"12x"}}, {"X-Nimbra-File-Type", {"file"}}}, true);
  EXPECT_EQ(bare.time, timeFromUnix(0));
  // "12x" gives 0 and not its leading 12: the whole value has to be a number.
  EXPECT_EQ(bare.Size, 0);
  EXPECT_FALSE(bare.IsDir);
  EXPECT_FALSE(bare.Meta.has_value());
}

// Here the digest loses its quotes and Content-Md5 goes before Etag, unless it is empty once
// unquoted, as in the third case, which yields "bb". A missing or unreadable Last-Modified gives
// kZeroTime, where info mode gives the epoch for an absent date.
TEST(ParseHeaderToFileInfo, GetMode) {
  struct Case {
    Header h;
    std::string md5;
    Time time;
  } cases[] = {
      {{{"Etag", {"\"d41d8cd98f00b204e9800998ecf8427e\""}}}, "d41d8cd98f00b204e9800998ecf8427e", kZeroTime},
      {{{"Content-Md5", {"\"aa\""}}, {"Etag", {"\"bb\""}}}, "aa", kZeroTime},
      {{{"Content-Md5", {"\"\""}}, {"Etag", {"bb"}}}, "bb", kZeroTime},
      {{{"Last-Modified", {"Sun, 06 Nov 1994 08:49:37 GMT"}}}, "", utc(1994, 11, 6, 8, 49, 37)},
      {{{"Last-Modified", {"yesterday"}}}, "", kZeroTime},
  };
  for (const auto& c : cases) {
    FileInfo fi = parseHeaderToFileInfo(c.h, false);
    EXPECT_EQ(fi.MD5, c.md5);
    EXPECT_EQ(fi.time, c.time);
  }
  FileInfo fi = parseHeaderToFileInfo(Header{{"Content-Length", {"77"}},
                                             {"Content-Type", {"image/png"}},
                                             {"X-Nimbra-File-Type", {"PNG"}},
                                             {"X-Nimbra-Width", {"640"}},
                                             {"X-Nimbra-Height", {"-480"}},
                                             {"X-Nimbra-Frames", {"1"}},
                                             {"X-Nimbra-Meta-A", {"1"}}},
                                      false);
  EXPECT_EQ(fi.Size, 77);
  EXPECT_EQ(fi.ContentType, "image/png");
  EXPECT_FALSE(fi.IsDir);  // never from a GET answer
  // The same header that tells folders from files in info mode carries the image format here.
  EXPECT_EQ(fi.ImgType, "PNG");
  EXPECT_EQ(fi.ImgWidth, 640);
  // The sign is kept: image sizes are parsed as signed numbers and not checked for range.
  EXPECT_EQ(fi.ImgHeight, -480);
  EXPECT_EQ(fi.ImgFrames, 1);
  ASSERT_TRUE(fi.Meta.has_value());
  EXPECT_EQ(fi.Meta->at("x-nimbra-meta-a"), "1");
}

TEST(Headers, CanonicalKeyAndLookup) {
  struct Case {
    std::string in, want;
  } cases[] = {{"content-md5", "Content-Md5"}, {"X-NIMBRA-META-a", "X-Nimbra-Meta-A"}, {"host", "Host"},
               {"a--b", "A--B"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want);
  // "odd-Key" is not in canonical form, so finding it as "Odd-Key" shows that the lookup ignores
  // the case of stored names too. With several values the first is returned, and an absent header
  // reads as an empty string.
  Header h{{"Content-Md5", {"x", "y"}}, {"odd-Key", {"v"}}};
  EXPECT_EQ(headerGet(h, "CONTENT-MD5"), "x");
  EXPECT_EQ(headerGet(h, "Odd-Key"), "v");
  EXPECT_EQ(headerGet(h, "missing"), "");
}

TEST(Endpoint, OverrideRules) {
  struct Case {
    std::map<std::string, std::string> hosts;
    bool useHTTP;
    std::string want;
  } cases[] = {
      {{}, false, "https://v0.api.nimbra.com"},
      {{}, true, "http://v0.api.nimbra.com"},
      {{{"host", "  https://example.org  "}}, false, "https://example.org"},
      {{{"host", "  https://example.org  "}}, true, "http://example.org"},
      {{{"host", "http://"}}, false, "https://v0.api.nimbra.com"},
      {{{"host", "   "}}, true, "http://v0.api.nimbra.com"},
      {{{"host", ""}}, false, "https://v0.api.nimbra.com"},
      {{{"host", "http://https://h:8080"}}, true, "http://h:8080"},
      {{{"host", "https://http://h"}}, false, "https://http://h"},
      {{{"host", "127.0.0.1:9000"}}, true, "http://127.0.0.1:9000"},
      // Keys other than "host" are never consulted.
      {{{"v0.api.nimbra.com", "other.example"}}, false, "https://v0.api.nimbra.com"},
  };
  for (const auto& c : cases) {
    NimbraConfig cfg;
    cfg.Hosts = c.hosts;
    cfg.UseHTTP = c.useHTTP;
    Nimbra n(cfg);
    EXPECT_EQ(detail::Blocks(n).getEndpoint(kRestHost), c.want);
  }
  NimbraConfig cfg;
  cfg.Hosts = {{"host", "h.example"}};
  Nimbra n(cfg);
  EXPECT_EQ(detail::Blocks(n).getEndpoint(kProcessHost), "https://h.example");  // one override for every endpoint
}

TEST(ErrorModel, TextAndWrapping) {
  auto rec = std::make_shared<Error>();
  rec->StatusCode = 404;
  rec->Code = 40400001;
  rec->Message = "file or directory not found";
  rec->RequestID = "r-1";
  common::Error err(rec);
  // text() has to run before the operations below are set, since it is what shows the default
  // name.
  EXPECT_EQ(err.text(), "nimbra api error: status=404, code=40400001, message=file or directory not found, request-id=r-1");
  EXPECT_EQ(rec->Operation, "nimbra api");  // the default sticks

  common::Error inner = errorOperation("get info", err);
  // An error that holds an API record is not wrapped again. The operation is written into the
  // shared record, so the latest name replaces "get info" and the text has a single prefix.
  common::Error outer = errorOperation("mkdir /x", inner);
  EXPECT_TRUE(outer == err);  // the same record
  EXPECT_EQ(outer.text().substr(0, 25), "mkdir /x error: status=40");
  ASSERT_NE(outer.as<Error>(), nullptr);
  EXPECT_EQ(outer.as<Error>()->Code, 40400001);

  common::Error cause = common::newError("connection refused");
  // Other errors gain one prefix per call, outermost first, and the cause can still be found with
  // is().
  common::Error twice = errorOperation("usage", errorOperation("parse int", cause));
  EXPECT_EQ(twice.text(), "usage: parse int: connection refused");
  EXPECT_TRUE(twice.is(cause));
  EXPECT_EQ(twice.as<Error>(), nullptr);

  // Even an empty error gets a text here, so callers must test for failure before adding an
  // operation.
  EXPECT_EQ(errorOperation("delete", common::Error()).text(), "delete");
}

TEST(BodyLength, ByKind) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("f"), "0123456789");
  auto f = common::File::openRead(dir.file("f"));
  ASSERT_FALSE(f.err);
  common::BytesReader bytes("hello");
  char buf[2];
  size_t n = 0;
  // Takes 2 of the 5 bytes, which leaves the 3 expected below.
  ASSERT_FALSE(bytes.read(buf, 2, &n));
  common::BytesReader inner("abcdefgh");
  common::LimitedReader limited(&inner, 3);
  // A reader of a kind bodyLength does not know. It must report -1, as null does, because 0 would
  // claim an empty body.
  struct Other : common::Reader {
    common::Error read(char*, size_t, size_t* n) override {
      *n = 0;
      return {};
    }
  } other;
  EXPECT_EQ(bodyLength(nullptr), -1);
  EXPECT_EQ(bodyLength(f.value.get()), 10);
  EXPECT_EQ(bodyLength(&bytes), 3);  // unread bytes only
  // The limit of 3 counts here, not the 8 bytes of the inner reader.
  EXPECT_EQ(bodyLength(&limited), 3);
  EXPECT_EQ(bodyLength(&other), -1);
}

}  // namespace
}  // namespace nimbra
