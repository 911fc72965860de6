// The listing walk against a service that answers with canned, hostile
// pages: entry names that would repeat or leave the directory, an iterator
// that never moves on, and a service that keeps failing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "nimbra/detail.h"
#include "nimbra/nimbra.h"
#include "nimbra/page_ahead.h"
#include "raw_server.h"
#include "support/deadline.h"

namespace nimbra {
namespace {

using rawtest::RawReply;
using rawtest::RawRequest;
using rawtest::RawServer;
using rawtest::reply;
using Clock = std::chrono::steady_clock;

NimbraConfig configFor(int port) {
  NimbraConfig c;
  c.Bucket = "b";
  c.Operator = "op";
  c.Password = "pw";
  c.UserAgent = "tesk/v0.3.8";
  c.Hosts["host"] = "http://127.0.0.1:" + std::to_string(port);
  c.UseHTTP = true;
  return c;
}

nlohmann::json entry(const std::string& name, bool folder) {
  return {{"name", name}, {"type", folder ? "folder" : "text/plain"}, {"length", 1}, {"last_modified", 1}};
}

RawReply page(const std::vector<nlohmann::json>& files, const std::string& iter = kListEndMarker) {
  nlohmann::json body = {{"files", nlohmann::json::array()}, {"iter", iter}};
  for (const auto& f : files) body["files"].push_back(f);
  return reply(200, "OK", body.dump(),
               {"Content-Type: application/json"});
}

struct HostileWalk {
  std::vector<std::string> names;
  common::Error err;
  bool finished = false;  // within the deadline
};

// Runs List recursively with a deadline: a walk that does not end is
// stopped through its quit queue and reported as unfinished.
HostileWalk walk(Nimbra& n, const std::string& path, int level = -1, bool ahead = false) {
  GetObjectsConfig c;
  c.Path = path;
  c.MaxListLevel = level;
  c.PagesAhead = ahead;
  c.ObjectsChan_ = std::make_shared<ObjectsChan>(50);
  c.QuitChan_ = std::make_shared<QuitChan>(0);
  auto quit = c.QuitChan_;
  auto worker = std::async(std::launch::async, [&] { return n.List(c); });
  HostileWalk w;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    FileInfo fi;
    auto st = c.ObjectsChan_->recv_for(std::chrono::milliseconds(50), &fi);
    if (st == common::PollState::Closed) break;
    if (st == common::PollState::Value) w.names.push_back(fi.Name);
    if (Clock::now() > deadline || w.names.size() > 1000) {
      quit->close();
      c.ObjectsChan_->close();
      break;
    }
  }
  w.finished = worker.wait_for(std::chrono::seconds(10)) == std::future_status::ready && !quit->closed();
  if (w.finished) w.err = worker.get();
  return w;
}

TEST(HostileListing, UnsafeNamesAreRefusedAndReported) {
  for (const std::string bad : {".", "", "..", "../x", "a/../../b", "/etc/x", "./", "x/.."}) {
    for (bool folder : {true, false}) {
      RawServer srv([&](const RawRequest& q) {
        if (q.target == "/b/d") return page({entry(bad, folder), entry("ok", true), entry("f.txt", false)});
        if (q.target == "/b/d/ok") return page({entry("inner", false), entry(bad, true)});
        return reply(404, "Not Found", "{\"msg\":\"no\"}");
      });
      Nimbra n(configFor(srv.port()));
      HostileWalk w = walk(n, "/d");
      ASSERT_TRUE(w.finished) << "name \"" << bad << "\"";
      EXPECT_EQ(w.names, (std::vector<std::string>{"ok/inner", "ok", "f.txt"})) << bad;
      ASSERT_TRUE(w.err) << bad;
      EXPECT_NE(w.err.as<RefusedNamesError>(), nullptr) << w.err.text();
      nlohmann::json quotedName = bad;
      EXPECT_EQ(w.err.text(), "list: refused 2 unsafe entry names: " + quotedName.dump() + " in /d, " +
                                  quotedName.dump() + " in /d/ok")
          << bad;
      // No request left the listed directory.
      std::set<std::string> targets;
      for (const auto& q : srv.requests()) targets.insert(q.target);
      EXPECT_EQ(targets, (std::set<std::string>{"/b/d", "/b/d/ok"})) << bad;
    }
  }
}

TEST(HostileListing, NamesInTheMessageAreEscapedAndFew) {
  std::vector<nlohmann::json> files;
  for (int i = 0; i < 30; ++i) files.push_back(entry("../\x1b[31m\n" + std::to_string(i), false));
  files.push_back(entry("fine", false));
  RawServer srv([&](const RawRequest&) { return page(files); });
  Nimbra n(configFor(srv.port()));
  HostileWalk w = walk(n, "/d", 0);
  ASSERT_TRUE(w.finished);
  EXPECT_EQ(w.names, std::vector<std::string>{"fine"});
  const std::string text = w.err.text();
  EXPECT_EQ(text.rfind("list: refused 30 unsafe entry names: \"../\\x1b[31m\\x0a0\" in /d, ", 0), 0u) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 5), ", ...");
}

// Pages by directory and the iterator asked for ("" for the first page):
// entry names (a trailing "/" makes a folder) and the next iterator.
using PageMap = std::map<std::pair<std::string, std::string>, std::pair<std::vector<std::string>, std::string>>;

TEST(HostileListing, AnIteratorSeenBeforeEndsTheWalkAfterItsPage) {
  const std::string end = kListEndMarker;
  struct Case {
    const char* what;
    PageMap pages;
    std::vector<std::string> names;
    std::string err;  // empty: the walk ends cleanly
    size_t requests;
  } cases[] = {
      {"the iterator just sent",
       {{{"/b/d", ""}, {{"first"}, "again"}}, {{"/b/d", "again"}, {{"loop"}, "again"}}},
       {"first", "loop"},
       "list: the service repeated the iterator \"again\" for /d",
       2},
      {"an earlier iterator: P2, P3, P2",
       {{{"/b/d", ""}, {{"p1"}, "P2"}}, {{"/b/d", "P2"}, {{"p2"}, "P3"}}, {{"/b/d", "P3"}, {{"p3"}, "P2"}}},
       {"p1", "p2", "p3"},
       "list: the service repeated the iterator \"P2\" for /d",
       3},
      {"a cycle in a subdirectory",
       {{{"/b/d", ""}, {{"s/", "after"}, end}},
        {{"/b/d/s", ""}, {{"x"}, "P2"}},
        {{"/b/d/s", "P2"}, {{"y"}, "P3"}},
        {{"/b/d/s", "P3"}, {{"z"}, "P2"}}},
       {"s/x", "s/y", "s/z"},
       "list: the service repeated the iterator \"P2\" for /d/s",
       4},
      {"the same iterators in two directories",
       {{{"/b/d", ""}, {{"s/"}, "P2"}},
        {{"/b/d", "P2"}, {{"f"}, end}},
        {{"/b/d/s", ""}, {{"x"}, "P2"}},
        {{"/b/d/s", "P2"}, {{"y"}, end}}},
       {"s/x", "s/y", "s", "f"},
       "",
       4},
  };
  for (const bool ahead : {false, true})
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.what) + (ahead ? ", pages asked for ahead" : ""));
    RawServer srv([&](const RawRequest& q) {
      auto it = q.headers.find("x-list-iter");
      auto found = tc.pages.find({q.target, it == q.headers.end() ? "" : it->second});
      if (found == tc.pages.end()) return reply(404, "Not Found", "{\"msg\":\"no\"}");
      std::vector<nlohmann::json> files;
      for (std::string name : found->second.first) {
        const bool folder = name.back() == '/';
        if (folder) name.pop_back();
        files.push_back(entry(name, folder));
      }
      return page(files, found->second.second);
    });
    Nimbra n(configFor(srv.port()));
    HostileWalk w = walk(n, "/d", -1, ahead);
    ASSERT_TRUE(w.finished);
    EXPECT_EQ(w.names, tc.names);
    EXPECT_EQ(w.err.text(), tc.err);
    EXPECT_EQ(srv.requests().size(), tc.requests);
  }
}

// The iterator read ahead of a page's decoding: only a plain string member
// of the page itself, the last one when there are two; anything unclear
// gives none, and the page is then decoded before the next is asked for.
TEST(HostileListing, TheIteratorReadAheadIsThePagesOwn) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"files":[],"iter":"abc"})", "abc"},
      {R"( { "iter" : "abc" , "files" : [ ] } )", "abc"},
      {R"({"files":[{"iter":"inner","name":"a\"}{[","type":"x"}],"iter":"outer"})", "outer"},
      {R"({"files":[{"n":[1,[2,{"iter":"deep"}]]}],"x":-1.5e3,"y":true,"z":null,"iter":"top"})", "top"},
      {R"({"iter":"first","iter":"second"})", "second"},
      {R"({"files":[]})", std::nullopt},
      {R"({"iter":"a\u0062c"})", std::nullopt},
      {R"({"iter":7})", std::nullopt},
      {R"({"files":[{"name":"cut)", std::nullopt},
      {R"({"files":[],"iter":"abc")", std::nullopt},
      {R"(["iter","abc"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scanPageIter(c.body), c.want) << c.body;
}

// A later page is asked for with the iterator read ahead of the page's
// decoding; where the decoding finds another one (the last of two, one
// written with an escape), that page is dropped and the decoded one asked for.
TEST(HostileListing, APageAskedForAheadWithAnotherIteratorIsNotUsed) {
  const std::string end = kListEndMarker;
  RawServer srv([&](const RawRequest& q) {
    auto it = q.headers.find("x-list-iter");
    const std::string iter = it == q.headers.end() ? "" : it->second;
    if (iter.empty()) return page({entry("first", false)}, "P2");
    if (iter == "P2") {
      return reply(200, "OK",
                   R"({"files":[{"name":"second","type":"text/plain","length":1,"last_modified":1}],)"
                   R"("iter":"A","\u0069ter":"B"})",
                   {"Content-Type: application/json"});
    }
    if (iter == "A") return page({entry("wrong", false)}, end);
    if (iter == "B") return page({entry("right", false)}, end);
    return reply(404, "Not Found", "{\"msg\":\"no\"}");
  });
  Nimbra n(configFor(srv.port()));
  HostileWalk w = walk(n, "/d", 0, true);
  ASSERT_TRUE(w.finished);
  EXPECT_FALSE(w.err) << w.err.text();
  EXPECT_EQ(w.names, (std::vector<std::string>{"first", "second", "right"}));
  std::vector<std::string> asked;
  for (const auto& q : srv.requests()) {
    auto it = q.headers.find("x-list-iter");
    asked.push_back(it == q.headers.end() ? "" : it->second);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"", "P2", "A", "B"}));
}

// Listing requests are answered by dropping the connection, except those
// the schedule lets through; arrival times are kept.
struct Flaky {
  std::mutex mu;
  std::vector<Clock::time_point> arrivals;
  size_t count() {
    std::lock_guard<std::mutex> lk(mu);
    return arrivals.size();
  }
  std::function<bool(size_t)> answer;  // by attempt number, from 0
  RawReply operator()(const RawRequest&) {
    size_t k;
    {
      std::lock_guard<std::mutex> lk(mu);
      k = arrivals.size();
      arrivals.push_back(Clock::now());
    }
    if (answer && answer(k)) return page({entry("e" + std::to_string(k), false)}, k < 8 ? "next" + std::to_string(k) : kListEndMarker);
    return RawReply{"", true, nullptr};
  }
};

// The pauses between attempts double from 10 ms, for a connection dropped
// and one refused alike, and a quit ends the pause it comes in.
TEST(HostileListing, TheUnlimitedBudgetBacksOffAndStopsAtOnce) {
  Flaky dropping;  // answers nothing, drops every connection
  RawServer srv([&](const RawRequest& q) { return dropping(q); });
  int closedPort = 0;
  // Bound but not listening: refused, and no other test's server can take it.
  const int refusing = rawtest::refusingLoopback(&closedPort);
  for (int port : {srv.port(), closedPort}) {
    SCOPED_TRACE(port == closedPort ? "refused" : "dropped");
    Nimbra n(configFor(port));
    GetObjectsConfig c;
    c.Path = "/d";
    c.ObjectsChan_ = std::make_shared<ObjectsChan>(50);
    c.QuitChan_ = std::make_shared<QuitChan>(0);
    const auto start = Clock::now();
    auto worker = std::async(std::launch::async, [&] { return n.List(c); });
    std::chrono::milliseconds stopWithin = testsupport::kWaitLimit;
    if (port == srv.port()) {
      // The eighth attempt failed: a pause of 1.28 s begins, and the quit
      // comes at its start.
      ASSERT_TRUE(testsupport::waitUntil([&] { return dropping.count() >= 8; }, "eight attempts"));
      stopWithin = std::chrono::milliseconds(1000);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    const auto stop = Clock::now();
    c.QuitChan_->close();
    ASSERT_EQ(worker.wait_for(testsupport::kWaitLimit), std::future_status::ready);
    EXPECT_LT(Clock::now() - stop, stopWithin);
    EXPECT_FALSE(worker.get());
    EXPECT_TRUE(c.ObjectsChan_->closed());
    if (port == srv.port()) {
      // Eight attempts, seven pauses of 10 ms doubling between them.
      EXPECT_EQ(c.try_, 8);
      std::lock_guard<std::mutex> lk(dropping.mu);
      EXPECT_GE(dropping.arrivals[7] - start, std::chrono::milliseconds(1270));
    } else {
      // About eight failed attempts in two seconds, not hundreds.
      EXPECT_GE(c.try_, 4);
      EXPECT_LE(c.try_, 15);
    }
  }
  ::close(refusing);
}

TEST(HostileListing, TheUnlimitedBudgetNeverGivesUpOnADeadService) {
  Flaky dropping;
  RawServer srv([&](const RawRequest& q) { return dropping(q); });
  Nimbra n(configFor(srv.port()));
  GetObjectsConfig c;
  c.Path = "/d";
  c.ObjectsChan_ = std::make_shared<ObjectsChan>(50);
  c.QuitChan_ = std::make_shared<QuitChan>(0);
  auto worker = std::async(std::launch::async, [&] { return n.List(c); });
  // A twelfth attempt comes (after about 15.1 s of doubling pauses capped
  // at 5 s): the budget has no end, only Ctrl-C does.
  ASSERT_TRUE(testsupport::waitUntil([&] { return dropping.count() >= 12; }, "a twelfth attempt",
                                     std::chrono::seconds(40)))
      << "the walk gave up on a dead service";
  EXPECT_EQ(worker.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the walk gave up on a dead service";
  c.QuitChan_->close();
  ASSERT_EQ(worker.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(worker.get());
  std::lock_guard<std::mutex> lk(dropping.mu);
  // Pauses of 10 ms doubling, then 5 s each: 10.11 s at least to the
  // eleventh attempt, 15.11 s to the twelfth.
  EXPECT_GE(dropping.arrivals[10] - dropping.arrivals[0], std::chrono::milliseconds(10110));
  EXPECT_GE(dropping.arrivals[11] - dropping.arrivals[10], std::chrono::milliseconds(5000));
}

TEST(HostileListing, ThePauseDropsBackAfterASuccess) {
  Flaky flaky;
  // Five failures, a page, then failures again until the last page.
  flaky.answer = [](size_t k) { return k == 5 || k >= 8; };
  RawServer srv([&](const RawRequest& q) { return flaky(q); });
  Nimbra n(configFor(srv.port()));
  HostileWalk w = walk(n, "/d", 0);
  ASSERT_TRUE(w.finished);
  EXPECT_FALSE(w.err) << w.err.text();
  std::lock_guard<std::mutex> lk(flaky.mu);
  ASSERT_GE(flaky.arrivals.size(), 9u);
  auto gap = [&](size_t k) { return flaky.arrivals[k] - flaky.arrivals[k - 1]; };
  // Growing while failures follow each other...
  EXPECT_GE(gap(5), std::chrono::milliseconds(80));
  // ...and back to the first pause after the page that came through: 10
  // and 20 ms, where pauses that went on growing would be 320 and 640 ms.
  EXPECT_LT(gap(7), std::chrono::milliseconds(300));
  EXPECT_LT(gap(8), std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace nimbra
