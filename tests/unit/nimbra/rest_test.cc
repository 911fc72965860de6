// REST requests and the simple object operations against the emulator.
#include <gtest/gtest.h>

#include <thread>

#include "common/io.h"
#include "emu_helpers.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/errors.h"
#include "nimbra/nimbra.h"
#include "raw_server.h"

namespace nimbra {
namespace {

using emutest::clientConfig;
using emutest::logHeader;

// Runs the client against an emulator and checks both what its calls return and what the request
// log shows went over the wire. Tests on the fixture seed objects through the emulator, call the
// client and then read the log entries, by position after a mark or by method and target. The
// other tests swap the peer: a capturing transport keeps the built request and fails the send, so
// URLs and signatures can be checked without a connection, and a raw server gives a fixed answer.
// In header checks "\x01" means the header was absent, which "" could not show.
class RestTest : public ::testing::Test {
 protected:
  RestTest() : client_(clientConfig(emu_)) {}
  // Has to stay ahead of client_: members are built in declaration order and the client's
  // configuration is read from the emulator. Teardown runs in reverse, so the client goes first.
  testsupport::Emulator emu_;
  Nimbra client_;
};

TEST_F(RestTest, GetInfoOfFilesAndDirectories) {
  emu_.putObject("testbucket", "dir/a b?.txt", "hello");
  emu_.mark();
  auto f = client_.GetInfo("/dir/a b?.txt");
  ASSERT_FALSE(f.err) << f.err.text();
  EXPECT_EQ(f.value.Name, "/dir/a b?.txt");
  EXPECT_EQ(f.value.Size, 5);
  EXPECT_FALSE(f.value.IsDir);
  EXPECT_GT(f.value.time, timeFromUnix(0));

  auto d = client_.GetInfo("/dir/");
  ASSERT_FALSE(d.err) << d.err.text();
  EXPECT_TRUE(d.value.IsDir);
  // The object seeded under dir/ is what makes this directory non-empty.
  EXPECT_FALSE(d.value.IsEmptyDir);
  EXPECT_EQ(d.value.Name, "/dir/");

  auto log = emutest::logSinceMark(emu_, 2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "HEAD");
  EXPECT_EQ(log[0]["target"], "/testbucket/dir/a%20b%3F.txt");  // the "?" never splits off a query
  EXPECT_EQ(log[1]["target"], "/testbucket/dir/");               // trailing slash kept
  EXPECT_EQ(logHeader(log[0], "User-Agent"), "tesk/v0.3.8");
  EXPECT_EQ(logHeader(log[0], "Host"), kRestHost);
  // The same connection id on both entries means the second request reused the first one's
  // connection.
  EXPECT_EQ(log[0]["conn"], log[1]["conn"]);

  auto missing = client_.GetInfo("/nope");
  ASSERT_TRUE(missing.err);
  auto* e = missing.err.as<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 404);
  EXPECT_EQ(e->Operation, "get info");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with"; the
  // rest of the text is left open.
  EXPECT_EQ(missing.err.text().rfind("get info error: status=404, code=", 0), 0u) << missing.err.text();
}

TEST_F(RestTest, UsageMkdirDeleteMoveCopy) {
  emu_.putObject("testbucket", "a.txt", "0123456789");
  emu_.recount();  // a file put in by hand
  auto u = client_.Usage();
  ASSERT_FALSE(u.err) << u.err.text();
  EXPECT_EQ(u.value, 10);

  ASSERT_FALSE(client_.Mkdir("/newdir")) << "mkdir";
  auto d = client_.GetInfo("/newdir");
  ASSERT_FALSE(d.err);
  EXPECT_TRUE(d.value.IsDir);

  // The chain shows the difference between the two: after it a.txt is still there, the
  // intermediate copy answers 404, and moved.txt has the ten bytes.
  ASSERT_FALSE(client_.Copy({"/a.txt", "/newdir/b c.txt", std::nullopt}));
  ASSERT_FALSE(client_.Move({"/newdir/b c.txt", "/moved.txt", std::nullopt}));
  EXPECT_FALSE(client_.GetInfo("/a.txt").err);
  EXPECT_EQ(client_.GetInfo("/newdir/b c.txt").err.as<Error>()->StatusCode, 404);
  EXPECT_EQ(client_.GetInfo("/moved.txt").value.Size, 10);
  // A "%" in a source name is escaped once and must not be decoded twice.
  ASSERT_FALSE(client_.Copy({"/moved.txt", "/p%41 q.txt", std::nullopt}));
  // Escaped once, "%41" travels as "%2541" and decodes back to "%41". A second decoding would make
  // it "A", and the move would look for "/pA q.txt", which does not exist.
  ASSERT_FALSE(client_.Move({"/p%41 q.txt", "/back.txt", std::nullopt}));
  EXPECT_EQ(client_.GetInfo("/back.txt").value.Size, 10);
  EXPECT_FALSE(client_.Delete({"/back.txt", false, false}));

  EXPECT_FALSE(client_.Delete({"/moved.txt", false, false}));
  EXPECT_FALSE(client_.Delete({"/newdir", true, true}));
  EXPECT_EQ(client_.GetInfo("/newdir").err.as<Error>()->StatusCode, 404);

  // Uses EXPECT because gtest's fatal assertions return without a value and so need a void
  // function. A missing entry is reported here by name before the caller's own check fails on it.
  auto find = [&](const std::string& method, const std::string& target) {
    auto e = emutest::findInLog(emu_, method, target);
    EXPECT_TRUE(e.contains("method")) << method << " " << target << " not in log";
    return e;
  };
  EXPECT_EQ(find("GET", "/testbucket/?usage")["status"], 200);
  auto mk = find("POST", "/testbucket/newdir");
  EXPECT_EQ(logHeader(mk, "folder"), "true");
  EXPECT_EQ(logHeader(mk, "x-nimbra-folder"), "true");
  // Copy and Move both arrive as a PUT on the destination, with the source named in a header, so
  // they are looked up by where the data went.
  EXPECT_EQ(logHeader(find("PUT", "/testbucket/newdir/b%20c.txt"), "X-Nimbra-Copy-Source"), "/testbucket/a.txt");
  // The source reference travels escaped.
  EXPECT_EQ(logHeader(find("PUT", "/testbucket/moved.txt"), "X-Nimbra-Move-Source"), "/testbucket/newdir/b%20c.txt");
  auto plainDelete = find("DELETE", "/testbucket/moved.txt");
  // A flag that is false leaves its header out altogether; it is not sent as "false".
  EXPECT_EQ(logHeader(plainDelete, "x-nimbra-async"), "\x01");
  EXPECT_EQ(logHeader(plainDelete, "x-nimbra-folder"), "\x01");
  auto dirDelete = find("DELETE", "/testbucket/newdir");
  EXPECT_EQ(logHeader(dirDelete, "x-nimbra-async"), "true");
  EXPECT_EQ(logHeader(dirDelete, "x-nimbra-folder"), "true");
}

TEST_F(RestTest, ModifyMetadata) {
  emu_.putObject("testbucket", "m.txt", "x");
  // The operation is left empty on purpose: the client fills in "merge" and writes it back into
  // this record, so the record has to be a named, modifiable variable.
  ModifyMetadataConfig c{"/m.txt", "", Headers{{"x-nimbra-meta-Color", "red"}}};
  ASSERT_FALSE(client_.ModifyMetadata(c));
  EXPECT_EQ(c.Operation, "merge");  // visible in the caller's record
  EXPECT_EQ(emutest::findInLog(emu_, "PATCH", "/testbucket/m.txt?metadata=merge")["status"], 200);
  auto info = client_.GetInfo("/m.txt");
  ASSERT_FALSE(info.err);
  ASSERT_TRUE(info.value.Meta.has_value());
  EXPECT_EQ(info.value.Meta->at("x-nimbra-meta-color"), "red");

  ModifyMetadataConfig bad{"/m.txt", "bogus", std::nullopt};
  auto err = client_.ModifyMetadata(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.as<Error>()->StatusCode, 400);
  EXPECT_EQ(err.text().rfind("modify metadata error: status=400", 0), 0u);
}

TEST_F(RestTest, FailureTexts) {
  Nimbra wrong(clientConfig(emu_, "not-the-password"));
  // The calls run while the table is being initialised, so the errors are already in place when
  // the loop starts and the loop only compares texts.
  struct Case {
    std::string prefix;
    common::Error err;
  } cases[] = {
      {"mkdir /x error: status=401", wrong.Mkdir("/x")},
      {"delete error: status=401", wrong.Delete({"/x", false, false})},
      {"move source error: status=401", wrong.Move({"/x", "/y", std::nullopt})},
      {"copy source error: status=401", wrong.Copy({"/x", "/y", std::nullopt})},
      {"usage error: status=401", wrong.Usage().err},
      {"get info error: status=401", wrong.GetInfo("/x").err},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.prefix;
    EXPECT_EQ(c.err.text().rfind(c.prefix, 0), 0u) << c.err.text();
    EXPECT_NE(c.err.as<Error>(), nullptr);
  }

  // A network failure is wrapped, and the cause can still be found.
  int deadPort;
  {
    // Started just to obtain a port number. The server is gone at the end of this block, so the
    // later connection to that port finds nobody listening.
    rawtest::RawServer gone([](const rawtest::RawRequest&) { return rawtest::reply(200, "OK", ""); });
    deadPort = gone.port();
  }
  NimbraConfig cfg = clientConfig(emu_);
  cfg.Hosts["host"] = "127.0.0.1:" + std::to_string(deadPort);
  Nimbra dead(cfg);
  auto r = dead.GetInfo("/x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "get info: Head \"http://127.0.0.1:" + std::to_string(deadPort) +
                              "/testbucket/x\": Couldn't connect to server");
  // No HTTP answer arrived, so there is no status to report and the service's Error type must be
  // absent. Callers can tell a refusal from a broken connection by which of the two types they
  // find.
  EXPECT_EQ(r.err.as<Error>(), nullptr);
  EXPECT_NE(r.err.as<TransportError>(), nullptr);
}

TEST_F(RestTest, UploadBodiesOnTheWire) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("empty"), "");
  testsupport::writeFile(dir.file("ten"), "0123456789");
  auto empty = common::File::openRead(dir.file("empty"));
  auto ten = common::File::openRead(dir.file("ten"));
  ASSERT_FALSE(empty.err);
  ASSERT_FALSE(ten.err);
  // Passes on read alone, which hides the length the inner reader could give. That is what forces
  // chunked encoding in the third case.
  struct Unsized : common::Reader {
    common::BytesReader r{std::string(100000, 'u')};
    common::Error read(char* b, size_t c, size_t* n) override { return r.read(b, c, n); }
  } unsized;

  struct Case {
    std::string path;
    common::Reader* body;
    bool useMD5;
    std::string length, transferEncoding, md5;
    int64_t size;
  } cases[] = {
      {"/empty", empty.value.get(), false, "0", "\x01", "\x01", 0},
      {"/ten", ten.value.get(), true, "10", "\x01", "781e5e245d69b566979b86e28d23f2c7", 10},
      {"/unsized", &unsized, true, "\x01", "chunked", "\x01", 100000},
  };
  for (auto& c : cases) {
    RESTRequestConfig r;
    r.Method = "PUT";
    r.Uri = c.path;
    r.HTTPBody = c.body;
    r.UseMD5 = c.useMD5;
    r.CloseBody = true;
    // Goes straight to the request layer, so body and digest flag can be set freely. UseMD5 is on
    // for /ten and /unsized, yet only the file is expected to carry Content-MD5.
    auto resp = detail::Blocks(client_).doRESTRequest(r);
    ASSERT_FALSE(resp.err) << c.path << ": " << resp.err.text();
    auto e = emutest::findInLog(emu_, "PUT", "/testbucket" + c.path);
    EXPECT_EQ(logHeader(e, "Content-Length"), c.length) << c.path;
    EXPECT_EQ(logHeader(e, "Transfer-Encoding"), c.transferEncoding) << c.path;
    EXPECT_EQ(logHeader(e, "Content-MD5"), c.md5) << c.path;
    EXPECT_EQ(e["req_bytes"], c.size) << c.path;
    EXPECT_EQ(client_.GetInfo(c.path).value.Size, c.size) << c.path;
  }
  // (The whole file went out after its digest was taken: the digest put it
  // back at its start.)
}

TEST_F(RestTest, DeprecatedSigning) {
  // Switches this client for good. gtest builds a new fixture object for each test, so the others
  // still start with the default signing.
  client_.UseDeprecatedApi();
  emu_.putObject("testbucket", "old.txt", "abc");
  emu_.mark();
  auto info = client_.GetInfo("/old.txt");
  ASSERT_FALSE(info.err) << info.err.text();
  common::BytesReader ten("0123456789");
  RESTRequestConfig r;
  r.Method = "PUT";
  r.Uri = "/new.txt";
  r.HTTPBody = &ten;
  r.CloseBody = true;
  auto put = detail::Blocks(client_).doRESTRequest(r);
  ASSERT_FALSE(put.err) << put.err.text();
  auto log = emutest::logSinceMark(emu_, 2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(logHeader(log[1], "Content-Length"), "10");
  // The deprecated scheme is an MD5 hex digest, not Base64 of HMAC-SHA1.
  std::string auth = logHeader(log[1], "Authorization");
  // The prefix has 13 characters and the digest 32, 45 in all. Base64 of a 20-byte HMAC-SHA1 would
  // take 28 characters and give 41, so the length alone tells the schemes apart.
  EXPECT_EQ(auth.size(), std::string("Nimbra alice:").size() + 32) << auth;
}

// The request as built, seen by a transport of the test's own.
struct Capture : HTTPClient {
  std::vector<HTTPRequest> seen;
  // Stores a copy of the request and then reports failure, so no response has to be made up. Calls
  // through this transport therefore end in an error, which the tests ignore because they look at
  // seen.
  common::Result<std::unique_ptr<Response>> send(const HTTPRequest& req) override {
    seen.push_back(req);
    common::Result<std::unique_ptr<Response>> out;
    out.err = common::newError("captured");
    return out;
  }
  // Compares names exactly, case included, so a lookup also checks the spelling the library sends.
  // An index past the end throws from at() instead of reading stray memory.
  std::string header(size_t i, const std::string& name) const {
    for (auto& [k, v] : seen.at(i).headers)
      if (k == name) return v;
    return "\x01";
  }
};

TEST(RestBuild, UriAndSigningRules) {
  NimbraConfig cfg;
  cfg.Bucket = "bkt";
  cfg.Operator = "alice";
  cfg.Password = "secret123";
  cfg.Hosts["host"] = "127.0.0.1:1";
  cfg.UseHTTP = true;
  Nimbra n(cfg);
  auto cap = std::make_shared<Capture>();
  n.SetHTTPClient(cap);

  // The path is joined to the bucket and cleaned, and a trailing slash is put back: "a//b/../c/"
  // becomes /bkt/a/c and then /bkt/a/c/. An empty path gives /bkt with no slash. The query is
  // passed separately, so a "?" within the path is escaped.
  struct Case {
    std::string uri, query, want;
  } cases[] = {
      {"/", "usage", "/bkt/?usage"},
      {"a//b/../c/", "", "/bkt/a/c/"},
      {"", "", "/bkt"},
      {"x y?z", "", "/bkt/x%20y%3Fz"},
      {"/../../etc", "", "/etc"},
  };
  for (const auto& c : cases) {
    RESTRequestConfig r;
    r.Method = "GET";
    r.Uri = c.uri;
    r.Query = c.query;
    detail::Blocks(n).doRESTRequest(r);
    EXPECT_EQ(cap->seen.back().url, "http://127.0.0.1:1" + c.want) << c.uri;
    EXPECT_EQ(cap->seen.back().host, kRestHost);
    // The expected signature is made from the date the request carried, since reading the clock
    // again could give another second. What is signed is the escaped path together with its query.
    std::string date = cap->header(cap->seen.size() - 1, "Date");
    EXPECT_EQ(cap->header(cap->seen.size() - 1, "Authorization"),
              n.MakeUnifiedAuth({"GET", c.want, date, "", ""}))
        << c.uri;
  }

  // A Content-MD5 of the caller's own is sent and signed; nothing is computed.
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("f"), "0123456789");
  auto f = common::File::openRead(dir.file("f"));
  ASSERT_FALSE(f.err);
  RESTRequestConfig given;
  given.Method = "PUT";
  given.Uri = "/f";
  // Not the digest of the file's ten bytes, which is 781e5e245d69b566979b86e28d23f2c7 in the
  // upload test, so a value computed by the library would show up below even though UseMD5 is on.
  given.headers = Headers{{"Content-MD5", "0cc175b9c0f1b6a831c399e269772661"}};
  given.HTTPBody = f.value.get();
  given.UseMD5 = true;
  detail::Blocks(n).doRESTRequest(given);
  size_t i = cap->seen.size() - 1;
  EXPECT_EQ(cap->header(i, "Content-Md5"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(cap->header(i, "Authorization"),
            n.MakeUnifiedAuth({"PUT", "/bkt/f", cap->header(i, "Date"), "", "0cc175b9c0f1b6a831c399e269772661"}));

  // Lower-case key: suppresses the computed digest but is not signed.
  RESTRequestConfig lowerKey = given;
  lowerKey.headers = Headers{{"content-md5", "0cc175b9c0f1b6a831c399e269772661"}};
  detail::Blocks(n).doRESTRequest(lowerKey);
  i = cap->seen.size() - 1;
  EXPECT_EQ(cap->header(i, "Content-Md5"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(cap->header(i, "Authorization"), n.MakeUnifiedAuth({"PUT", "/bkt/f", cap->header(i, "Date"), "", ""}));

  // An operation's header map is left untouched.
  EXPECT_EQ(lowerKey.headers->size(), 1u);

  // Source references are escaped, joined and cleaned, without a restored
  // trailing slash; the caller's headers come on top.
  n.Copy({"/dir/a b.txt/", "/dst", Headers{{"x-nimbra-meta-k", "v"}}});
  i = cap->seen.size() - 1;
  EXPECT_EQ(cap->header(i, "X-Nimbra-Copy-Source"), "/bkt/dir/a%20b.txt");
  EXPECT_EQ(cap->header(i, "X-Nimbra-Meta-K"), "v");
  // The source "x" alone would have given /bkt/x; the caller's header of the same name replaces
  // it.
  n.Move({"x", "/dst", Headers{{"X-Nimbra-Move-Source", "/bkt/other"}}});
  EXPECT_EQ(cap->header(cap->seen.size() - 1, "X-Nimbra-Move-Source"), "/bkt/other");

  // Deprecated: GET signs length 0; a 10-byte buffer signs and sends 10.
  n.UseDeprecatedApi();
  RESTRequestConfig get;
  get.Method = "GET";
  get.Uri = "/g";
  detail::Blocks(n).doRESTRequest(get);
  i = cap->seen.size() - 1;
  // MakeRESTAuth takes the body length as its last field, where MakeUnifiedAuth took the digest.
  EXPECT_EQ(cap->header(i, "Authorization"), n.MakeRESTAuth({"GET", "/bkt/g", cap->header(i, "Date"), "0"}));
  common::BytesReader ten("0123456789");
  RESTRequestConfig put;
  put.Method = "PUT";
  put.Uri = "/p";
  put.HTTPBody = &ten;
  detail::Blocks(n).doRESTRequest(put);
  i = cap->seen.size() - 1;
  EXPECT_EQ(cap->seen[i].contentLength, 10);
  EXPECT_EQ(cap->header(i, "Authorization"), n.MakeRESTAuth({"PUT", "/bkt/p", cap->header(i, "Date"), "10"}));
}

// A reader that cannot tell its length.
class StreamOnly : public common::Reader {
 public:
  explicit StreamOnly(std::string s) : r_(std::move(s)) {}
  common::Error read(char* b, size_t c, size_t* n) override { return r_.read(b, c, n); }

 private:
  // Private, so the inner reader's seek cannot be reached from outside and only read is on offer.
  common::BytesReader r_;
};

// The deprecated signature covers the length; a body whose length is not
// known would be signed, and sent, as empty: the object would be stored
// without its bytes and the upload reported a success.
TEST(RestBuild, DeprecatedBodyOfUnknownLengthIsRefused) {
  NimbraConfig cfg;
  cfg.Bucket = "bkt";
  cfg.Hosts["host"] = "127.0.0.1:1";
  cfg.UseHTTP = true;
  Nimbra n(cfg);
  auto cap = std::make_shared<Capture>();
  n.SetHTTPClient(cap);
  n.UseDeprecatedApi();

  StreamOnly data("not empty");
  PutObjectConfig pc;
  pc.Path = "/a.txt";
  pc.Reader = &data;
  common::Error err = n.Put(pc);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "put /a.txt: the deprecated signature needs the length of the request body");
  // The refusal comes before the transport is called, so nothing has left the client.
  EXPECT_TRUE(cap->seen.empty());

  // With the length given by the caller it goes out, signed with it.
  StreamOnly sized("not empty");
  // A fresh stream, so the result does not depend on whether the refused call had read from the
  // first. The text is nine bytes long, matching the header given next.
  pc.Reader = &sized;
  pc.headers = Headers{{"Content-Length", "9"}};
  n.Put(pc);
  ASSERT_EQ(cap->seen.size(), 1u);
  EXPECT_EQ(cap->seen[0].contentLength, 9);
  EXPECT_EQ(cap->header(0, "Authorization"), n.MakeRESTAuth({"PUT", "/bkt/a.txt", cap->header(0, "Date"), "9"}));

  // Without a body there is nothing to lose: 0 as before.
  n.Mkdir("/d");
  ASSERT_EQ(cap->seen.size(), 2u);
  EXPECT_EQ(cap->header(1, "Authorization"), n.MakeRESTAuth({"POST", "/bkt/d", cap->header(1, "Date"), "0"}));
}

// A body for readHTTPBodyToInt.
class TextBody : public Body {
 public:
  explicit TextBody(std::string s) : r_(std::move(s)) {}
  common::Error read(char* b, size_t c, size_t* n) override { return r_.read(b, c, n); }
  void close() override { closed = true; }
  bool closed = false;

 private:
  common::BytesReader r_;
};

TEST(RestHelpers, ReadHTTPBodyToInt) {
  // Parsing is strict: a sign is accepted, but a trailing space or newline is a syntax error, as
  // is a sign without digits. 9223372036854775807 is the largest 64-bit value and passes; twenty
  // nines are reported as out of range, not clipped.
  struct Case {
    std::string body;
    int64_t want;
    std::string err;
  } cases[] = {
      {"123", 123, ""},
      {"-5", -5, ""},
      {"+7", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"12 ", 0, "parse int: parsing \"12 \": invalid syntax"},
      {"12\n", 0, "parse int: parsing \"12\\n\": invalid syntax"},
      {"", 0, "parse int: parsing \"\": invalid syntax"},
      {"-", 0, "parse int: parsing \"-\": invalid syntax"},
      {"99999999999999999999", 0, "parse int: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    Response resp;
    // resp owns the body; this plain pointer is kept to read the closed flag afterwards and stays
    // valid until resp goes at the end of the round.
    auto* body = new TextBody(c.body);
    resp.body.reset(body);
    auto r = readHTTPBodyToInt(resp);
    // Checked before the outcome, because the body has to be closed even when its text does not
    // parse.
    EXPECT_TRUE(body->closed);
    EXPECT_EQ(r.err.text(), c.err) << c.body;
    if (c.err.empty()) {
      EXPECT_EQ(r.value, c.want) << c.body;
    }
  }
}

TEST(RestHelpers, UsageOfANonNumber) {
  rawtest::RawServer srv([](const rawtest::RawRequest&) { return rawtest::reply(200, "OK", "12 "); });
  NimbraConfig cfg;
  cfg.Bucket = "b";
  cfg.Hosts["host"] = "127.0.0.1:" + std::to_string(srv.port());
  cfg.UseHTTP = true;
  Nimbra n(cfg);
  auto u = n.Usage();
  // The answer had status 200, so the text starts with "usage:" and not with the "usage error:
  // status=" of a refused request.
  EXPECT_EQ(u.err.text(), "usage: parse int: parsing \"12 \": invalid syntax");
}

TEST(RestHelpers, Md5File) {
  common::BytesReader r("0123456789");
  int64_t pos = 0;
  char buf[4];
  size_t n = 0;
  // Moves the reader four bytes in, so a digest taken from the current place would cover only
  // "456789" and not match.
  ASSERT_FALSE(r.read(buf, 4, &n));
  auto sum = md5File(r);
  ASSERT_FALSE(sum.err);
  EXPECT_EQ(sum.value, "781e5e245d69b566979b86e28d23f2c7");  // the whole text, from its start
  // An offset of 0 from the current place moves nothing and just reports the position. It must be
  // 0, so that the same reader can then be sent whole.
  ASSERT_FALSE(r.seek(0, 1, &pos));
  EXPECT_EQ(pos, 0);
}

TEST_F(RestTest, TenThreadsShareOneClient) {
  emu_.putObject("testbucket", "shared.txt", "shared");
  emu_.mark();
  constexpr int kThreads = 10, kEach = 20;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = client_.GetInfo("/shared.txt");
        // Successes are counted and compared once after the joins. The size is 6 because the
        // object holds "shared".
        if (!r.err && r.value.Size == 6) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  auto log = emutest::logSinceMark(emu_, kThreads * kEach);
  ASSERT_EQ(log.size(), size_t(kThreads * kEach));
  // A thread has one request under way at a time, so ten connections are enough for the 200
  // requests. Fewer are fine too, since threads may take over a connection another has left idle.
  EXPECT_LE(emutest::distinctConnections(log), size_t(kThreads));
}

}  // namespace
}  // namespace nimbra
