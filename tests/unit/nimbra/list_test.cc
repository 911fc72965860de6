// Directory listing against the emulator: paging, recursion, limits, the
// shared retry budget and the queue protocol.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "emu_helpers.h"
#include "nimbra/detail.h"
#include "nimbra/errors.h"
#include "nimbra/nimbra.h"
#include "support/deadline.h"

namespace nimbra {
namespace {

using emutest::clientConfig;
using emutest::logHeader;

struct Walk {
  std::vector<FileInfo> entries;
  common::Error err;
  bool closed = false;
};

// No fixture here holds more entries than this; a walk that gets more is
// asking for pages again (an iterator not sent, a loop).
constexpr size_t kMostEntries = 1000;

// Runs List on a worker and reads the queue here until it is closed. Every
// wait is bounded: a walk that never ends fails at once.
Walk walk(Nimbra& n, GetObjectsConfig& c, size_t capacity = 50) {
  if (!c.ObjectsChan_) c.ObjectsChan_ = std::make_shared<ObjectsChan>(capacity);
  if (!c.QuitChan_) c.QuitChan_ = std::make_shared<QuitChan>(0);
  auto worker = std::async(std::launch::async, [&] { return n.List(c); });
  Walk w;
  while (auto fi = testsupport::recvWithin(*c.ObjectsChan_)) {
    w.entries.push_back(*fi);
    if (w.entries.size() > kMostEntries) {
      ADD_FAILURE() << "the walk goes on past " << kMostEntries << " entries";
      c.QuitChan_->close();
      while (testsupport::recvWithin(*c.ObjectsChan_, std::chrono::milliseconds(100))) {
      }
      break;
    }
  }
  w.err = testsupport::finishWithin(worker, "List");
  w.closed = c.ObjectsChan_->closed();
  return w;
}

std::vector<std::string> names(const Walk& w) {
  std::vector<std::string> out;
  for (auto& e : w.entries) out.push_back(e.Name);
  return out;
}

class ListTest : public ::testing::Test {
 protected:
  ListTest() : client_(clientConfig(emu_)) {}
  void fillFlat(const std::string& dir, int count) {
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%03d", i);
      emu_.putObject("testbucket", dir + "/" + name, "x");
    }
  }
  testsupport::Emulator emu_;
  Nimbra client_;
};

TEST_F(ListTest, PagesOfFifty) {
  fillFlat("big", 120);
  emu_.mark();
  GetObjectsConfig c;
  c.Path = "/big";
  Walk w = walk(client_, c);
  ASSERT_FALSE(w.err) << w.err.text();
  EXPECT_TRUE(w.closed);
  ASSERT_EQ(w.entries.size(), 120u);
  EXPECT_EQ(w.entries[0].Name, "f000");
  EXPECT_EQ(w.entries[119].Name, "f119");
  EXPECT_EQ(w.entries[7].Size, 1);
  EXPECT_FALSE(w.entries[7].IsDir);

  auto log = emutest::logSinceMark(emu_, 3);
  ASSERT_EQ(log.size(), 3u);
  for (auto& e : log) {
    EXPECT_EQ(e["target"], "/testbucket/big");
    EXPECT_EQ(logHeader(e, "X-List-Limit"), "50");
    EXPECT_EQ(logHeader(e, "X-Nimbra-Folder"), "true");
    EXPECT_EQ(logHeader(e, "Accept"), "application/json");
  }
  EXPECT_EQ(logHeader(log[0], "X-List-Iter"), "\x01");
  std::string iter2 = logHeader(log[1], "X-List-Iter"), iter3 = logHeader(log[2], "X-List-Iter");
  EXPECT_NE(iter2, "\x01");
  EXPECT_NE(iter3, "\x01");
  EXPECT_NE(iter2, iter3);
  // The walk kept its iterator in the caller's headers.
  EXPECT_EQ(c.headers->at("X-List-Iter"), iter3);
  EXPECT_EQ(c.objNum, 120);
}

// From a directory's second page on, the next page is asked for as soon as
// a page's iterator is read, not once its entries have all been taken.
TEST_F(ListTest, TheNextPageIsAskedForBeforeThisOnesEntriesAreTaken) {
  fillFlat("big", 170);
  emu_.mark();
  GetObjectsConfig c;
  c.Path = "/big";
  c.PagesAhead = true;
  c.ObjectsChan_ = std::make_shared<ObjectsChan>(1);
  c.QuitChan_ = std::make_shared<QuitChan>(0);
  auto worker = std::async(std::launch::async, [&] { return client_.List(c); });
  std::vector<std::string> got;
  // The first page's entries and the first of the second.
  while (got.size() < 51) {
    auto fi = testsupport::recvWithin(*c.ObjectsChan_);
    ASSERT_TRUE(fi);
    got.push_back(fi->Name);
  }
  // The walk is held in the second page while the third is asked for.
  auto log = emutest::logSinceMark(emu_, 3);
  ASSERT_GE(log.size(), 3u);
  EXPECT_NE(logHeader(log[2], "X-List-Iter"), logHeader(log[1], "X-List-Iter"));
  while (auto fi = testsupport::recvWithin(*c.ObjectsChan_)) got.push_back(fi->Name);
  EXPECT_FALSE(testsupport::finishWithin(worker, "List"));
  ASSERT_EQ(got.size(), 170u);
  for (size_t i = 0; i < got.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03zu", i);
    EXPECT_EQ(got[i], name);
  }
  EXPECT_EQ(emu_.logSinceMark().size(), 4u);  // each page once
}

TEST_F(ListTest, DescendingOrderAndLimit) {
  fillFlat("big", 120);
  GetObjectsConfig c;
  c.Path = "/big";
  c.DescOrder = true;
  c.MaxListObjects = 10;
  emu_.mark();
  Walk w = walk(client_, c);
  ASSERT_FALSE(w.err);
  EXPECT_TRUE(w.closed);
  ASSERT_EQ(w.entries.size(), 10u);
  EXPECT_EQ(w.entries[0].Name, "f119");
  EXPECT_EQ(w.entries[9].Name, "f110");
  auto log = emutest::logSinceMark(emu_, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(logHeader(log[0], "X-List-Order"), "desc");
}

TEST_F(ListTest, RecursionOrderAndNames) {
  emu_.putObject("testbucket", "tree/a/b/c.txt", "c");
  emu_.putObject("testbucket", "tree/z.txt", "z");
  struct Case {
    int level;
    std::vector<std::string> want;
    std::vector<bool> emptyDir;
  } cases[] = {
      {-1, {"a/b/c.txt", "a/b", "a", "z.txt"}, {false, false, false, false}},
      {2, {"a/b", "a", "z.txt"}, {false, false, false}},
      {0, {"a", "z.txt"}, {false, false}},
      {1, {"a", "z.txt"}, {false, false}},
  };
  for (const auto& cs : cases) {
    GetObjectsConfig c;
    c.Path = "/tree";
    c.MaxListLevel = cs.level;
    Walk w = walk(client_, c);
    ASSERT_FALSE(w.err) << w.err.text();
    EXPECT_EQ(names(w), cs.want) << "level " << cs.level;
    for (size_t i = 0; i < w.entries.size() && i < cs.emptyDir.size(); ++i)
      EXPECT_EQ(w.entries[i].IsEmptyDir, cs.emptyDir[i]) << cs.level << " " << w.entries[i].Name;
  }
}

TEST_F(ListTest, EmptyDirectories) {
  ASSERT_FALSE(client_.Mkdir("/p/e/sub"));
  GetObjectsConfig c;
  c.Path = "/p";
  c.MaxListLevel = -1;
  Walk w = walk(client_, c);
  ASSERT_FALSE(w.err) << w.err.text();
  ASSERT_EQ(names(w), (std::vector<std::string>{"e/sub", "e"}));
  EXPECT_TRUE(w.entries[0].IsEmptyDir);
  EXPECT_TRUE(w.entries[0].IsDir);
  EXPECT_FALSE(w.entries[1].IsEmptyDir);

  // An empty directory at the top delivers nothing and closes the queue.
  GetObjectsConfig top;
  top.Path = "/p/e/sub";
  Walk none = walk(client_, top);
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.closed);
  EXPECT_TRUE(none.entries.empty());
}

TEST_F(ListTest, LimitReachedInsideASubdirectory) {
  fillFlat("lim/d", 5);
  emu_.putObject("testbucket", "lim/e.txt", "e");
  GetObjectsConfig c;
  c.Path = "/lim";
  c.MaxListLevel = -1;
  c.MaxListObjects = 3;
  Walk w = walk(client_, c);
  ASSERT_FALSE(w.err);
  // The enclosing level still puts its own entry, then stops.
  EXPECT_EQ(names(w), (std::vector<std::string>{"d/f000", "d/f001", "d/f002", "d"}));
}

TEST_F(ListTest, SharedRetryBudget) {
  emu_.putObject("testbucket", "r/sub/x.txt", "x");
  emu_.putObject("testbucket", "r/y.txt", "y");
  // Two failures of the first page are survived with three tries.
  emu_.addFault("GET:/testbucket/r:reset:2");
  GetObjectsConfig ok;
  ok.Path = "/r";
  ok.MaxListLevel = -1;
  ok.MaxListTries = 3;
  Walk w = walk(client_, ok);
  ASSERT_FALSE(w.err) << w.err.text();
  EXPECT_EQ(names(w), (std::vector<std::string>{"sub/x.txt", "sub", "y.txt"}));
  EXPECT_EQ(ok.try_, 2);

  // A third failure later in the walk, in a nested directory, ends it. The
  // nested request goes out on the kept-alive connection; a connection that
  // was reused and dies before answering is retried once on a fresh one by
  // the transport itself (as idempotent requests are), so that one failure
  // takes two resets.
  emu_.clearFaults();
  emu_.addFault("GET:/testbucket/r:reset:2");
  emu_.addFault("GET:/testbucket/r/sub:reset:2");
  GetObjectsConfig bad;
  bad.Path = "/r";
  bad.MaxListLevel = -1;
  bad.MaxListTries = 3;
  Walk f = walk(client_, bad);
  ASSERT_TRUE(f.err);
  EXPECT_TRUE(f.closed);
  EXPECT_EQ(f.err.as<Error>(), nullptr);
  EXPECT_NE(f.err.as<TransportError>(), nullptr);
  EXPECT_EQ(f.err.text().rfind("list: Get \"" + emu_.url() + "/testbucket/r/sub\": ", 0), 0u) << f.err.text();
  EXPECT_TRUE(f.entries.empty());
}

TEST_F(ListTest, RefusalsEndTheWalk) {
  GetObjectsConfig c;
  c.Path = "/missing";
  c.MaxListTries = 0;  // unlimited: a refusal must still end it at once
  Walk w = walk(client_, c);
  ASSERT_TRUE(w.err);
  EXPECT_TRUE(w.closed);
  auto* e = w.err.as<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 404);
  EXPECT_EQ(w.err.text().rfind("list error: status=404", 0), 0u);

  GetObjectsConfig noQueue;
  EXPECT_EQ(client_.List(noQueue).text(), "ObjectsChan is nil");

  // A request that cannot be built is not retried, even with no limit.
  NimbraConfig cfg = clientConfig(emu_);
  cfg.Bucket = "bad bucket";
  Nimbra badBucket(cfg);
  GetObjectsConfig b;
  b.Path = "/";
  Walk bw = walk(badBucket, b);
  ASSERT_TRUE(bw.err);
  EXPECT_NE(bw.err.as<RequestError>(), nullptr) << bw.err.text();
  EXPECT_EQ(b.try_, 0);
}

TEST_F(ListTest, ConsumerStopsTheWalk) {
  fillFlat("big", 120);
  GetObjectsConfig c;
  c.Path = "/big";
  c.QuitChan_ = std::make_shared<QuitChan>(0);
  c.ObjectsChan_ = std::make_shared<ObjectsChan>(1);
  auto worker = std::async(std::launch::async, [&] { return client_.List(c); });
  size_t got = 0;
  while (auto fi = testsupport::recvWithin(*c.ObjectsChan_)) {
    if (++got == 3) c.QuitChan_->close();
  }
  EXPECT_FALSE(testsupport::finishWithin(worker, "List"));
  EXPECT_GE(got, 3u);
  EXPECT_LE(got, 5u);  // at most what was already queued or in hand
}

TEST_F(ListTest, ListObjectsPages) {
  fillFlat("big", 120);
  struct Case {
    int limit;
    std::string sent;
  } cases[] = {{0, "256"}, {5000, "256"}, {100, "100"}, {4096, "4096"}};
  for (const auto& cs : cases) {
    emu_.mark();
    ListObjectsConfig c;
    c.Path = "/big";
    c.Limit = cs.limit;
    auto r = client_.ListObjects(c);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(c.MaxListTries, 5);
    auto log = emutest::logSinceMark(emu_, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(logHeader(log[0], "X-List-Limit"), cs.sent) << cs.limit;
  }

  // A negative limit is sent as given (and refused by the service).
  emu_.mark();
  ListObjectsConfig negative;
  negative.Path = "/big";
  negative.Limit = -5;
  auto neg = client_.ListObjects(negative);
  ASSERT_NE(neg.err.as<Error>(), nullptr);
  EXPECT_EQ(neg.err.as<Error>()->StatusCode, 400);
  auto negLog = emutest::logSinceMark(emu_, 1);
  ASSERT_EQ(negLog.size(), 1u);  // a refusal is not retried
  EXPECT_EQ(logHeader(negLog[0], "X-List-Limit"), "-5");

  ListObjectsConfig c;
  c.Path = "/big";
  c.Limit = 50;
  std::vector<size_t> pages;
  emu_.mark();
  for (int i = 0; i < 5; ++i) {
    auto r = client_.ListObjects(c);
    ASSERT_FALSE(r.err) << r.err.text();
    pages.push_back(r.value.entries.size());
    if (r.value.nextIter.empty()) break;
    EXPECT_NE(r.value.nextIter, kListEndMarker);
    c.Iter = r.value.nextIter;
  }
  EXPECT_EQ(pages, (std::vector<size_t>{50, 50, 20}));
  auto log = emutest::logSinceMark(emu_, 3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(logHeader(log[0], "X-List-Iter"), "\x01");
  EXPECT_NE(logHeader(log[2], "X-List-Iter"), "\x01");

  // Transport failures are retried within MaxListTries; refusals are not.
  // Each call runs on a new thread, so that it starts on a fresh connection.
  auto onNewThread = [&](ListObjectsConfig& c) {
    auto call = std::async(std::launch::async, [&] { return client_.ListObjects(c); });
    return testsupport::finishWithin(call, "ListObjects");
  };
  emu_.addFault("GET:/testbucket/big:reset:1");
  ListObjectsConfig retry;
  retry.Path = "/big";
  retry.MaxListTries = 2;
  auto rr = onNewThread(retry);
  EXPECT_FALSE(rr.err) << rr.err.text();
  EXPECT_EQ(rr.value.entries.size(), 120u);
  emu_.addFault("GET:/testbucket/big:reset:2");
  ListObjectsConfig fail;
  fail.Path = "/big";
  fail.MaxListTries = 2;
  auto f = onNewThread(fail);
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err.text().rfind("list: Get ", 0), 0u) << f.err.text();
  ListObjectsConfig missing;
  missing.Path = "/nothing";
  auto m = client_.ListObjects(missing);
  ASSERT_NE(m.err.as<Error>(), nullptr);
  EXPECT_EQ(m.err.as<Error>()->Operation, "list");
}

TEST(ListPages, ParseBody) {
  auto ok = parseBodyToFileInfos(
      R"({"files":[{"type":"folder","name":"d","length":0,"last_modified":100},)"
      R"({"type":"text/plain","name":"f.txt","length":12,"last_modified":1683268413}],"iter":"abc"})");
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value.iter, "abc");
  ASSERT_EQ(ok.value.entries.size(), 2u);
  EXPECT_TRUE(ok.value.entries[0].IsDir);
  EXPECT_EQ(ok.value.entries[0].ContentType, "folder");
  EXPECT_EQ(ok.value.entries[0].time, timeFromUnix(100));
  EXPECT_FALSE(ok.value.entries[1].IsDir);
  EXPECT_EQ(ok.value.entries[1].Size, 12);
  EXPECT_EQ(ok.value.entries[1].Name, "f.txt");
  EXPECT_TRUE(ok.value.entries[1].MD5.empty());
  EXPECT_FALSE(ok.value.entries[1].Meta.has_value());

  auto empty = parseBodyToFileInfos(R"({"files":[],"iter":"g2gCZAAEbmV4dGQAA2VvZg"})");
  ASSERT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.entries.empty());
  EXPECT_EQ(empty.value.iter, kListEndMarker);

  for (std::string bad : {"not json", R"({"files":"x"})", R"({"files":[{"length":"12"}]})", R"([1,2])", ""}) {
    EXPECT_TRUE(parseBodyToFileInfos(bad).err) << bad;
  }
}

// One byte changed on the way turns a member's name into another: the entry
// would pass for an empty file, or a folder for a file. Such a page is
// malformed, as one that is not JSON.
TEST(ListPages, AnEntryWithoutItsMembersMakesThePageMalformed) {
  struct Case {
    std::string entry, err;
  } cases[] = {
      {R"({"type":"text/plain","name":"f","lengti":5,"last_modified":1})", "an entry has no \"length\""},
      {R"({"tspe":"folder","name":"d","length":0,"last_modified":1})", "an entry has no \"type\""},
      {R"({"type":"text/plain","namf":"f","length":5,"last_modified":1})", "an entry has no \"name\""},
      {R"({"type":"text/plain","name":"f","length":null,"last_modified":1})", "an entry has no \"length\""},
      {R"({"type":"text/plain","name":"f","length":-1,"last_modified":1})", "an entry has a negative \"length\""},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"files":[{"type":"text/plain","name":"ok","length":1,"last_modified":1},)" + c.entry +
                             R"(],"iter":"g2gCZAAEbmV4dGQAA2VvZg"})";
    auto page = parseBodyToFileInfos(body);
    EXPECT_EQ(page.err.text(), "cannot decode listing page: " + c.err) << c.entry;
    EXPECT_TRUE(page.value.entries.empty());
  }
  // The time is not needed to fetch an entry right; an entry without it stays.
  auto noTime = parseBodyToFileInfos(R"({"files":[{"type":"text/plain","name":"f","length":0}],"iter":"x"})");
  EXPECT_FALSE(noTime.err);
}

}  // namespace
}  // namespace nimbra
