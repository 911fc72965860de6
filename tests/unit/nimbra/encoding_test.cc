// Known answers for the digests, encodings and signatures. Every expected
// value was computed with openssl dgst / python3 hashlib, hmac and base64
// when the test was written, never with the code under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "common/base64.h"
#include "nimbra/encoding.h"
#include "nimbra/md5.h"
#include "nimbra/nimbra.h"

namespace nimbra {
namespace {

TEST(Encoding, Md5Str) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"secret123", "5d7845ac6ee7cfffafc5fe5f35cf666d"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5Str(c.in), c.want) << c.in;
}

TEST(Encoding, Md5StreamInPieces) {
  // Pieces of any size across the 64-byte blocks give the digest of the
  // whole; a digest taken starts the stream afresh.
  Md5Stream md5;
  md5.update("a", 1);
  md5.update("bc", 2);
  EXPECT_EQ(md5.hexDigest(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5.hexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
  const std::string million(1000000, 'a');
  for (size_t at = 0, step = 1; at < million.size(); at += step, step = step * 3 % 1000 + 1) {
    md5.update(million.data() + at, std::min(step, million.size() - at));
  }
  EXPECT_EQ(md5.hexDigest(), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Encoding, HmacSha1AndBase64) {
  std::string mac = hmacSha1("key", "The quick brown fox jumps over the lazy dog");
  ASSERT_EQ(mac.size(), 20u);
  EXPECT_EQ(base64ToStr(mac), "3nybhbi3iqa8ino29wqQcBydtNk=");
  // A thread keeps its keyed context: a change of key, a return to the
  // first one and an empty key all give the digest of that key alone.
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Mac {
    std::string key, data, want;
  } macs[] = {{"", "", "+9sdGxiqbAgyS31ktx+3Y3BpDh0="},
              {"key", fox, "3nybhbi3iqa8ino29wqQcBydtNk="},
              {"key", "", "9Cuw7rAY671Fl65yE3EexgdghD8="},
              {"other", fox, "RRue6ozAMPeXUzE+hmtfU1GaCxQ="},
              {"key", fox, "3nybhbi3iqa8ino29wqQcBydtNk="},
              // A key of one whole block is used as it is; a longer one is
              // hashed first (RFC 2202's case 6 for 80 bytes).
              {std::string(64, 'k'), "exactly one block of key", "7V97mdtp5TcSJryiZNlTMGkKcMs="},
              {std::string(65, 'k'), "one byte over", "smfMrWFz/KDcZsBnp5PeXwyx+jA="},
              {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
               "qkrl4VJy0A6VcFY3zoo7Ve1AIRI="}};
  for (const auto& m : macs) EXPECT_EQ(base64ToStr(hmacSha1(m.key, m.data)), m.want) << m.key << " / " << m.data;

  struct Case {
    std::string in, want;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64ToStr(c.in), c.want);
    auto back = common::base64Decode(c.want);
    ASSERT_FALSE(back.err) << c.want;
    EXPECT_EQ(back.value, c.in);
  }
  EXPECT_TRUE(common::base64Decode("Zg=").err);
  EXPECT_TRUE(common::base64Decode("Z=g=").err);
  EXPECT_TRUE(common::base64Decode("Zm9v!A==").err);
  auto out = common::base64Decode("Zm9v\nZm9v\n");
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.value, "foofoo");
}

TEST(Encoding, EscapeUri) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a b/\xc3\xbc.txt", "/a%20b/%C3%BC.txt"},
      {"a+b%c", "a%2Bb%25c"},
      {"what?#x", "what%3F%23x"},
      {"-._~/AZaz09", "-._~/AZaz09"},
      {"", ""},
      {"\x01\x7f", "%01%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeUri(c.in), c.want) << c.in;
}

TEST(Encoding, UnescapeUri) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"%41%62", "Ab"},
      {"%c3%BC", "\xc3\xbc"},
      {"a+b", "a+b"},        // a plus sign stays
      {"abc%4", "abc%4"},    // one digit after the sign: unchanged
      {"x%G1y", "x%G1y"},    // not a hexadecimal digit: unchanged
      {"%41%", "%41%"},      // a bad escape anywhere keeps everything
      {"%", "%"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(unescapeUri(c.in), c.want) << c.in;
}

TEST(Encoding, FormEncoding) {
  EXPECT_EQ(encodeQueryToPayload({{"k", "a b/c"}}), "k=a+b%2Fc");
  EXPECT_EQ(encodeQueryToPayload({{"b", "2"}, {"a", "x~y-z_.*"}, {"\xc3\xbc", "%"}}),
            "a=x~y-z_.%2A&b=2&%C3%BC=%25");
  EXPECT_EQ(encodeQueryToPayload({}), "");
  EXPECT_EQ(formEncode({{"a", {"2", "1"}}, {"A", {""}}}), "A=&a=2&a=1");
}

TEST(Encoding, AddQueryToUri) {
  struct Case {
    std::string uri;
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {"/pretreatment/", {{"service", "bucket"}, {"tasks", "a b"}}, "/pretreatment/?service=bucket&tasks=a+b"},
      // Existing values stay in front of the new one, keys sorted.
      {"/p?b=1&a=2", {{"a", "3"}, {"c", "/"}}, "/p?a=2&a=3&b=1&c=%2F"},
      {"/p?x=a+b%21", {}, "/p?x=a+b%21"},
      {"/p", {}, "/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(addQueryToUri(c.uri, c.params), c.want) << c.uri;
}

std::chrono::system_clock::time_point utcPoint(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
}

TEST(Encoding, RFC1123Date) {
  EXPECT_EQ(makeRFC1123Date(utcPoint(2023, 5, 5, 6, 33, 33)), "Fri, 05 May 2023 06:33:33 GMT");
  EXPECT_EQ(makeRFC1123Date(utcPoint(1999, 12, 31, 23, 59, 59)), "Fri, 31 Dec 1999 23:59:59 GMT");
  EXPECT_EQ(makeRFC1123Date(utcPoint(2024, 2, 29, 0, 0, 0)), "Thu, 29 Feb 2024 00:00:00 GMT");

  // A time taken from a wall clock in another zone names the same instant in GMT.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::tm local{};
  local.tm_year = 2023 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 5;
  local.tm_hour = 14;
  local.tm_min = 33;
  local.tm_sec = 33;
  local.tm_isdst = -1;
  std::time_t t = mktime(&local);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(makeRFC1123Date(std::chrono::system_clock::from_time_t(t)), "Fri, 05 May 2023 06:33:33 GMT");
}

// Signatures of a client for operator alice, password secret123 (digest
// 5d7845ac6ee7cfffafc5fe5f35cf666d), bucket testbucket, form secret formsecret.
class Signatures : public ::testing::Test {
 protected:
  Signatures() : client_(NimbraConfig{"testbucket", "alice", "secret123", "formsecret", {}, "", false, ""}) {}
  Nimbra client_;
  const std::string date_ = "Fri, 05 May 2023 06:33:33 GMT";
};

TEST_F(Signatures, ClientKeepsOnlyTheDigest) {
  EXPECT_EQ(client_.config().Password, "5d7845ac6ee7cfffafc5fe5f35cf666d");
  Nimbra other(NimbraConfig{"b", "o", "secret123", "", {}, "", false, ""});
  EXPECT_EQ(other.config().Password, client_.config().Password);
  Nimbra empty(NimbraConfig{});
  EXPECT_EQ(empty.config().Password, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(empty.config().UserAgent, defaultUserAgent());
  EXPECT_EQ(defaultUserAgent().substr(0, 7), "NIMBRA ");
  EXPECT_EQ(defaultUserAgent().substr(defaultUserAgent().size() - 9), " V2/3.0.1");
  Nimbra own(NimbraConfig{"b", "o", "p", "", {}, "tesk/v0.3.8", false, ""});
  EXPECT_EQ(own.config().UserAgent, "tesk/v0.3.8");
}

TEST_F(Signatures, Unified) {
  struct Case {
    UnifiedAuthConfig in;
    std::string want;
  } cases[] = {
      // HEAD without Content-MD5: method, URI, date.
      {{"HEAD", "/testbucket/a%20b", date_, "", ""}, "Nimbra alice:Vqbees9JKKU29tKxGx3SvWZZUpQ="},
      // With Content-MD5 the digest comes last.
      {{"PUT", "/testbucket/f.txt", date_, "", "0cc175b9c0f1b6a831c399e269772661"},
       "Nimbra alice:c/P17XyeADQUezqBmIT8nw1e27U="},
      // Form upload: all five.
      {{"POST", "/testbucket", date_, "eyJhIjoxfQ==", "0cc175b9c0f1b6a831c399e269772661"},
       "Nimbra alice:6p2v5P0OD7EH5PoeYE5O4mHCpPY="},
      // Empty fields leave no separators behind.
      {{"GET", "/testbucket/", "", "", ""}, "Nimbra alice:uls1GUnxyMja1LaE0yhUeCLk/l8="},
  };
  for (const auto& c : cases) EXPECT_EQ(client_.MakeUnifiedAuth(c.in), c.want) << c.in.Method;
}

TEST_F(Signatures, DeprecatedRest) {
  // Five fields always, the length fourth.
  EXPECT_EQ(client_.MakeRESTAuth({"DELETE", "/testbucket/x", date_, "0"}),
            "Nimbra alice:b1324104e3ced35a76054841534828c9");
  EXPECT_EQ(client_.MakeRESTAuth({"GET", "/b", "", ""}), "Nimbra alice:53bb3f85646fd41310867f14df5a0775");
}

TEST_F(Signatures, PurgeProcessForm) {
  EXPECT_EQ(client_.MakePurgeAuth({"http://a/1\nhttp://b/2", date_}),
            "Nimbra testbucket:alice:6321ff71c85a28e61b55c856eb281835");
  // Keys sorted: operator, a1b2, digest.
  EXPECT_EQ(client_.MakeProcessAuth({{"b", "2"}, {"a", "1"}}), "Nimbra alice:06d131fdcce60d0516ae2558a0dc2143");
  EXPECT_EQ(client_.MakeFormAuth("{\"bucket\":\"testbucket\"}"), "4d7ce78c84bf6ee16e576c48eee88950");
}

}  // namespace
}  // namespace nimbra
