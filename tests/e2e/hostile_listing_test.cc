// ls, tree and rm against a service with canned hostile listings: refused
// entry names, nothing requested outside the named directory, and a dead
// service retried with a growing pause until Ctrl-C.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/fixture.h"
#include "unit/nimbra/raw_server.h"

extern char** environ;

namespace {

using rawtest::RawReply;
using rawtest::RawRequest;
using rawtest::reply;

const char* const kEnd = "g2gCZAAEbmV4dGQAA2VvZg";

RawReply page(const std::vector<std::pair<std::string, bool>>& entries) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& [name, folder] : entries)
    files.push_back({{"name", name}, {"type", folder ? "folder" : "text/plain"}, {"length", 3}, {"last_modified", 1}});
  return reply(200, "OK", nlohmann::json{{"files", files}, {"iter", kEnd}}.dump());
}

// A service of one bucket "b": the login check and the folder /d are
// answered here, every listing by the test's pages.
class Hostile : public e2e::Fixture {
 protected:
  using Pages = std::function<RawReply(const RawRequest&)>;

  void SetUp() override {}  // each test starts the service with its pages
  void start(Pages pages) {
    pages_ = std::move(pages);
    srv_ = std::make_unique<rawtest::RawServer>([this](const RawRequest& q) -> RawReply {
      if (q.method == "GET" && q.target == "/b/?usage") return reply(200, "OK", "0");
      if (q.method == "HEAD" && q.target == "/b/d") return reply(200, "OK", "", {"x-nimbra-file-type: folder"});
      if (q.method == "DELETE") return reply(200, "OK", "");
      return pages_(q);
    });
    Fixture::start({.users = {{"b", "op", "pw"}}, .endpoint = "http://127.0.0.1:" + std::to_string(srv_->port())});
  }
  // "METHOD target" of every request but the login checks.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& q : srv_->requests())
      if (q.target != "/b/?usage") out.push_back(q.method + " " + q.target);
    return out;
  }

  Pages pages_;
  std::unique_ptr<rawtest::RawServer> srv_;
};

TEST_F(Hostile, LsShowsTheSafeEntriesThenFails) {
  start([](const RawRequest& q) {
    if (q.target == "/b/d") return page({{".", true}, {"ok", true}, {"../x", false}, {"/etc/x", true}, {"f", false}});
    return reply(404, "Not Found", "");
  });
  auto r = (*tesk_)({"ls", "/d"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find(" ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" f\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_EQ(r.err, "ls /d: list: refused 3 unsafe entry names: \".\" in /d, \"../x\" in /d, \"/etc/x\" in /d\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /b/d", "GET /b/d"}));
}

TEST_F(Hostile, RmRemovesOnlyInsideTheDirectory) {
  start([](const RawRequest& q) {
    if (q.target == "/b/d") return page({{"../x", false}, {"/etc/x", true}, {".", true}, {"sub", true}, {"f", false}});
    if (q.target == "/b/d/sub") return page({{"a/../../b", false}, {"", false}, {"g", false}});
    return reply(404, "Not Found", "");
  });
  auto r = (*tesk_)({"rm", "-a", "/d"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "DELETE /d/sub/g OK\nDELETE /d/sub OK\nDELETE /d/f OK\nDELETE /d OK\n");
  EXPECT_EQ(r.err,
            "ls /d/sub: list: refused 2 unsafe entry names: \"a/../../b\" in /d/sub, \"\" in /d/sub\n"
            "ls /d: list: refused 3 unsafe entry names: \"../x\" in /d, \"/etc/x\" in /d, \".\" in /d\n");
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /b/d", "GET /b/d", "GET /b/d/sub", "DELETE /b/d/sub/g",
                                                  "DELETE /b/d/sub", "DELETE /b/d/f", "DELETE /b/d"}));
}

TEST_F(Hostile, TreeDrawsTheSafeEntriesAndReports) {
  start([](const RawRequest& q) {
    if (q.target == "/b/d") return page({{"..", true}, {"s", true}, {"f", false}});
    if (q.target == "/b/d/s") return page({{"./", true}, {"g", false}});
    return reply(404, "Not Found", "");
  });
  auto r = (*tesk_)({"tree", "/d"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "/d\n|-- s\n!   `-- g\n`-- f\n\n1 directories, 2 files\n");
  EXPECT_EQ(r.err,
            "tree /d/s: list: refused 1 unsafe entry name: \"./\" in /d/s\n"
            "tree /d: list: refused 1 unsafe entry name: \"..\" in /d\n");
}

// A NUL byte in a listed name ("..\u0000" on the wire) is refused like
// "..": a local path stops at the NUL, so "..\0/..\0/.bashrc" below
// ~/Downloads/out would be ~/.bashrc. Every mode of get and rm.
TEST_F(Hostile, NamesWithANulAreRefusedInEveryMode) {
  using namespace std::string_literals;
  start([](const RawRequest& q) {
    const auto folder = q.headers.find("x-nimbra-folder");
    const bool listing = folder != q.headers.end() && folder->second == "true";
    if (q.method == "HEAD") {
      if (q.target == "/b/d/ok") return reply(200, "OK", "", {"x-nimbra-file-type: file", "x-nimbra-file-size: 6"});
      return reply(404, "Not Found", "");
    }
    if (q.target == "/b/d" && listing) {
      nlohmann::json files = nlohmann::json::array();
      const int64_t later = 4102444800;  // 2100: newer than any local copy
      for (const auto& [name, type] : {std::pair{"..\0/..\0/.bashrc"s, "text/plain"}, {"..\0"s, "text/plain"},
                                       {"sub\0"s, "folder"}, {"ok"s, "text/plain"}})
        files.push_back({{"name", name}, {"type", type}, {"length", 6}, {"last_modified", later}});
      return reply(200, "OK", nlohmann::json{{"files", files}, {"iter", kEnd}}.dump());
    }
    if (listing) return page({});
    return reply(200, "OK", "owned!");
  });
  const std::string refused =
      "refused 3 unsafe entry names: \"..\\x00/..\\x00/.bashrc\" in /d, \"..\\x00\" in /d, \"sub\\x00\" in /d\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;   // standard output
    std::string err;   // standard error before the refusal
    bool fetchesOk;    // "ok" lands in out/ok
  } cases[] = {
      {{"get", "/d", "OUT"}, "", "list: ", true},
      {{"get", "/d/*", "OUT"}, "", "list: ", true},
      {{"get", "-c", "/d", "OUT"}, "", "list: ", true},
      {{"get", "--include", "*", "/d", "OUT"}, "", "list: ", true},
      {{"get", "--start", "a", "--end", "zz", "/d", "OUT"}, "", "ls /d: list: ", true},
      {{"rm", "-a", "/d"}, "DELETE /d/ok OK\nDELETE /d OK\n", "ls /d: list: ", false},
      {{"rm", "/d/*"}, "DELETE /d/ok OK\n", "ls /d: list: ", false},
  };
  for (auto c : cases) {
    testsupport::TempDir home;
    std::filesystem::create_directories(home.file("Downloads"));
    testsupport::writeFile(home.file(".bashrc"), "the user's own");
    for (auto& a : c.args)
      if (a == "OUT") a = home.file("Downloads/out");
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = (*tesk_)(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err + refused);
    EXPECT_EQ(testsupport::readFile(home.file(".bashrc")), "the user's own");
    if (c.fetchesOk) {
      EXPECT_EQ(testsupport::readFile(home.file("Downloads/out/ok")), "owned!");
    }
    for (const auto& q : requests()) {  // every run's so far
      EXPECT_EQ(q.find("%00"), std::string::npos) << q;
      EXPECT_EQ(q.find('\0'), std::string::npos) << q;
    }
  }
}

TEST_F(Hostile, ADeadServiceIsRetriedWithAGrowingPauseUntilCtrlC) {
  std::mutex mu;
  int listings = 0;
  start([&](const RawRequest&) {
    std::lock_guard<std::mutex> lk(mu);
    ++listings;
    return RawReply{"", true, nullptr};  // the connection drops without an answer
  });
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (const auto& [k, v] : tesk_->env())
    if (v) envs.push_back(k + "=" + *v);  // later entries win in getenv
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{e2e::teskPath(), "ls", "/d"};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int attempts;
  {
    std::lock_guard<std::mutex> lk(mu);
    attempts = listings;
  }
  ::kill(pid, SIGINT);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "Ctrl-C did not end the run within two seconds";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  // Doubling from 10 ms gives about eight attempts in two seconds.
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 30);
}

}  // namespace
