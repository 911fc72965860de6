// The HTTP layer on the wire: header rules, body lengths, status handling,
// streamed response bodies, connection reuse and transport failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>

#include "common/io.h"
#include "common/rate_limit.h"
#include "nimbra/detail.h"
#include "nimbra/errors.h"
#include "nimbra/nimbra.h"
#include "raw_server.h"
#include "support/test_servers.h"
#include "support/test_support.h"

namespace nimbra {
namespace {

using rawtest::RawReply;
using rawtest::RawRequest;
using rawtest::RawServer;
using rawtest::reply;

NimbraConfig cfg() {
  NimbraConfig c;
  c.Bucket = "b";
  c.Operator = "op";
  c.Password = "pw";
  c.UserAgent = "tesk/v0.3.8";
  return c;
}

// A reader whose length cannot be known in advance.
class PlainReader : public common::Reader {
 public:
  PlainReader(std::string data) : r_(std::move(data)) {}
  common::Error read(char* buf, size_t cap, size_t* n) override { return r_.read(buf, std::min<size_t>(cap, 7), n); }

 private:
  common::BytesReader r_;
};

TEST(HTTP, HeaderRules) {
  RawServer srv([](const RawRequest&) { return reply(200, "OK", ""); });
  Nimbra n(cfg());
  auto r = detail::Blocks(n).doHTTPRequest(
      "GET", srv.url("/x"),
      {{"hOsT", "svc.example"}, {"x-custom-thing", "v"}, {"User-Agent", "mine"}, {"x-empty", ""}}, nullptr);
  ASSERT_FALSE(r.err) << r.err.text();
  r.value->body->close();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.headers.at("host"), "svc.example");
  EXPECT_EQ(q.headers.at("user-agent"), "tesk/v0.3.8");  // the caller's entry is overwritten
  EXPECT_EQ(q.headers.count("accept"), 0u);             // nothing added of our own
  EXPECT_EQ(q.headers.count("expect"), 0u);
  EXPECT_EQ(q.headers.count("x-empty"), 1u);
  // Canonical names on the wire, one Host line only.
  int hostLines = 0;
  bool canonical = false;
  for (const auto& l : q.headerLines) {
    if (l.rfind("Host:", 0) == 0 || l.rfind("host:", 0) == 0) ++hostLines;
    if (l == "X-Custom-Thing: v") canonical = true;
  }
  EXPECT_EQ(hostLines, 1);
  EXPECT_TRUE(canonical);

  // An Accept of the caller's own is sent.
  auto r2 = detail::Blocks(n).doHTTPRequest("GET", srv.url("/y"), {{"accept", "application/json"}}, nullptr);
  ASSERT_FALSE(r2.err);
  r2.value->body->close();
  EXPECT_EQ(srv.requests().back().headers.at("accept"), "application/json");
}

// Environment variables for the scope of one case; nullopt unsets.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The environment's proxies carry requests, plain ones as absolute-form GETs
// and HTTPS ones through a CONNECT tunnel; no_proxy names hosts reached directly.
TEST(HTTP, EnvironmentProxies) {
  testsupport::TestCertificates certs;
  testsupport::Emulator plain({"--no-auth"});
  testsupport::Emulator tls([&] {
    auto a = certs.emulatorArgs();
    a.push_back("--no-auth");
    return a;
  }());
  plain.putObject("testbucket", "/p", "plain");
  tls.putObject("testbucket", "/p", "tls");
  const std::string httpsUrl = "https://127.0.0.1:" + std::to_string(tls.port()) + "/testbucket/p";
  const std::string httpUrl = plain.url() + "/testbucket/p";
  const std::string httpsAuthority = "127.0.0.1:" + std::to_string(tls.port());
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;  // "P" stands for the proxy's address
    std::string url, want;
    std::vector<std::string> proxied;  // request lines the proxy saw
  } cases[] = {
      {"http_proxy", {{"http_proxy", "P"}}, httpUrl, "plain", {"GET " + httpUrl + " HTTP/1.1"}},
      {"https_proxy", {{"https_proxy", "P"}}, httpsUrl, "tls", {"CONNECT " + httpsAuthority + " HTTP/1.1"}},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "P"}}, httpsUrl, "tls", {"CONNECT " + httpsAuthority + " HTTP/1.1"}},
      {"all_proxy", {{"all_proxy", "P"}}, httpUrl, "plain", {"GET " + httpUrl + " HTTP/1.1"}},
      {"ALL_PROXY", {{"ALL_PROXY", "P"}}, httpsUrl, "tls", {"CONNECT " + httpsAuthority + " HTTP/1.1"}},
      {"http_proxy is not for https", {{"http_proxy", "P"}}, httpsUrl, "tls", {}},
      {"no_proxy", {{"http_proxy", "P"}, {"https_proxy", "P"}, {"no_proxy", "127.0.0.1"}}, httpsUrl, "tls", {}},
      {"NO_PROXY", {{"all_proxy", "P"}, {"NO_PROXY", "127.0.0.1"}}, httpUrl, "plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestProxy proxy;
    std::map<std::string, std::optional<std::string>> env = {
        {"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
        {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
        {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt},   {"SSL_CERT_FILE", certs.caFile()}};
    for (const auto& [k, v] : c.env) env[k] = v == "P" ? proxy.url() : v;
    ScopedEnv scoped(env);
    Nimbra n(cfg());
    auto r = detail::Blocks(n).doHTTPRequest("GET", c.url, {}, nullptr);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value->StatusCode, 200);
    EXPECT_EQ(common::readAll(*r.value->body).value, c.want);
    r.value->body->close();
    EXPECT_EQ(proxy.requests(), c.proxied);
  }
}

TEST(HTTP, BodyLengthRules) {
  RawServer srv([](const RawRequest&) { return reply(201, "Created", ""); });
  testsupport::TempDir dir;
  testsupport::writeFile(dir.file("empty"), "");
  testsupport::writeFile(dir.file("ten"), "0123456789");
  auto empty = common::File::openRead(dir.file("empty"));
  auto ten = common::File::openRead(dir.file("ten"));
  ASSERT_FALSE(empty.err);
  ASSERT_FALSE(ten.err);
  common::BytesReader five("hello"), none(""), forHeader("abc");
  common::BytesReader inner("0123456789");
  common::LimitedReader limited(&inner, 4);
  PlainReader plain("streamed without a length");
  // Large enough for libcurl to ask "Expect: 100-continue" unless told not to.
  const std::string twoMiB(2 << 20, 'm');
  common::BytesReader large(twoMiB);

  struct Case {
    std::string name, method;
    common::Reader* body;
    Headers headers;
    std::string wantLength;  // "" for none
    bool wantChunked;
    std::string wantBody;
  } cases[] = {
      {"empty file", "PUT", empty.value.get(), {}, "0", false, ""},
      {"file", "PUT", ten.value.get(), {}, "10", false, "0123456789"},
      {"bytes", "PUT", &five, {}, "5", false, "hello"},
      {"empty bytes", "POST", &none, {}, "0", false, ""},
      {"limited", "PUT", &limited, {}, "4", false, "0123"},
      {"unknown length", "PUT", &plain, {}, "", true, "streamed without a length"},
      {"header length", "POST", &forHeader, {{"content-length", "3"}}, "3", false, "abc"},
      {"no body POST", "POST", nullptr, {}, "0", false, ""},
      {"no body PUT", "PUT", nullptr, {}, "0", false, ""},
      {"large", "PUT", &large, {}, std::to_string(twoMiB.size()), false, twoMiB},
  };
  Nimbra n(cfg());
  for (auto& c : cases) {
    auto r = detail::Blocks(n).doHTTPRequest(c.method, srv.url("/up"), c.headers, c.body);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
    r.value->body->close();
    auto q = srv.requests().back();
    EXPECT_EQ(q.method, c.method) << c.name;
    if (c.wantLength.empty()) {
      EXPECT_EQ(q.headers.count("content-length"), 0u) << c.name;
    } else {
      EXPECT_EQ(q.headers["content-length"], c.wantLength) << c.name;
    }
    EXPECT_EQ(q.chunked, c.wantChunked) << c.name;
    EXPECT_TRUE(q.body == c.wantBody) << c.name;
    EXPECT_EQ(q.headers.count("expect"), 0u) << c.name;
    // No content type of the transport's own: a bodiless POST (mkdir) is
    // no form.
    EXPECT_EQ(q.headers.count("content-type"), 0u) << c.name;
  }
  // A caller's own type goes out unchanged.
  common::BytesReader typed("a=1");
  auto t = detail::Blocks(n).doHTTPRequest("POST", srv.url("/typed"),
                                           {{"Content-Type", "application/x-www-form-urlencoded"}}, &typed);
  ASSERT_FALSE(t.err) << t.err.text();
  t.value->body->close();
  EXPECT_EQ(srv.requests().back().headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_LE(srv.connections(), 2);  // one kept-alive connection serves them all

  // A body shorter than its declared length fails instead of leaving the
  // peer waiting for the rest.
  common::BytesReader shortBody("abc");
  auto r = detail::Blocks(n).doHTTPRequest("PUT", srv.url("/short"), {{"Content-Length", "10"}}, &shortBody);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("request body ended 7 bytes before its declared length"), std::string::npos)
      << r.err.text();
}

// One thread's connection carries requests of every kind in turn: each
// goes out as its own kind, whatever the one before it was, and the same
// kind again with other headers and another length.
TEST(HTTP, EachRequestKeepsItsOwnKindOnAReusedConnection) {
  RawServer srv([](const RawRequest& q) { return reply(200, "OK", q.method == "HEAD" ? "" : "answer"); });
  Nimbra n(cfg());
  struct Step {
    std::string method;
    std::string body;  // "-": none
    Headers headers;
    std::string wantLength;  // "": none
  } steps[] = {
      {"HEAD", "-", {}, ""},
      {"GET", "-", {{"X-A", "1"}}, ""},
      {"GET", "-", {{"X-B", "2"}}, ""},
      {"PUT", "hello", {}, "5"},
      {"PUT", "hello, again", {{"X-A", "3"}}, "12"},
      {"GET", "-", {}, ""},
      {"POST", "", {}, "0"},
      {"POST", "body", {}, "4"},
      {"DELETE", "-", {}, "0"},
      {"HEAD", "-", {}, ""},
      {"PUT", "-", {}, "0"},
      {"GET", "-", {}, ""},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(std::to_string(i) + " " + st.method);
    common::BytesReader body(st.body == "-" ? "" : st.body);
    auto r = detail::Blocks(n).doHTTPRequest(st.method, srv.url("/k" + std::to_string(i)), st.headers,
                                             st.body == "-" ? nullptr : &body);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(common::readAll(*r.value->body).value, st.method == "HEAD" ? "" : "answer");
    r.value->body->close();
    auto q = srv.requests().back();
    EXPECT_EQ(q.method, st.method);
    EXPECT_EQ(q.target, "/k" + std::to_string(i));
    EXPECT_EQ(q.body, st.body == "-" ? "" : st.body);
    if (st.wantLength.empty()) {
      EXPECT_EQ(q.headers.count("content-length"), 0u);
    } else {
      EXPECT_EQ(q.headers["content-length"], st.wantLength);
    }
    EXPECT_EQ(q.headers.count("x-a"), st.headers.count("X-A"));
    EXPECT_EQ(q.headers.count("x-b"), st.headers.count("X-B"));
  }
  EXPECT_EQ(srv.connections(), 1);
}

// A declared length that is no decimal number, or is negative, is refused
// before anything is sent (it used to go out as 0: an empty object stored).
TEST(HTTP, InvalidDeclaredLengthIsRefused) {
  RawServer srv([](const RawRequest&) { return reply(201, "Created", ""); });
  Nimbra n(cfg());
  for (std::string v : {"x1", "-5", "", " 5", "5 ", "+5", "99999999999999999999"}) {
    common::BytesReader body("xyz");
    auto r = detail::Blocks(n).doHTTPRequest("PUT", srv.url("/bad"), {{"Content-Length", v}}, &body);
    ASSERT_TRUE(r.err) << "length \"" << v << "\"";
    EXPECT_NE(r.err.as<RequestError>(), nullptr) << v;
    EXPECT_NE(r.err.text().find("invalid Content-Length"), std::string::npos) << r.err.text();
  }
  EXPECT_EQ(srv.connections(), 0);
}

// A body with more bytes than declared (a file that grew during its upload)
// fails, found by one extra read, and the cut body is never completed.
TEST(HTTP, BodyLongerThanDeclaredFails) {
  RawServer srv([](const RawRequest&) { return reply(201, "Created", ""); });
  Nimbra n(cfg());
  const std::string big(1 << 20, 'g');
  struct Case {
    std::string name;
    std::string data;
    std::string length;
  } cases[] = {
      {"one byte more", "0123456789", "9"},
      {"much more", big, "1000"},
      {"larger than one read", big + "!", std::to_string(big.size())},
  };
  for (const auto& c : cases) {
    common::BytesReader body(c.data);
    auto r = detail::Blocks(n).doHTTPRequest("PUT", srv.url("/grown"), {{"Content-Length", c.length}}, &body);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.as<RequestError>(), nullptr) << c.name;
    EXPECT_NE(r.err.text().find("request body is longer than its declared length"), std::string::npos)
        << c.name << ": " << r.err.text();
  }
  EXPECT_TRUE(srv.requests().empty()) << "a cut body was completed";
  // The exact length still goes through, on a fresh connection.
  common::BytesReader exact("0123456789");
  auto ok = detail::Blocks(n).doHTTPRequest("PUT", srv.url("/exact"), {{"Content-Length", "10"}}, &exact);
  ASSERT_FALSE(ok.err) << ok.err.text();
  ok.value->body->close();
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests().back().body, "0123456789");
}

// Header names and values come partly from outside (a listing page's
// iterator, a caller's metadata): a line break in them must not add headers.
TEST(HTTP, HeadersThatWouldSplitAreRefused) {
  RawServer srv([](const RawRequest&) { return reply(200, "OK", ""); });
  Nimbra n(cfg());
  struct Case {
    std::string name;
    Headers headers;
    std::string want;
  } cases[] = {
      {"line break in a value", {{"X-List-Iter", "abc\r\nX-Injected: 1"}},
       "invalid header field value for \"X-List-Iter\""},
      {"bare line feed", {{"x-nimbra-meta-a", "v\nX-Injected: 1"}}, "invalid header field value for \"X-Nimbra-Meta-A\""},
      {"NUL", {{"Range", std::string("bytes=0-1\0", 10)}}, "invalid header field value for \"Range\""},
      {"Host", {{"host", "h\r\nX-Injected: 1"}}, "invalid header field value for \"Host\""},
      {"name", {{"X-A\r\nX-Injected", "1"}}, "invalid header field name \"X-A\r\nX-Injected\""},
  };
  for (const auto& c : cases) {
    auto r = detail::Blocks(n).doHTTPRequest("GET", srv.url("/h"), c.headers, nullptr);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.text().find(c.want), std::string::npos) << c.name << ": " << r.err.text();
  }
  EXPECT_TRUE(srv.requests().empty());
  // A tab is allowed.
  auto ok = detail::Blocks(n).doHTTPRequest("GET", srv.url("/h"), {{"X-Tabbed", "a\tb"}}, nullptr);
  ASSERT_FALSE(ok.err) << ok.err.text();
  ok.value->body->close();
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(HTTP, StatusHandling) {
  RawServer srv([](const RawRequest& q) -> RawReply {
    if (q.target == "/nocontent") return {"HTTP/1.1 204 No Content\r\n\r\n", false, nullptr};
    if (q.target == "/moved") return reply(301, "Moved", "", {"Location: /elsewhere"});
    if (q.target == "/elsewhere") return reply(200, "OK", "arrived");
    if (q.target == "/plain404") return reply(404, "Not Found", "<html>nope</html>", {"X-Req: 7"});
    if (q.target == "/json500")
      return reply(500, "Oops", R"({"code":50000001,"msg":"internal","id":"abc-1"})");
    if (q.target == "/badtypes") return reply(403, "No", R"({"code":"x","msg":"denied","id":5})");
    return reply(400, "Bad", "");
  });
  Nimbra n(cfg());
  auto ok = detail::Blocks(n).doHTTPRequest("DELETE", srv.url("/nocontent"), {}, nullptr);
  ASSERT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value->StatusCode, 204);
  ok.value->body->close();

  // Redirects are followed for reads only.
  auto followed = detail::Blocks(n).doHTTPRequest("GET", srv.url("/moved"), {}, nullptr);
  ASSERT_FALSE(followed.err) << followed.err.text();
  EXPECT_EQ(common::readAll(*followed.value->body).value, "arrived");
  followed.value->body->close();
  auto notFollowed = detail::Blocks(n).doHTTPRequest("PUT", srv.url("/moved"), {}, nullptr);
  ASSERT_TRUE(notFollowed.err);
  ASSERT_NE(notFollowed.err.as<Error>(), nullptr);
  EXPECT_EQ(notFollowed.err.as<Error>()->StatusCode, 301);

  struct Case {
    std::string target;
    int status, code;
    std::string msg, id, body;
  } cases[] = {
      {"/plain404", 404, 0, "", "", "<html>nope</html>"},
      {"/json500", 500, 50000001, "internal", "abc-1", R"({"code":50000001,"msg":"internal","id":"abc-1"})"},
      {"/badtypes", 403, 0, "denied", "", R"({"code":"x","msg":"denied","id":5})"},
  };
  for (const auto& c : cases) {
    auto r = detail::Blocks(n).doHTTPRequest("GET", srv.url(c.target), {}, nullptr);
    ASSERT_TRUE(r.err) << c.target;
    auto* e = r.err.as<Error>();
    ASSERT_NE(e, nullptr) << c.target;
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.msg);
    EXPECT_EQ(e->RequestID, c.id);
    EXPECT_EQ(e->Body, c.body);
    EXPECT_EQ(r.err.text(), "nimbra api error: status=" + std::to_string(c.status) + ", code=" +
                                std::to_string(c.code) + ", message=" + c.msg + ", request-id=" + c.id);
  }
  auto r = detail::Blocks(n).doHTTPRequest("GET", srv.url("/plain404"), {}, nullptr);
  EXPECT_EQ(headerGet(r.err.as<Error>()->Headers, "x-req"), "7");
}

TEST(HTTP, BodyIsStreamed) {
  // The server sends the head and a first piece, then waits for the test:
  // the call must return before the body is complete.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string first(1000, 'a'), rest(3 << 20, 'b');
  RawServer srv([&](const RawRequest&) {
    RawReply r;
    r.writer = [&, released](int fd) {
      rawtest::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first.size() + rest.size()) +
                               "\r\n\r\n" + first);
      released.wait();
      rawtest::sendAll(fd, rest);
    };
    return r;
  });
  Nimbra n(cfg());
  auto call = std::async(std::launch::async,
                         [&] { return detail::Blocks(n).doHTTPRequest("GET", srv.url("/big"), {}, nullptr); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waited for the whole body";
  auto r = call.get();
  ASSERT_FALSE(r.err) << r.err.text();
  release.set_value();
  size_t total = 0;
  bool allGood = true;
  char buf[4096];
  for (;;) {
    size_t k = 0;
    auto err = r.value->body->read(buf, sizeof buf, &k);
    ASSERT_FALSE(err) << err.text();
    if (k == 0) break;
    for (size_t i = 0; i < k; ++i) allGood &= buf[i] == (total + i < first.size() ? 'a' : 'b');
    total += k;
  }
  r.value->body->close();
  EXPECT_EQ(total, first.size() + rest.size());
  EXPECT_TRUE(allGood);
}

TEST(HTTP, ConnectionsAreReused) {
  const std::string big(2 << 20, 'z');
  RawServer srv([&](const RawRequest& q) {
    if (q.target == "/big") return reply(200, "OK", big);
    return reply(200, "OK", "small");
  });
  Nimbra n(cfg());
  for (int i = 0; i < 5; ++i) {
    auto r = detail::Blocks(n).doHTTPRequest("GET", srv.url("/s"), {}, nullptr);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(common::readAll(*r.value->body).value, "small");
    r.value->body->close();
  }
  EXPECT_EQ(srv.connections(), 1);

  // Closing a body before its end drops that connection; the next request
  // gets a fresh one and a clean answer.
  auto half = detail::Blocks(n).doHTTPRequest("GET", srv.url("/big"), {}, nullptr);
  ASSERT_FALSE(half.err);
  char buf[100];
  size_t k = 0;
  ASSERT_FALSE(half.value->body->read(buf, sizeof buf, &k));
  half.value->body->close();
  auto after = detail::Blocks(n).doHTTPRequest("GET", srv.url("/s"), {}, nullptr);
  ASSERT_FALSE(after.err) << after.err.text();
  EXPECT_EQ(common::readAll(*after.value->body).value, "small");
  after.value->body->close();
  EXPECT_EQ(srv.connections(), 2);

  // Two bodies open at once on one thread use two connections.
  auto a = detail::Blocks(n).doHTTPRequest("GET", srv.url("/s"), {}, nullptr);
  auto b = detail::Blocks(n).doHTTPRequest("GET", srv.url("/s"), {}, nullptr);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_EQ(common::readAll(*b.value->body).value, "small");
  EXPECT_EQ(common::readAll(*a.value->body).value, "small");
  a.value->body->close();
  b.value->body->close();
}

TEST(HTTP, TransportFailures) {
  int deadPort;
  {
    RawServer gone([](const RawRequest&) { return reply(200, "OK", ""); });
    deadPort = gone.port();
  }
  Nimbra n(cfg());
  std::string url = "http://127.0.0.1:" + std::to_string(deadPort) + "/b/x";
  auto r = detail::Blocks(n).doHTTPRequest("PUT", url, {}, nullptr);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.as<Error>(), nullptr);
  ASSERT_NE(r.err.as<TransportError>(), nullptr);
  EXPECT_EQ(r.err.text(), "Put \"" + url + "\": Couldn't connect to server");

  // A URL that cannot be built into a request is told apart.
  for (std::string bad : {"http://bad host/x", "ftp://127.0.0.1/x", "no-scheme"}) {
    auto b = detail::Blocks(n).doHTTPRequest("GET", bad, {}, nullptr);
    ASSERT_TRUE(b.err) << bad;
    EXPECT_NE(b.err.as<RequestError>(), nullptr) << bad;
    EXPECT_EQ(b.err.as<TransportError>(), nullptr) << bad;
  }

  // A body that breaks off is a read failure, not a short success.
  RawServer cut([](const RawRequest&) {
    return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'), true, nullptr};
  });
  auto c = detail::Blocks(n).doHTTPRequest("GET", cut.url("/cut"), {}, nullptr);
  ASSERT_FALSE(c.err) << c.err.text();
  auto all = common::readAll(*c.value->body);
  EXPECT_TRUE(all.err);
  EXPECT_NE(all.err.as<TransportError>(), nullptr);
  c.value->body->close();

  // A reader failure while uploading carries the reader's error as cause.
  struct Failing : common::Reader {
    common::Error err = common::newError("disk on fire");
    common::Error read(char*, size_t, size_t*) override { return err; }
  } failing;
  RawServer sink([](const RawRequest&) { return reply(200, "OK", ""); });
  auto f = detail::Blocks(n).doHTTPRequest("PUT", sink.url("/f"), {}, &failing);
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(f.err.is(failing.err)) << f.err.text();
}

// A transport of the caller's own replaces the default one.
TEST(HTTP, SetHTTPClient) {
  struct Fake : HTTPClient {
    HTTPRequest seen;
    common::Result<std::unique_ptr<Response>> send(const HTTPRequest& req) override {
      seen = req;
      common::Result<std::unique_ptr<Response>> out;
      out.err = common::newError("fake transport");
      return out;
    }
  };
  auto fake = std::make_shared<Fake>();
  Nimbra n(cfg());
  n.SetHTTPClient(fake);
  auto r = detail::Blocks(n).doHTTPRequest("POST", "http://127.0.0.1:1/p", {{"Host", "h"}, {"a", "1"}}, nullptr);
  EXPECT_EQ(r.err.text(), "fake transport");
  EXPECT_EQ(fake->seen.host, "h");
  EXPECT_EQ(fake->seen.contentLength, 0);
  bool hasA = false;
  for (auto& [k, v] : fake->seen.headers) hasA |= (k == "A" && v == "1");
  EXPECT_TRUE(hasA);
}

// Redirected reads: each hop carries the Host of its own target.
TEST(Redirect, HostHeaderIsTheNewTargets) {
  RawServer target([](const RawRequest&) { return reply(200, "OK", "arrived"); });
  const std::string port = std::to_string(target.port());
  RawServer origin([&](const RawRequest& q) {
    std::string to = q.target == "/same-name" ? "http://127.0.0.1:" + port + "/x"
                     : q.target == "/other-name" ? "http://localhost:" + port + "/x"
                                                 : "/local";
    if (q.target == "/local") return reply(200, "OK", "here");
    return reply(302, "Found", "", {"Location: " + to});
  });
  const std::string originAuthority = "127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    std::string method, path, host;  // host expected at the last hop
    RawServer* last;
    bool signature;  // the signature reaches the last hop (same origin only)
  } cases[] = {
      {"GET", "/same-name", "127.0.0.1:" + port, &target, false},
      {"GET", "/other-name", "localhost:" + port, &target, false},
      {"HEAD", "/same-name", "127.0.0.1:" + port, &target, false},
      {"GET", "/relative", originAuthority, &origin, true},
  };
  Nimbra n(cfg());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    size_t before = c.last->requests().size();
    auto r = detail::Blocks(n).doHTTPRequest(c.method, origin.url(c.path),
                                             {{"Host", "v0.api.nimbra.com"}, {"Authorization", "UPYUN op:sig"}},
                                             nullptr);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value->StatusCode, 200);
    if (c.method == "GET") {
      EXPECT_NE(common::readAll(*r.value->body).value, "");
    }
    r.value->body->close();
    auto reqs = c.last->requests();
    ASSERT_GT(reqs.size(), before);
    EXPECT_EQ(reqs.back().headers["host"], c.host);
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().headers.count("authorization"), c.signature ? 1u : 0u);
  }
  // The first hop carries the Host it was given.
  EXPECT_EQ(origin.requests().front().headers["host"], "v0.api.nimbra.com");

  // A redirect loop ends with an error instead of running for ever.
  RawServer loop([](const RawRequest&) { return reply(302, "Found", "", {"Location: /again"}); });
  auto r = detail::Blocks(n).doHTTPRequest("GET", loop.url("/start"), {{"Host", "v0.api.nimbra.com"}}, nullptr);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("redirects"), std::string::npos) << r.err.text();
  EXPECT_EQ(loop.requests().size(), 11u);
}

// No read follows a redirect from https to http: what came back could have
// been read and changed on the way. The error names both addresses.
TEST(Redirect, NeverFromHTTPSToPlainHTTP) {
  testsupport::TestCertificates certs;
  RawServer plain([](const RawRequest&) { return reply(200, "OK", "in the clear"); });
  testsupport::HttpsRedirector tls(certs, plain.url(""));
  ScopedEnv trust({{"SSL_CERT_FILE", certs.caFile()}});
  const std::string from = tls.url("/bucket/f"), to = plain.url("/bucket/f");
  const std::string refusal = "\"" + from + "\": redirect to \"" + to + "\" refused: it leaves HTTPS for plain HTTP";
  Nimbra n(cfg());
  // Signed REST reads (with and without a Host of their own) and the plain
  // reads of upgrade and web sources alike.
  struct Case {
    std::string method;
    Headers headers;
  } cases[] = {
      {"GET", {{"Host", "v0.api.nimbra.com"}, {"Authorization", "UPYUN op:sig"}}},
      {"HEAD", {{"Host", "v0.api.nimbra.com"}, {"Authorization", "UPYUN op:sig"}}},
      {"GET", {}},
      {"HEAD", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.headers.empty() ? " unsigned" : " signed"));
    auto r = detail::Blocks(n).doHTTPRequest(c.method, from, c.headers, nullptr);
    ASSERT_TRUE(r.err);
    const std::string word = c.method == "GET" ? "Get " : "Head ";
    EXPECT_NE(r.err.text().find(word + refusal), std::string::npos) << r.err.text();
  }
  auto http = newCurlHTTPClient();
  HTTPRequest req;
  req.method = "GET";
  req.url = from;
  auto r = http->send(req);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "Get " + refusal);
  EXPECT_EQ(tls.requests().size(), 5u);
  EXPECT_TRUE(plain.requests().empty());
}

// Under a limit every body byte that moves is paid for once, either way,
// with a known length or chunked: a byte paid for twice would make every
// limited run slower than its rate.
TEST(HTTP, LimitedBodiesArePaidForOnce) {
  const std::string big = testsupport::pattern((3 << 20) + 17, 5);
  RawServer srv([&](const RawRequest& q) { return reply(200, "OK", q.method == "GET" ? big : ""); });
  struct Case {
    const char* name;
    const char* method;
    int64_t length;  // of the request body; -1 chunked
  } cases[] = {{"download", "GET", -1}, {"upload", "PUT", int64_t(big.size())}, {"chunked upload", "PUT", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = std::make_shared<common::RateLimiter>(int64_t(1) << 30);  // only counts, hardly pauses
    auto http = newCurlHTTPClient({.limiter = limiter});
    common::BytesReader whole(big);
    HTTPRequest req;
    req.method = c.method;
    req.url = srv.url("/f");
    if (std::string(c.method) == "PUT") {
      req.body = &whole;
      req.contentLength = c.length;
    }
    auto r = http->send(req);
    ASSERT_FALSE(r.err) << r.err.text();
    auto got = common::readAll(*r.value->body);
    ASSERT_FALSE(got.err) << got.err.text();
    r.value->body->close();
    EXPECT_EQ(srv.requests().back().body.size(), req.body ? big.size() : 0u);
    EXPECT_EQ(srv.requests().back().chunked, req.body && c.length < 0);
    EXPECT_TRUE(got.value == (req.body ? "" : big));
    EXPECT_EQ(limiter->taken(), int64_t(big.size()));
  }
}

TEST(DebugLines, SecretsAreHidden) {
  struct Case {
    std::string name, value, shown;
  } headers[] = {
      {"Authorization", "Nimbra alice:c2lnbmF0dXJl", "Nimbra alice:***"},
      {"authorization", "Basic YWxpY2U6c2VjcmV0", "Basic ***"},
      {"Proxy-Authorization", "Bearer abc.def", "Bearer ***"},
      {"Authorization", "opaque", "***"},
      {"Cookie", "sid=1", "***"},
      {"Set-Cookie", "sid=1; Path=/", "***"},
      {"X-Upload-Token", "t0k3n", "***"},
      {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg==", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"Range", "bytes=0-9", "bytes=0-9"},
      {"Date", "Sun, 03 Jan 2027 08:00:00 GMT", "Sun, 03 Jan 2027 08:00:00 GMT"},
  };
  for (const auto& c : headers) EXPECT_EQ(redactedHeader(c.name, c.value), c.shown) << c.name;
  struct Url {
    std::string url, shown;
  } urls[] = {
      {"https://host/b/path?usage", "https://host/b/path?usage"},
      {"https://user:pw@host:8443/f.zip", "https://user:***@host:8443/f.zip"},
      {"https://user@host/f", "https://user@host/f"},
      {"https://host/f.zip?token=abc&x=1&Signature=s#frag", "https://host/f.zip?token=***&x=1&Signature=***#frag"},
      {"http://host/a@b/c?auth_key=k", "http://host/a@b/c?auth_key=***"},
  };
  for (const auto& c : urls) EXPECT_EQ(redactedURL(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace nimbra
