// Fault rules and the request log.
#include "client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <set>
#include <vector>

using namespace emutest;
using testsupport::Emulator;

TEST(EmulatorFaults, EachAction) {
  Emulator emu({"--fault", "GET:/testbucket/start*:503"});
  emu.putObject("testbucket", "start.txt", "0123456789");
  emu.putObject("testbucket", "dir/x.txt", "0123456789");
  Client c(emu);

  // From the command line, one hit by default.
  auto r = c.request("GET", "/testbucket/start.txt");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(nlohmann::json::parse(r.body, nullptr, false).value("msg", ""), "");
  EXPECT_EQ(c.request("GET", "/testbucket/start.txt").status, 200);

  // Status with a count; "*" crosses "/"; other methods are not hit.
  emu.addFault("GET:/testbucket/*.txt:500:2");
  EXPECT_EQ(c.request("HEAD", "/testbucket/dir/x.txt").status, 200);
  EXPECT_EQ(c.request("GET", "/testbucket/dir/x.txt").status, 500);
  EXPECT_EQ(c.request("GET", "/testbucket/start.txt").status, 500);
  EXPECT_EQ(c.request("GET", "/testbucket/dir/x.txt").status, 200);

  // reset: no answer at all. (On a reused connection libcurl would quietly
  // retry on a new one, so this goes on a fresh connection.)
  emu.addFault("*:/testbucket/dir/x.txt:reset");
  r = Client(emu).request("GET", "/testbucket/dir/x.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.curlCode, 0);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(c.request("GET", "/testbucket/dir/x.txt").status, 200);

  // cut=N: the headers announce the whole body, N bytes arrive, then the connection drops.
  emu.addFault("GET:/testbucket/dir/x.txt:cut=4");
  r = c.request("GET", "/testbucket/dir/x.txt");
  EXPECT_EQ(r.curlCode, CURLE_PARTIAL_FILE);
  EXPECT_EQ(r.body, "0123");
  EXPECT_EQ(r.header("content-length"), "10");

  // flip=N: the whole answer, headers and digest as stored, body byte N
  // inverted (N counts from the start of the answer, also of a range); an
  // offset past the body changes nothing.
  emu.addFault("GET:/testbucket/dir/x.txt:flip=2");
  r = c.request("GET", "/testbucket/dir/x.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string("01") + char('2' ^ 0xff) + "3456789");
  EXPECT_EQ(r.header("content-md5"), c.request("HEAD", "/testbucket/dir/x.txt").header("content-md5"));
  emu.addFault("GET:/testbucket/dir/x.txt:flip=0");
  r = c.request("GET", "/testbucket/dir/x.txt", {{"Range", "bytes=5-7"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, std::string(1, char('5' ^ 0xff)) + "67");
  emu.addFault("GET:/testbucket/dir/x.txt:flip=10");
  EXPECT_EQ(c.request("GET", "/testbucket/dir/x.txt").body, "0123456789");
  EXPECT_EQ(c.request("GET", "/testbucket/dir/x.txt").body, "0123456789");
  // An answer held whole (an error's JSON) is changed too.
  emu.addFault("GET:/testbucket/none:flip=0");
  r = c.request("GET", "/testbucket/none");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).is_discarded());

  // delay=MS, and 0 for every matching request until cleared.
  // Each request is logged with the fault that acted on it, if any.
  emu.addFault("HEAD:/testbucket/*:delay=600:0");
  for (int i = 0; i < 2; ++i) {
    emu.mark();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.request("HEAD", "/testbucket/start.txt").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(590));
    auto log = emu.logSinceMark();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].value("fault", ""), "delay=600");
  }
  emu.clearFaults();
  emu.mark();
  EXPECT_EQ(c.request("HEAD", "/testbucket/start.txt").status, 200);
  auto log = emu.logSinceMark();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].contains("fault")) << log[0].dump();

  // corrupt: the body's first byte arrives changed; a digest catches it.
  emu.addFault("PUT:/testbucket/c*:corrupt:2");
  EXPECT_EQ(c.request("PUT", "/testbucket/c1", {}, "abcdef").status, 200);
  EXPECT_EQ(testsupport::readFile(emu.root() + "/testbucket/c1"), "Abcdef");
  EXPECT_EQ(c.request("PUT", "/testbucket/c2", {{"Content-MD5", "e80b5017098950fc58aad83c8c14978e"}}, "abcdef").status,
            400);
  EXPECT_EQ(c.request("PUT", "/testbucket/c3", {{"Content-MD5", "e80b5017098950fc58aad83c8c14978e"}}, "abcdef").status,
            200);

  // Paths are matched as received (escaped) and decoded.
  emu.putObject("testbucket", "a b.txt", "x");
  emu.addFault("GET:/testbucket/a%20b.txt:404");
  emu.addFault("GET:/testbucket/a b.txt:410");
  EXPECT_EQ(c.request("GET", "/testbucket/a%20b.txt").status, 404);
  EXPECT_EQ(c.request("GET", "/testbucket/a%20b.txt").status, 410);
  EXPECT_EQ(c.request("GET", "/testbucket/a%20b.txt").status, 200);

  // Bad rules are refused.
  Http h;
  for (const char* bad : {"GET:/x", "GET:/x:teapot", "GET:/x:cut=-1", "GET:/x:flip=x", "GET:/x:99", ":/x:500"})
    EXPECT_EQ(h.send("POST", emu.url() + "/_emulator/faults", {}, bad).status, 400) << bad;
}

// hold: the request waits, counted as delayed, until a release lets every
// request held then go on; a later one waits for the next release.
TEST(EmulatorFaults, HoldUntilReleased) {
  Emulator emu;
  emu.putObject("testbucket", "h.txt", "held");
  emu.addFault("GET:/testbucket/h.txt:hold:0");
  EXPECT_EQ(emu.release(), 0);
  emu.mark();
  auto waitHeld = [&](int n) {
    for (int i = 0; i < 1000 && emu.delayedRequests() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return emu.delayedRequests();
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> first;
  for (int i = 0; i < 2; ++i) {
    first.emplace_back([&] {
      if (Client(emu).request("GET", "/testbucket/h.txt").body == "held") ++answered;
    });
  }
  ASSERT_EQ(waitHeld(2), 2);
  EXPECT_EQ(emu.heldRequests(), 2);
  // Held requests are not answered, and other requests pass them.
  EXPECT_EQ(Client(emu).request("HEAD", "/testbucket/h.txt").status, 200);
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(emu.release(), 2);
  EXPECT_EQ(emu.heldRequests(), 0);
  for (auto& t : first) t.join();
  EXPECT_EQ(answered.load(), 2);

  std::thread later([&] {
    if (Client(emu).request("GET", "/testbucket/h.txt").body == "held") ++answered;
  });
  ASSERT_EQ(waitHeld(1), 1);
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(emu.release(), 1);
  later.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(emu.delayedRequests(), 0);
  EXPECT_EQ(emu.heldRequests(), 0);
  int holds = 0;
  for (const auto& e : emu.logSinceMark()) holds += e.value("fault", "") == "hold";
  EXPECT_EQ(holds, 3);

  Http h;
  EXPECT_EQ(h.send("GET", emu.url() + "/_emulator/release").status, 405);
  EXPECT_EQ(h.send("POST", emu.url() + "/_emulator/faults", {}, "GET:/x:hold=1").status, 400);
}

TEST(EmulatorLog, LineContents) {
  Emulator emu;
  Client c(emu);
  emu.mark();
  auto r = c.request("PUT", "/testbucket/l%20og.txt?", {{"X-Custom-Header", "Value"}}, "12345");
  r = c.request("PUT", "/testbucket/l%20og.txt", {{"X-Custom-Header", "Value"}}, "12345");
  ASSERT_EQ(r.status, 200);
  r = c.request("GET", "/testbucket/l%20og.txt");
  r = c.request("HEAD", "/testbucket/none");
  emu.addFault("GET:*:reset");  // admin requests are not logged
  r = Client(emu).request("GET", "/testbucket/?usage");
  auto log = emu.logSinceMark();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["target"], "/testbucket/l%20og.txt?");
  EXPECT_EQ(log[0]["status"], 400);
  auto& put = log[1];
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["target"], "/testbucket/l%20og.txt");
  EXPECT_EQ(put["headers"]["X-Custom-Header"], "Value");
  EXPECT_TRUE(put["headers"].contains("Authorization"));
  EXPECT_TRUE(put["headers"].contains("Date"));
  EXPECT_EQ(put["status"], 200);
  EXPECT_EQ(put["req_bytes"], 5);
  EXPECT_EQ(log[2]["resp_bytes"], 5);
  EXPECT_EQ(log[2]["req_bytes"], 0);
  EXPECT_EQ(log[3]["status"], 404);
  EXPECT_EQ(log[3]["resp_bytes"], 0);
  EXPECT_EQ(log[4]["fault"], "reset");
  EXPECT_EQ(log[4]["status"], 0);
  // One curl handle, one connection; a fresh client is a new connection.
  std::set<uint64_t> conns;
  for (size_t i = 0; i < 4; ++i) conns.insert(log[i]["conn"].get<uint64_t>());
  EXPECT_EQ(conns.size(), 1u);
  EXPECT_NE(log[4]["conn"], log[0]["conn"]);
}

TEST(EmulatorLog, ManyRequestsOnOneConnection) {
  Emulator emu;
  Client c(emu);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(c.request("GET", "/testbucket/?usage").status, 200);
  std::set<uint64_t> conns;
  for (auto& e : emu.log()) conns.insert(e["conn"].get<uint64_t>());
  EXPECT_EQ(conns.size(), 1u);
}

TEST(EmulatorLog, ConcurrentKeepAliveConnections) {
  Emulator emu;
  std::string data;
  for (int i = 0; i < 100000; ++i) data += char('0' + i % 10);
  emu.putObject("testbucket", "shared.bin", data);
  constexpr int kThreads = 16, kRequests = 10;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Client c(emu);
      for (int i = 0; i < kRequests; ++i) {
        size_t start = size_t(t * 5000 + i * 17);
        auto r = c.request("GET", "/testbucket/shared.bin",
                           {{"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + 999)}});
        if (r.status == 206 && r.body == data.substr(start, 1000)) ++good;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, kThreads * kRequests);
  std::map<uint64_t, int> perConn;
  for (auto& e : emu.log()) ++perConn[e["conn"].get<uint64_t>()];
  EXPECT_EQ(perConn.size(), size_t(kThreads));
  for (auto& [conn, n] : perConn) EXPECT_EQ(n, kRequests) << conn;
}
