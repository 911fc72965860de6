// Signature checks of the REST interface.
#include "client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace emutest;
using testsupport::Emulator;

// Known answers computed with openssl dgst / openssl base64, so the test's
// own signing code is checked before it judges the emulator.
TEST(EmulatorSigning, TestSignerKnownAnswers) {
  EXPECT_EQ(md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5("secret123"), "5dba6284fe6f4b615694a6ec08e46428");
  // The unified signature is base64 text, while the deprecated one below is 32 hex digits, so the
  // two schemes can be told apart by their form.
  EXPECT_EQ(unifiedAuth("alice", "secret123", {"GET", "/testbucket/?usage", "Sun, 20 Dec 2026 03:00:00 GMT", ""}),
            "Nimbra alice:Mp2omWkaVv04M8LxluVaDI6Qa68=");
  // The last argument is the body length as text, "0" for a GET. The deprecated scheme signs it,
  // which a row of RejectsBadSignatures relies on.
  EXPECT_EQ(restAuth("alice", "secret123", "GET", "/testbucket/?usage", "Sun, 20 Dec 2026 03:00:00 GMT", "0"),
            "Nimbra alice:00dc70f1da187f2ffeeee39c595263bb");
  EXPECT_EQ(httpDate(1797735600), "Sun, 20 Dec 2026 03:00:00 GMT");
}

// The same client signs first by the unified and then by the deprecated scheme. The usage figures
// tie the steps together, so their order matters.
TEST(EmulatorSigning, AcceptsUnifiedAndDeprecated) {
  Emulator emu;
  emu.putObject("testbucket", "a b.txt", "hello");
  // The file was placed without an upload, so the usage has to be recounted before the query below
  // can report the 5 bytes of "hello".
  emu.recount();
  Client c(emu);
  auto r = c.request("GET", "/testbucket/?usage");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "5");
  r = c.request("HEAD", "/testbucket/a%20b.txt");
  EXPECT_EQ(r.status, 200);
  r = c.request("PUT", "/testbucket/c.txt", {{"Content-MD5", md5("xyz")}}, "xyz");
  EXPECT_EQ(r.status, 200) << r.body;

  // From here on the client signs by the deprecated scheme. The expected usage of 8 is the 5 bytes
  // of "hello" plus the 3 of "xyz" uploaded above.
  c.deprecated = true;
  r = c.request("GET", "/testbucket/?usage");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "8");
  r = c.request("PUT", "/testbucket/d.txt", {}, "four");
  EXPECT_EQ(r.status, 200) << r.body;
  r = c.request("DELETE", "/testbucket/d.txt");
  EXPECT_EQ(r.status, 200) << r.body;
}

// Each row is meant to break one part of an otherwise valid request, and all must end in the same
// 401.
TEST(EmulatorSigning, RejectsBadSignatures) {
  Emulator emu;
  emu.putObject("testbucket", "a b.txt", "hello");
  emu.recount();
  Client c(emu);
  const auto& u = c.user();
  std::string now = httpDate(std::time(nullptr));
  // auth and date are separate so that a row can sign one date and send another.
  struct Case {
    const char* name;
    std::string method, uri, auth, date;
  };
  // The stale and future rows lie 20 minutes, 1200 seconds, off the clock on either side. "date
  // not the signed one" differs by a single second, which shows that the signature covers the
  // exact Date text. The path must be signed as sent, escaped and with its query. The deprecated
  // row signs a length of 7 for a GET without a body.
  std::vector<Case> cases = {
      {"wrong password", "GET", "/testbucket/?usage",
       unifiedAuth(u.op, "wrong", {"GET", "/testbucket/?usage", now}), now},
      {"stale date", "GET", "/testbucket/?usage",
       unifiedAuth(u.op, u.password, {"GET", "/testbucket/?usage", httpDate(std::time(nullptr) - 20 * 60)}),
       httpDate(std::time(nullptr) - 20 * 60)},
      {"future date", "GET", "/testbucket/?usage",
       unifiedAuth(u.op, u.password, {"GET", "/testbucket/?usage", httpDate(std::time(nullptr) + 20 * 60)}),
       httpDate(std::time(nullptr) + 20 * 60)},
      {"unescaped path signed", "HEAD", "/testbucket/a%20b.txt",
       unifiedAuth(u.op, u.password, {"HEAD", "/testbucket/a b.txt", now}), now},
      {"query left out", "GET", "/testbucket/?usage", unifiedAuth(u.op, u.password, {"GET", "/testbucket/", now}),
       now},
      {"date not the signed one", "GET", "/testbucket/?usage",
       unifiedAuth(u.op, u.password, {"GET", "/testbucket/?usage", httpDate(std::time(nullptr) - 1)}), now},
      {"unknown operator", "GET", "/testbucket/?usage",
       unifiedAuth("mallory", u.password, {"GET", "/testbucket/?usage", now}), now},
      {"deprecated with wrong length", "GET", "/testbucket/?usage",
       restAuth(u.op, u.password, "GET", "/testbucket/?usage", now, "7"), now},
      {"not a Nimbra header", "GET", "/testbucket/?usage", "Basic YWxpY2U6c2VjcmV0MTIz", now},
      {"malformed date", "GET", "/testbucket/?usage",
       unifiedAuth(u.op, u.password, {"GET", "/testbucket/?usage", "yesterday"}), "yesterday"},
  };
  for (auto& k : cases) {
    auto r = c.withAuth(k.method, k.uri, k.auth, k.date);
    EXPECT_EQ(r.status, 401) << k.name;
    // An answer to HEAD has no body, so the JSON error can be expected only for the other methods.
    if (k.method != "HEAD") {
      auto j = nlohmann::json::parse(r.body, nullptr, false);
      EXPECT_TRUE(j.is_object() && j.contains("code") && j.contains("msg") && j.contains("id")) << k.name << r.body;
    } else {
      EXPECT_EQ(r.body, "") << k.name;
    }
  }
  // An unknown bucket and a missing signature.
  auto r = c.withAuth("GET", "/otherbucket/?usage", unifiedAuth(u.op, u.password, {"GET", "/otherbucket/?usage", now}),
                      now);
  // The signature is correct for this path, yet an unknown bucket answers 401 and not 404.
  EXPECT_EQ(r.status, 401);
  // The plain HTTP object does not sign, so this request carries a Date but no Authorization
  // header.
  r = c.http().send("GET", c.url() + "/testbucket/?usage", {{"Date", now}});
  EXPECT_EQ(r.status, 401);
}

TEST(EmulatorSigning, UsersAreKeptApart) {
  testsupport::EmuUser bob{"bobbucket", "bob", "pw-bob"};
  Emulator emu({}, {Emulator::defaultUser(), bob});
  Client alice(emu), b(emu, bob);
  // Both users must first succeed on their own bucket. Otherwise the 401 below could come from
  // broken credentials instead of the separation of buckets.
  EXPECT_EQ(alice.request("GET", "/testbucket/?usage").status, 200);
  EXPECT_EQ(b.request("GET", "/bobbucket/?usage").status, 200);
  // Alice's valid signature does not open Bob's bucket.
  EXPECT_EQ(alice.request("GET", "/bobbucket/?usage").status, 401);
}

TEST(EmulatorSigning, NoAuthSkipsChecks) {
  Emulator emu({"--no-auth"});
  Http h;
  // This upload carries neither a signature nor a Date, and the GET after it shows that it was
  // really stored.
  auto r = h.send("PUT", emu.url() + "/testbucket/x.bin", {}, "data");
  EXPECT_EQ(r.status, 200) << r.body;
  r = h.send("GET", emu.url() + "/testbucket/x.bin", {});
  EXPECT_EQ(r.body, "data");
}
