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
#include "e2e/harness.h"
#include "support/deadline.h"
#include "unit/nimbra/raw_server.h"

extern char** environ;

namespace {

using rawtest::RawReply;
using rawtest::RawRequest;
using rawtest::reply;

// Sent as "iter" with each page. The tests expect one GET per directory, so a listing that carries
// this value must be taken as complete.
const char* const kEnd = "g2gCZAAEbmV4dGQAA2VvZg";

// Names go into the JSON exactly as given, "../x" and "" included. Size and time are the same for
// all entries because the tests look only at the names and at what is a folder.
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
  // Declared after pages_ so that it is destroyed first: the handler must not outlive the function
  // it calls.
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
  // Two lines for five entries: together with the two finds above, this shows that no refused name
  // was printed.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_EQ(r.err, "ls /d: list: refused 3 unsafe entry names: \".\" in /d, \"../x\" in /d, \"/etc/x\" in /d\n");
  // "/etc/x" is marked as a folder, yet only /d itself is listed.
  EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD /b/d", "GET /b/d"}));
}

TEST_F(Hostile, RmRemovesOnlyInsideTheDirectory) {
  start([](const RawRequest& q) {
    // Joined to /d, "../x" would lead to /x, outside the directory being removed.
    if (q.target == "/b/d") return page({{"../x", false}, {"/etc/x", true}, {".", true}, {"sub", true}, {"f", false}});
    // From /d/sub, "a/../../b" resolves to /d/b, one level above the directory that listed it. An
    // empty name would stand for the directory itself.
    if (q.target == "/b/d/sub") return page({{"a/../../b", false}, {"", false}, {"g", false}});
    return reply(404, "Not Found", "");
  });
  auto r = (*tesk_)({"rm", "-a", "/d"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "DELETE /d/sub/g OK\nDELETE /d/sub OK\nDELETE /d/f OK\nDELETE /d OK\n");
  // The walk is depth first, so the complaint about /d/sub comes before the one about /d. Refused
  // names turn the status to 255 but do not stop the removal of the other entries.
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
  // The totals leave out the refused folders and the root: s is the one directory, g and f are the
  // two files.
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

// Names and texts of the service never reach a terminal raw: a name can
// set the window title (ESC ] ... BEL), move the cursor back (CR), turn the
// order of what follows (U+202E), or start a control sequence (C1 CSI). On a
// pipe names keep their bytes; a service text in a message is escaped
// always.
TEST_F(Hostile, NothingFromTheServiceReachesATerminalRaw) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"evil\x1b]0;owned\x07.txt", "evil\\x1b]0;owned\\x07.txt"},
      {"back\rfake", "back\\x0dfake"},
      {"gpj.\xe2\x80\xae" "exe", "gpj.\\u202eexe"},
      {"c1\xc2\x9b" "31m", "c1\\u009b31m"},
      {"del\x7f", "del\\x7f"},
      {"iso\xe9", "iso\\xe9"},
  };
  const std::string hostileMessage = "\x1b]0;pwned\x07\x1b[2J\rfake line";
  // The server's threads may still answer while this test's locals go:
  // they hold copies of their own.
  start([names, hostileMessage](const RawRequest& q) {
    if (q.method == "HEAD") {
      if (q.target == "/b/e") return reply(200, "OK", "", {"x-nimbra-file-type: folder"});
      return reply(404, "Not Found", "");
    }
    if (q.target == "/b/d") {
      // Built by hand: a name that is not UTF-8 has no JSON text form.
      std::string files;
      for (const auto& [name, shown] : names) {
        std::string j = nlohmann::json(name == "iso\xe9" ? "iso@" : name).dump();
        if (name == "iso\xe9") j.replace(j.find('@'), 1, "\xe9");
        files += std::string(files.empty() ? "" : ",") + R"({"name":)" + j +
                 R"(,"type":"text/plain","length":3,"last_modified":1})";
      }
      return reply(200, "OK", R"({"files":[)" + files + R"(],"iter":")" + kEnd + "\"}");
    }
    if (q.target == "/b/e") {
      return reply(403, "Forbidden", nlohmann::json{{"code", 40300001}, {"msg", hostileMessage}, {"id", "r\x1b[1m"}}.dump());
    }
    return reply(404, "Not Found", "");
  });
  auto plain = [](std::string tty) {
    for (size_t at; (at = tty.find("\r\n")) != std::string::npos;) tty.replace(at, 2, "\n");
    return tty;
  };
  auto raw = [](const std::string& text) {
    for (const char* bad : {"\x1b", "\x07", "\r", "\x7f", "\xc2\x9b", "\xe2\x80\xae", "\xe9"})
      if (text.find(bad) != std::string::npos) return true;
    return false;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls", "/d"}, {"tree", "/d"}, {"rm", "/d/*"}}) {
    SCOPED_TRACE(args[0]);
    auto argv = args;
    argv.insert(argv.begin(), e2e::teskPath());
    auto t = e2e::runOnPty(argv, tesk_->env(), true, {}, true);
    const std::string shown = plain(t.tty);
    EXPECT_FALSE(raw(shown)) << shown;
    for (const auto& [name, escaped] : names) EXPECT_NE(shown.find(escaped), std::string::npos) << escaped;
    // On a pipe the names keep their bytes, for scripts.
    auto r = (*tesk_)(args);
    for (const auto& [name, escaped] : names) EXPECT_NE(r.out.find(name), std::string::npos) << escaped;
  }
  // --json is safe to show: its escapes are JSON's.
  auto j = (*tesk_)({"ls", "--json", "/d"});
  EXPECT_FALSE(raw(j.out)) << j.out;
  for (const char* escaped : {"\\u001b]0;owned\\u0007", "\\u202e", "\\u009b", "\\u007f"})
    EXPECT_NE(j.out.find(escaped), std::string::npos) << escaped;

  // A refusal's message is escaped on a pipe as on a terminal.
  auto r = (*tesk_)({"ls", "/e"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("message=\\x1b]0;pwned\\x07\\x1b[2J\\x0dfake line, request-id=r\\x1b[1m\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(raw(r.err)) << r.err;
  auto t = e2e::runOnPty({e2e::teskPath(), "ls", "/e"}, tesk_->env(), true, {}, true);
  EXPECT_FALSE(raw(plain(t.tty))) << t.tty;
  EXPECT_NE(plain(t.tty).find("fake line"), std::string::npos) << t.tty;
}

// A lookup that fails for another reason than "not found" is reported as
// it failed, never as a missing file.
TEST_F(Hostile, ALookupThatFailsIsToldAsItFailed) {
  start([](const RawRequest& q) {
    if (q.method == "HEAD") return reply(403, "Forbidden", "", {"X-Request-Id: r1"});
    return reply(404, "Not Found", "");
  });
  for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", "/x"}, {"tree", "/x"}, {"cd", "/x"},
                                               {"rm", "/x"}, {"get", "--start", "a", "/x", "out"}}) {
    SCOPED_TRACE(args[0]);
    auto r = (*tesk_)(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err.rfind("getinfo /x: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("status=403"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("No such file"), std::string::npos) << r.err;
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
  // Two seconds at least, and a few attempts: doubling from 10 ms gives
  // about eight in two seconds; a loaded machine can only make fewer, and
  // hundreds would mean no pause.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto attemptsSoFar = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return listings;
  };
  testsupport::waitUntil([&] { return attemptsSoFar() >= 3; }, "three attempts");
  const int attempts = attemptsSoFar();
  ::kill(pid, SIGINT);
  int status = 0;
  const bool ended = testsupport::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, "the end of the run");
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "Ctrl-C did not end the run";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 30);
}

}  // namespace
