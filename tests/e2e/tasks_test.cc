// post and purge: processing tasks and CDN purges against the emulator, and
// against a stand-in processing endpoint where the exact form matters.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <regex>

#include "e2e/fixture.h"
#include "unit/nimbra/raw_server.h"

namespace {

using e2e::kUser;

using Env = std::map<std::string, std::optional<std::string>>;

// Runs the post and purge commands as child processes and checks the exit status, both output
// streams and the requests that reached the server. The Tasks fixture works against the emulator:
// its tesk helper marks the emulator's log and then starts the program, so actionRequests shows
// what the latest run sent and has to be read before the next run. PostForm uses a small
// in-process server instead, because it compares the submitted form fields value by value. Both
// ways end in runTesk, where the variables a test passes replace those of the harness.
testsupport::RunResult runTesk(const e2e::Tesk& t, std::vector<std::string> args, const Env& extra) {
  args.insert(args.begin(), e2e::teskPath());
  testsupport::RunOptions o;
  o.env = t.env();
  for (const auto& [k, v] : extra) o.env[k] = v;
  o.cwd = t.dir();
  o.timeout_seconds = 50;
  return testsupport::run(args, o);
}

// Without the request id, which changes from run to run.
std::string withoutRequestId(const std::string& err) { return err.substr(0, err.find("request-id=")); }

class Tasks : public e2e::Fixture {
 protected:
  // Purges for cdn.example.com are accepted, so a test provokes a refusal by naming another host.
  e2e::Options options() const override { return {.emulatorArgs = {"--purge-allow", "cdn.example.com"}}; }

  // TESK_NOTIFY_URL is unset unless a test gives it.
  testsupport::RunResult tesk(std::vector<std::string> args, Env extra = {}) {
    // emplace leaves a key that is already there alone, so a value from the test wins over these
    // two defaults. A test that passes TESK_PURGE_ENDPOINT as nullopt therefore keeps it as
    // nullopt.
    extra.emplace("TESK_NOTIFY_URL", std::nullopt);
    extra.emplace("TESK_PURGE_ENDPOINT", emu_->url() + "/purge/");
    // The mark has to come right before the run, or requests of an earlier run would be counted as
    // this one's.
    emu_->mark();
    return runTesk(*tesk_, std::move(args), extra);
  }

  // The requests the action sent, without the login check before it.
  std::vector<std::string> actionRequests() {
    auto reqs = e2e::requests(emu_->logSinceMark());
    // One leading login check is dropped. A second one, or one later in the list, stays and makes
    // the comparisons fail.
    if (!reqs.empty() && reqs.front() == "GET /testbucket/?usage") reqs.erase(reqs.begin());
    return reqs;
  }

  // Gives the full path, since that is what the commands take and what their error messages
  // repeat. Writing the same name again replaces the content.
  std::string file(const std::string& name, const std::string& content) {
    std::string path = tesk_->dir() + "/" + name;
    testsupport::writeFile(path, content);
    return path;
  }
};

TEST_F(Tasks, PostSubmitsTheTasksAndPrintsTheirIds) {
  auto tasks = file("tasks.json", R"([{"type":"thumbnail","avopts":"/s/128"},{"type":"video"}])");
  auto r = tesk({"post", "--app", "process", "--notify", "http://127.0.0.1:9/hook", "--task", tasks});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The ids differ between runs, so just the form is checked: two ids without blanks or brackets,
  // one blank between them, and a line end. regex_match has to cover the whole output, so extra
  // text fails.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[[^ \]]+ [^ \]]+\]\n)"))) << r.out;
  // Two tasks in the file still make a single request.
  EXPECT_EQ(actionRequests(), std::vector<std::string>{"POST /pretreatment/"});

  // Without --notify the setting gives the address.
  r = tesk({"post", "--app", "process", "--task", tasks}, {{"TESK_NOTIFY_URL", "http://127.0.0.1:9/hook"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(\[[^ \]]+ [^ \]]+\]\n)"))) << r.out;
  EXPECT_EQ(actionRequests(), std::vector<std::string>{"POST /pretreatment/"});
}

TEST_F(Tasks, PostFailures) {
  auto notify = std::string("http://127.0.0.1:9/hook");
  // The brackets balance, so the text is well-formed JSON and the nesting limit of 256 is what has
  // to stop it, not a syntax error.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // All rows, and the files they name, are made before the first run. Two rows write t.json, which
  // works because both write the same content.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // exact, or a prefix when prefixOnly
    bool prefixOnly = false;
    bool sends = false;
  } cases[] = {
      {"no task file", {"post", "--app", "a", "--notify", notify}, "open : No such file or directory\n"},
      {"missing file",
       {"post", "--notify", notify, "--task", tesk_->dir() + "/none.json"},
       "open " + tesk_->dir() + "/none.json: No such file or directory\n"},
      {"directory", {"post", "--notify", notify, "--task", tesk_->dir()}, "read " + tesk_->dir() + ": Is a directory\n"},
      {"object", {"post", "--notify", notify, "--task", file("o.json", R"({"type":"video"})")},
       "json Unmarshal: a JSON object is not a list of tasks\n"},
      {"not JSON", {"post", "--notify", notify, "--task", file("b.json", "[1,")}, "json Unmarshal: invalid JSON at byte ",
       true},
      {"number out of range", {"post", "--notify", notify, "--task", file("n.json", "[1e999]")},
       "json Unmarshal: a number out of range\n"},
      {"too deep", {"post", "--notify", notify, "--task", file("d.json", deep)},
       "json Unmarshal: tasks nested deeper than 256 levels\n"},
      {"no notify address", {"post", "--app", "a", "--task", file("t.json", "[1]")},
       "post: no notify address: give --notify or set TESK_NOTIFY_URL\n"},
      {"empty notify setting", {"post", "--task", file("t.json", "[1]")},
       "post: no notify address: give --notify or set TESK_NOTIFY_URL\n"},
  };
  for (const auto& c : cases) {
    Env env;
    // A variable that is set but empty has to count as no address, just like an unset one. The row
    // is picked by its name, so renaming it would silently turn it into a copy of the row before.
    if (c.name == "empty notify setting") env["TESK_NOTIFY_URL"] = "";
    auto r = tesk(c.args, env);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    if (c.prefixOnly) {
      // rfind with position 0 tests for a prefix. It is used where the message goes on with a byte
      // position that the table leaves open.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_TRUE(actionRequests().empty()) << c.name;  // nothing was submitted
  }

  // Added after the loop, so that the failures above come from the arguments and files alone and
  // not from the server.
  emu_->addFault("POST:/pretreatment/:503");
  auto r = tesk({"post", "--notify", notify, "--task", file("t.json", "[1]")});
  EXPECT_EQ(r.status, 255);
  // The expected text ends in a comma and a blank because the message is cut right before
  // "request-id=". A message without that mark would be compared whole.
  EXPECT_EQ(withoutRequestId(r.err), "commit tasks: process error: status=503, code=50300001, message=injected fault, ")
      << r.err;
}

// Answers the login check and records the form of every task submission.
class ProcessStandIn {
 public:
  ProcessStandIn()
      : server_([this](const rawtest::RawRequest& req) {
          // The login check is answered before anything is recorded, so forms_ holds submissions
          // alone and its size can be used to count them.
          if (req.target.find("?usage") != std::string::npos) return rawtest::reply(200, "OK", "0");
          // The lock is held until the reply is made, because the reply reads the form that was
          // just added.
          std::lock_guard<std::mutex> l(mu_);
          forms_.push_back(testsupport::parseFormBody(req.body));
          // The tasks value that the "empty list" row expects gets an empty id list back; other
          // values get two fixed ids, which the command prints as "[a1 b2]".
          return rawtest::reply(200, "OK", forms_.back()["tasks"] == "W10=" ? "[]" : R"(["a1","b2"])");
        }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::map<std::string, std::string>> forms() {
    // Returns a copy made under the lock, so the caller can go on reading while the server adds
    // forms.
    std::lock_guard<std::mutex> l(mu_);
    return forms_;
  }

 private:
  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> forms_;
  // Declared last, so it is built after the mutex and the list that its handler uses, and is
  // destroyed before them.
  rawtest::RawServer server_;
};

TEST(PostForm, EmptyListAndTheNotifyAddress) {
  ProcessStandIn service;
  e2e::Tesk tesk(service.url());
  ASSERT_EQ(tesk({"login", kUser.bucket, kUser.op, kUser.password}).status, 0);
  auto tasks = tesk.dir() + "/tasks.json";
  auto empty = tesk.dir() + "/empty.json";
  // The keys are out of order and a blank follows the comma, so the expected field shows that the
  // list is written anew and not passed on as it stands in the file.
  testsupport::writeFile(tasks, R"([{"b":1,"a":"x"}, 2])");
  testsupport::writeFile(empty, " [ ]\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> setting;  // TESK_NOTIFY_URL
    std::string out, notify, tasksField;
  } cases[] = {
      {"flag", {"post", "--app", "thumb", "--notify", "http://flag.test/n", "--task", tasks}, std::nullopt, "[a1 b2]\n",
       "http://flag.test/n", "W3siYSI6IngiLCJiIjoxfSwyXQ=="},
      {"setting", {"post", "--app", "thumb", "--task", tasks}, "http://setting.test/n?x=1&y", "[a1 b2]\n",
       "http://setting.test/n?x=1&y", "W3siYSI6IngiLCJiIjoxfSwyXQ=="},
      {"flag over setting", {"post", "--app", "thumb", "--notify", "http://flag.test/n", "--task", tasks},
       "http://setting.test/n", "[a1 b2]\n", "http://flag.test/n", "W3siYSI6IngiLCJiIjoxfSwyXQ=="},
      {"empty list", {"post", "--app", "thumb", "--notify", "http://flag.test/n", "--task", empty}, std::nullopt, "[]\n",
       "http://flag.test/n", "W10="},
  };
  for (const auto& c : cases) {
    size_t before = service.forms().size();
    auto r = runTesk(tesk, c.args, {{"TESK_NOTIFY_URL", c.setting}});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    auto forms = service.forms();
    // One run has to add exactly one form. The assertion also guards the call of back() below,
    // which needs a non-empty list.
    ASSERT_EQ(forms.size(), before + 1) << c.name;
    auto& f = forms.back();
    EXPECT_EQ(f["notify_url"], c.notify) << c.name;
    EXPECT_EQ(f["tasks"], c.tasksField) << c.name;  // compact JSON, keys in order, Base64
    EXPECT_EQ(f["app_name"], "thumb") << c.name;
    EXPECT_EQ(f["service"], kUser.bucket) << c.name;
    // Indexing a map creates a missing key with an empty value, so an absent field would look like
    // an empty one. count is asked first to prove that source was really sent.
    EXPECT_TRUE(f.count("source") && f["source"].empty()) << c.name;
    EXPECT_FALSE(f.count("accept")) << c.name;
  }
}

TEST_F(Tasks, PurgeSendsEveryUrlInOneRequest) {
  // The emulator accepts only cdn.example.com, and names every other URL as
  // refused exactly as it arrived, so the refusals show what was sent.
  auto list = file("urls.txt", "https://x.example.org/1\n\ny.example.org/2\nz.example.org/3\r\n\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string refused;  // lines between "Purge failed urls:" and "too many fails"
  } cases[] = {
      {"schemes", {"purge", "a.example.org/0", "https://b.example.org/1"},
       "http://a.example.org/0\nhttps://b.example.org/1\n"},
      {"list after the arguments", {"purge", "--list", list, "a.example.org/0"},
       "http://a.example.org/0\nhttps://x.example.org/1\nhttp://y.example.org/2\nhttp://z.example.org/3\r\n"},
      {"one refused among many", {"purge", "cdn.example.com/a", "evil.example.org/b", "http://cdn.example.com/c"},
       "http://evil.example.org/b\n"},
  };
  for (const auto& c : cases) {
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "Purge failed urls:\n" + c.refused + "too many fails\n") << c.name;
    EXPECT_EQ(actionRequests(), std::vector<std::string>{"POST /purge/"}) << c.name;
  }

  // A blank inside a URL and percent escapes are both accepted, and a purge that succeeds prints
  // nothing.
  auto r = tesk({"purge", "cdn.example.com/a b.jpg", "http://cdn.example.com/%E4%B8%AD.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto log = emu_->logSinceMark();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value("target", ""), "/purge/");
  EXPECT_EQ(log.back().value("status", 0), 200);
}

// With only TESK_ENDPOINT set, purge goes to that service too, never to the
// public endpoint.
TEST_F(Tasks, PurgeFollowsTheServiceEndpoint) {
  // The nullopt takes the place of the fixture's default, so the run has no purge endpoint of its
  // own.
  auto r = tesk({"purge", "cdn.example.com/a"}, {{"TESK_PURGE_ENDPOINT", std::nullopt}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(actionRequests(), std::vector<std::string>{"POST /purge/"});
}

TEST_F(Tasks, PurgeWithNothingToDoAndFailures) {
  // An empty list and one of blank lines both leave no URL, which is a success without any
  // request.
  for (const std::string& content : {std::string(""), std::string("\n\n")}) {
    auto r = tesk({"purge", "--list", file("empty.txt", content)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_TRUE(actionRequests().empty());
  }
  // A list that can't be opened stops the whole command: the URL given as an argument is not sent
  // either.
  auto r = tesk({"purge", "--list", tesk_->dir() + "/none.txt", "cdn.example.com/a"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "open " + tesk_->dir() + "/none.txt: No such file or directory\n");
  EXPECT_TRUE(actionRequests().empty());

  emu_->addFault("POST:/purge/:503");
  r = tesk({"purge", "cdn.example.com/a"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(withoutRequestId(r.err), "purge error: purge error: status=503, code=50300001, message=injected fault, ")
      << r.err;
}

}  // namespace
