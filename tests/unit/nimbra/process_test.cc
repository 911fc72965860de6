/*
 * Drives the client's task calls and checks both what they put on the wire and what they make of
 * the answer. The first tests aim a client at a CaptureServer with a canned reply, make a call,
 * then read the recorded request back; its Date header goes into MakeUnifiedAuth so that the
 * expected signature covers the same moment as the sent one. The ProcessEmulator tests leave the
 * verdict on a signature to the emulator and feed the ids from CommitTasks into the later calls.
 * The last test uses a server that answers before it has read the body.
 */
#include "capture_server.h"
#include "raw_server.h"
#include "common/base64.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/errors.h"
#include "nimbra/process.h"
#include "support/test_support.h"
#include "transfer_fixture.h"

using namespace transfertest;

namespace {

using testsupport::parseFormBody;

std::unique_ptr<nimbra::Nimbra> clientFor(const CaptureServer& srv) {
  return nimbra::NewNimbra(configFor(srv.hostPort(), testsupport::Emulator::defaultUser()));
}

TEST(CommitTasksForm, FieldsSentAndIdsDecoded) {
  struct Case {
    const char* name;
    std::string accept;
  };
  for (const Case& tc : {Case{"no accept", ""}, Case{"accept", "json"}}) {
    SCOPED_TRACE(tc.name);
    CaptureServer srv(200, R"(["id1","id2"])");
    auto client = clientFor(srv);
    nimbra::CommitTasksConfig c;
    c.AppName = "naga";
    c.NotifyUrl = "http://127.0.0.1/cb";
    c.Accept = tc.accept;
    c.Tasks = {nlohmann::json{{"type", "video"}, {"avopts", "/s/240p"}}};
    auto r = client->CommitTasks(c);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, (std::vector<std::string>{"id1", "id2"}));
    auto req = srv.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/pretreatment/");
    EXPECT_EQ(req.headers["content-type"], "application/x-www-form-urlencoded");
    auto f = parseFormBody(req.body);
    EXPECT_EQ(f["app_name"], "naga");
    EXPECT_EQ(f["notify_url"], "http://127.0.0.1/cb");
    EXPECT_EQ(f["service"], "testbucket");
    // Counted before the [] lookup below, which on a map inserts a missing key and would hide that
    // the field was not sent.
    ASSERT_TRUE(f.count("source"));  // sent even when empty
    EXPECT_EQ(f["source"], "");
    EXPECT_EQ(f.count("accept"), tc.accept.empty() ? 0u : 1u);
    auto tasks = common::base64Decode(f["tasks"]);
    ASSERT_FALSE(tasks.err);
    // The object was written with type first, but the json type keeps its keys sorted, so avopts
    // leads. The tasks travel as one base64 array.
    EXPECT_EQ(tasks.value, R"([{"avopts":"/s/240p","type":"video"}])");
    // Unified signature over method, path and date.
    nimbra::UnifiedAuthConfig ac{"POST", "/pretreatment/", req.headers["date"], "", ""};
    // The last field stays empty: unlike the JSON calls in SyncTasks, a form post is signed
    // without a digest of its body.
    EXPECT_EQ(req.headers["authorization"], client->MakeUnifiedAuth(ac));
  }
}

TEST(ProcessAnswers, TasksMemberAndErrors) {
  {
    CaptureServer srv(200, R"({"tasks":{"a":50,"b":100}})");
    auto client = clientFor(srv);
    auto r = client->GetProgress({"a", "b"});
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value, (std::map<std::string, int64_t>{{"a", 50}, {"b", 100}}));
    auto req = srv.requests().at(0);
    EXPECT_EQ(req.method, "GET");
    // The ids are joined with a comma that is then escaped, so a and b become a%2Cb.
    EXPECT_EQ(req.target, "/status/?service=testbucket&task_ids=a%2Cb");
    EXPECT_TRUE(req.body.empty());
    nimbra::UnifiedAuthConfig ac{"GET", req.target, req.headers["date"], "", ""};
    EXPECT_EQ(req.headers["authorization"], client->MakeUnifiedAuth(ac));
  }
  {
    CaptureServer srv(200, R"({"tasks":{"a":{"path":["/x.mp4"]},"b":null}})");
    auto r = clientFor(srv)->GetResult({"a", "b"});
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.at("a")["path"][0], "/x.mp4");
    EXPECT_TRUE(r.value.at("b").is_null());
    EXPECT_EQ(srv.requests().at(0).target.rfind("/result/?", 0), 0u);
  }
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool progress;
    std::string want;  // prefix of the error text
  };
  const std::vector<Case> cases = {
      {"progress without tasks", 200, R"({"other":1})", true, "no tasks"},
      {"result without tasks", 200, R"({})", false, "no tasks"},
      {"refused", 401, R"({"code":401,"msg":"bad sig","id":"z"})", true,
       "process error: status=401, code=401, message=bad sig, request-id=z"},
      {"not json", 200, "<html>", true, ""},
      {"wrong type", 200, R"({"tasks":{"a":"half"}})", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CaptureServer srv(tc.status, tc.body);
    auto client = clientFor(srv);
    common::Error err = tc.progress ? client->GetProgress({"a"}).err : client->GetResult({"a"}).err;
    ASSERT_TRUE(err);
    // An empty want asks just for some error, so these cases do not depend on the JSON parser's
    // wording.
    if (!tc.want.empty()) {
      EXPECT_EQ(err.text(), tc.want);
    }
  }
}

TEST(ProcessRequest, DeprecatedSignatureAndUnknownMethod) {
  CaptureServer srv(200, "[]");
  auto client = clientFor(srv);
  client->UseDeprecatedApi();
  nlohmann::json out;
  // The fields are written b first and without a service. The signed text is still a1, b2,
  // servicetestbucket, run together with no separators: the names are sorted and the service is
  // added before signing.
  ASSERT_FALSE(
      nimbra::detail::Blocks(*client).doProcessRequest("POST", "/pretreatment/", {{"b", "2"}, {"a", "1"}}, &out));
  auto req = srv.requests().at(0);
  // Signs operator, the sorted key-value concatenation and the password digest.
  EXPECT_EQ(req.headers["authorization"],
            "Nimbra alice:" + md5hex("alice" + std::string("a1b2servicetestbucket") + md5hex("secret123")));
  EXPECT_EQ(nimbra::detail::Blocks(*client).doProcessRequest("PUT", "/x/", {}, &out).text(), "Unknown method");
  EXPECT_EQ(nimbra::detail::Blocks(*client).doSyncProcessRequest("GET", "/x", "{}").err.text(), "Unknown method");
  // Still the single POST from above: both unknown methods are turned down before anything is
  // sent.
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(SyncTasks, PathsFieldsAndDigest) {
  struct Case {
    const char* name;
    std::function<nimbra::Result<nlohmann::json>(nimbra::Nimbra&)> call;
    std::string target;
    nlohmann::json body;
  };
  // The fourth value is empty and has no counterpart in the expected body, as empty members are
  // left out.
  nimbra::LiveauditCreateTask create{"rtmp://127.0.0.1/live", "/shots", "http://127.0.0.1/n", "", "320x240"};
  nimbra::SyncCommonTask common;
  // A service given by the caller must survive; the other task types get testbucket filled in.
  common.Kwargs = {{"service", "other"}, {"k", 1}};
  common.TaskUri = "/some/task";
  // Two of the lambdas capture create or common by reference, which works because both live in the
  // same scope as the cases.
  const std::vector<Case> cases = {
      {"create",
       [&](nimbra::Nimbra& c) { return c.CommitSyncTasks(create); },
       "/testbucket/liveaudit/create",
       {{"source", "rtmp://127.0.0.1/live"},
        {"save_as", "/shots"},
        {"notify_url", "http://127.0.0.1/n"},
        {"resize", "320x240"},
        {"service", "testbucket"}}},
      {"cancel",
       [](nimbra::Nimbra& c) { return c.CommitSyncTasks(nimbra::LiveauditCancelTask{"t9"}); },
       "/testbucket/liveaudit/cancel",
       {{"task_id", "t9"}, {"service", "testbucket"}}},
      {"common keeps its service",
       [&](nimbra::Nimbra& c) { return c.CommitSyncTasks(common); },
       "/testbucket/some/task",
       {{"service", "other"}, {"k", 1}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CaptureServer srv(200, R"({"status":"ok"})");
    auto client = clientFor(srv);
    auto r = tc.call(*client);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value["status"], "ok");
    auto req = srv.requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, tc.target);
    // An exact text match works because both sides dump with sorted keys, for the create case
    // notify_url, resize, save_as, service, source.
    EXPECT_EQ(req.body, tc.body.dump());
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(req.headers["content-md5"], md5hex(req.body));
    // Here the body digest is part of the signature, the same value as in the Content-MD5 header.
    nimbra::UnifiedAuthConfig ac{"POST", tc.target, req.headers["date"], "", md5hex(req.body)};
    EXPECT_EQ(req.headers["authorization"], client->MakeUnifiedAuth(ac));
  }
}

TEST(SyncTasks, UndecodableAnswerIsPrintedOnce) {
  CaptureServer srv(200, "oops [1]");
  auto client = clientFor(srv);
  // The capture has to start before the call and end before the checks, so that out holds what the
  // call printed and nothing else.
  testing::internal::CaptureStdout();
  auto r = client->CommitSyncTasks(nimbra::LiveauditCancelTask{"t"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r.err);
  // Comparing the whole output, and not searching it, is what shows that the line is printed once.
  EXPECT_EQ(out, "can't unmarshal the data oops [1]\n");

  CaptureServer refused(500, R"({"code":1,"msg":"m","id":"i"})");
  auto r2 = clientFor(refused)->CommitSyncTasks(nimbra::LiveauditCancelTask{"t"});
  EXPECT_EQ(r2.err.text(), "sync process error: status=500, code=1, message=m, request-id=i");
}

class ProcessEmulator : public EmulatorTest {};

TEST_F(ProcessEmulator, SignedRequestsAreAccepted) {
  nimbra::CommitTasksConfig c;
  c.AppName = "naga";
  c.NotifyUrl = "http://127.0.0.1/cb";
  c.Source = "/v.mp4";
  c.Tasks = {nlohmann::json{{"type", "video"}}, nlohmann::json{{"type", "thumb"}}};
  // sent() is expected to give back the four calls made after this mark, in order: commit,
  // progress, result, sync.
  emu_->mark();
  auto ids = client_->CommitTasks(c);
  ASSERT_FALSE(ids.err) << ids.err.text();
  ASSERT_EQ(ids.value.size(), 2u);
  auto progress = client_->GetProgress(ids.value);
  ASSERT_FALSE(progress.err) << progress.err.text();
  EXPECT_EQ(progress.value.size(), 2u);
  auto result = client_->GetResult(ids.value);
  ASSERT_FALSE(result.err) << result.err.text();
  auto sync = client_->CommitSyncTasks(nimbra::LiveauditCancelTask{ids.value[0]});
  ASSERT_FALSE(sync.err) << sync.err.text();
  auto log = sent();
  ASSERT_EQ(log.size(), 4u);
  const std::string target = log[1]["target"];
  EXPECT_NE(target.find("task_ids=" + ids.value[0] + "%2C" + ids.value[1]), std::string::npos) << target;
  EXPECT_NE(target.find("service=testbucket"), std::string::npos) << target;
  for (auto& e : log) EXPECT_EQ(e["status"].get<int>() / 100, 2) << e.dump();
}

}  // namespace

namespace {

TEST_F(ProcessEmulator, DeprecatedSignatureIsAccepted) {
  client_->UseDeprecatedApi();
  nimbra::CommitTasksConfig c;
  c.AppName = "naga";
  c.Source = "/v.mp4";
  c.Accept = "json";
  c.Tasks = {nlohmann::json{{"type", "video"}}};
  auto ids = client_->CommitTasks(c);
  ASSERT_FALSE(ids.err) << ids.err.text();
  ASSERT_EQ(ids.value.size(), 1u);
  auto progress = client_->GetProgress(ids.value);
  ASSERT_FALSE(progress.err) << progress.err.text();
  EXPECT_EQ(progress.value.count(ids.value[0]), 1u);
}

TEST_F(ProcessEmulator, WrongPasswordIsRefused) {
  auto cfg = cfg_;
  cfg.Password = "wrong";
  auto bad = nimbra::NewNimbra(cfg);
  auto r = bad->GetProgress({"x"});
  // as gives null when the error is of another type, such as a failed connection, so the pointer
  // is checked before use.
  auto* e = r.err.as<nimbra::Error>();
  ASSERT_NE(e, nullptr) << r.err.text();
  EXPECT_EQ(e->StatusCode, 401);
  EXPECT_EQ(e->Operation, "process");
  auto s = bad->CommitSyncTasks(nimbra::LiveauditCancelTask{"x"});
  EXPECT_EQ(s.err.text().rfind("sync process error: status=401", 0), 0u) << s.err.text();
}

// The form body of a POST must outlive the request: a server that answers on
// the headers alone reads the body while the client reads the answer.
TEST(ProcessEarlyAnswer, LargeFormBodyIsSentWhileTheAnswerIsRead) {
  rawtest::EarlyAnswerServer srv(200, R"(["t1"])");
  auto client = nimbra::NewNimbra(configFor(srv.hostPort(), testsupport::Emulator::defaultUser()));
  nimbra::CommitTasksConfig c;
  c.AppName = "naga";
  c.Source = "/s.mp4";
  // 16 MiB is far more than socket buffers usually hold, so the client is still sending when the
  // answer's head arrives.
  c.Tasks = {nlohmann::json{{"pad", std::string(size_t(16) * 1024 * 1024, 'x')}}};
  auto r = client->CommitTasks(c);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value, std::vector<std::string>{"t1"});
  // The server stores the body before it sends the rest of its answer, so it is complete once
  // CommitTasks has returned the id.
  auto fields = parseFormBody(srv.received());
  EXPECT_EQ(fields["app_name"], "naga");
  EXPECT_EQ(fields["source"], "/s.mp4");
  // Base64 turns 3 bytes into 4, so the field is about 22 million bytes long, above the 16,777,216
  // of the padding.
  EXPECT_GT(fields["tasks"].size(), size_t(16) * 1024 * 1024);
}

}  // namespace
