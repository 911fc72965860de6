/*
 * Checks form uploads from the settings to the stored file. The first test looks at how named
 * settings merge into the policy options. The FormCapture tests upload to a server that records
 * the request, split the body with parseForm and compare the fields with values computed here. The
 * FormEmulator tests upload to an emulator started with a form secret and read the stored file
 * back. The others cover refusals, unusable answers, an unreachable server, and an answer that
 * comes before the body is complete.
 */
#include <chrono>

#include "capture_server.h"
#include "raw_server.h"
#include "common/base64.h"
#include "nimbra/encoding.h"
#include "nimbra/errors.h"
#include "nimbra/process.h"
#include "transfer_fixture.h"

using namespace transfertest;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One part of a form. The two header fields hold values without the header names, and contentType
// stays empty when the part has no such line.
struct FormPart {
  std::string disposition, contentType, body;
};

// Splits a multipart/form-data body by the boundary of its Content-Type.
std::map<std::string, FormPart> parseForm(const std::string& contentType, const std::string& body) {
  // Keyed by field name; a repeated name keeps the last part. Without a boundary the map is empty,
  // and a part that is cut off ends the loop with the earlier ones kept.
  std::map<std::string, FormPart> out;
  const std::string key = "boundary=";
  auto b = contentType.find(key);
  if (b == std::string::npos) return out;
  // Takes all that follows "boundary=", so the boundary has to be the last parameter and unquoted.
  const std::string delim = "--" + contentType.substr(b + key.size());
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    // Two dashes straight after the delimiter mark the end of the form.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    size_t headEnd = body.find("\r\n\r\n", pos);
    // The search needs the line break and the whole delimiter, so a line in the file that merely
    // starts with dashes stays part of the body. If headEnd was not found, this search fails too,
    // and the next line handles both.
    size_t next = body.find("\r\n" + delim, headEnd);
    if (headEnd == std::string::npos || next == std::string::npos) break;
    FormPart p;
    std::string head = body.substr(pos, headEnd - pos);
    for (size_t s = 0; s < head.size();) {
      size_t e = head.find("\r\n", s);
      // The last header line has no line break of its own, because head stops before the blank
      // line.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(s, e - s);
      // 21 and 14 are the lengths of the two prefixes; the match is case-sensitive.
      if (line.rfind("Content-Disposition: ", 0) == 0) p.disposition = line.substr(21);
      if (line.rfind("Content-Type: ", 0) == 0) p.contentType = line.substr(14);
      s = e + 2;
    }
    p.body = body.substr(headEnd + 4, next - headEnd - 4);
    auto n = p.disposition.find("name=\"");
    // In form-data; name="file" the match is at 11, the value starts at 17 and its closing quote
    // is at 21, so the length is 21 - 11 - 6 = 4. The name has to come before filename, which
    // contains the same text.
    std::string name = p.disposition.substr(n + 6, p.disposition.find('"', n + 6) - n - 6);
    out[name] = p;
    // Skips the line break so that pos is on the delimiter again, as the top of the loop expects.
    pos = next + 2;
  }
  return out;
}

TEST(FormFormat, MergesNamedSettingsIntoOptions) {
  struct Case {
    const char* name;
    nimbra::FormUploadConfig cfg;
    nlohmann::json want;  // without "expiration"
    int64_t expireAfter;
  };
  nimbra::FormUploadConfig keep;
  keep.Options = nlohmann::json{{"x", 1}, {"save-key", "/old"}};
  nimbra::FormUploadConfig all;
  all.SaveKey = "/new";
  all.NotifyUrl = "http://127.0.0.1/n";
  all.ExpireAfterSec = 600;
  all.Apps = {nlohmann::json{{"name", "thumb"}}};
  all.Options = nlohmann::json{{"x", 1}, {"save-key", "/old"}};
  const std::vector<Case> cases = {
      {"nothing", {}, nlohmann::json::object(), 0},
      {"existing options stay", keep, {{"x", 1}, {"save-key", "/old"}}, 0},
      {"all settings",
       all,
       {{"x", 1},
        {"save-key", "/new"},
        {"notify-url", "http://127.0.0.1/n"},
        {"apps", {{{"name", "thumb"}}}}},
       600},
  };
  // Copied on purpose: Format changes the config and the table is const.
  for (auto tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t before = nowSeconds();
    tc.cfg.Format();
    // Options must be set even for a config without settings, where it is an empty object.
    ASSERT_TRUE(tc.cfg.Options.has_value());
    nlohmann::json got = *tc.cfg.Options;
    if (tc.expireAfter > 0) {
      ASSERT_TRUE(got.contains("expiration"));
      const int64_t exp = got["expiration"].get<int64_t>();
      // The clock may tick during the call, so the value is held between two readings. With 600
      // seconds and a clock going from 1000 to 1001, both 1600 and 1601 pass.
      EXPECT_GE(exp, before + tc.expireAfter);
      EXPECT_LE(exp, nowSeconds() + tc.expireAfter);
      // Removed once checked, since the table cannot hold a time that depends on the clock; the
      // rest is then compared exactly.
      got.erase("expiration");
    } else {
      EXPECT_FALSE(got.contains("expiration"));
    }
    EXPECT_EQ(got, tc.want);
  }
}

class FormCapture : public ::testing::Test {
 protected:
  // Must stay above client_, whose initializer asks it for its port.
  CaptureServer srv_{
      200, R"({"code":200,"message":"ok","url":"/f.bin","time":17,"image-width":3,"task_ids":["t1"]})"};
  std::unique_ptr<nimbra::Nimbra> client_ =
      nimbra::NewNimbra(configFor(srv_.hostPort(), testsupport::Emulator::defaultUser()));
};

TEST_F(FormCapture, UnifiedAndDeprecatedSignatureFields) {
  TempDir tmp;
  // The content holds a line that looks like a delimiter and the file name holds quotes, to test
  // that neither breaks the form.
  const std::string content = pattern(5000, 4) + "\r\n--not-a-boundary\r\n";
  writeFile(tmp.file("pic \"1\".bin"), content);
  for (bool deprecated : {false, true}) {
    SCOPED_TRACE(deprecated ? "deprecated" : "unified");
    auto cfg = configFor(srv_.hostPort(), testsupport::Emulator::defaultUser());
    cfg.Secret = "formsecret";
    auto client = nimbra::NewNimbra(cfg);
    if (deprecated) client->UseDeprecatedApi();
    nimbra::FormUploadConfig fc;
    fc.LocalPath = tmp.file("pic \"1\".bin");
    fc.SaveKey = "/f.bin";
    // Fixed values for date and content-md5 let the test compute the same authorization below.
    fc.Options = nlohmann::json{{"date", "Fri, 05 May 2023 06:33:33 GMT"}, {"content-md5", "abc"}};
    auto r = client->FormUpload(fc);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Code, 200);
    EXPECT_EQ(r.value.Msg, "ok");
    EXPECT_EQ(r.value.Timestamp, 17);
    EXPECT_EQ(r.value.ImgWidth, 3);
    EXPECT_EQ(r.value.Taskids, std::vector<std::string>{"t1"});

    // Both rounds use one server, so the last request is the one just sent.
    auto req = srv_.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/testbucket");
    EXPECT_FALSE(req.chunked);
    EXPECT_EQ(req.headers["content-length"], std::to_string(req.body.size()));
    auto form = parseForm(req.headers["content-type"], req.body);
    ASSERT_TRUE(form.count("policy"));
    ASSERT_TRUE(form.count("file"));
    EXPECT_EQ(form["file"].body, content);
    EXPECT_EQ(form["file"].contentType, "application/octet-stream");
    // A raw quote would end the filename early, so each is sent as %22.
    EXPECT_EQ(form["file"].disposition, "form-data; name=\"file\"; filename=\"pic %221%22.bin\"");
    auto decoded = common::base64Decode(form["policy"].body);
    ASSERT_FALSE(decoded.err);
    auto policy = nlohmann::json::parse(decoded.value);
    EXPECT_EQ(policy["bucket"], "testbucket");
    EXPECT_EQ(policy["save-key"], "/f.bin");
    EXPECT_EQ(decoded.value, policy.dump());  // compact, keys in order
    if (deprecated) {
      EXPECT_TRUE(form.count("signature"));
      EXPECT_FALSE(form.count("authorization"));
      // base64ToStr encodes, so the policy field, already base64, is encoded once more before
      // "&formsecret" is added and the MD5 taken.
      EXPECT_EQ(form["signature"].body, md5hex(nimbra::base64ToStr(form["policy"].body) + "&formsecret"));
    } else {
      EXPECT_FALSE(form.count("signature"));
      ASSERT_TRUE(form.count("authorization"));
      // The signature covers the policy as sent, in base64, together with the date and digest from
      // the options.
      nimbra::UnifiedAuthConfig ac{"POST", "/testbucket", "Fri, 05 May 2023 06:33:33 GMT",
                                   form["policy"].body, "abc"};
      EXPECT_EQ(form["authorization"].body, client->MakeUnifiedAuth(ac));
    }
  }
}

TEST_F(FormCapture, BodyEndsExactlyAtTheDeclaredLength) {
  TempDir tmp;
  // An empty file and one of 4194305 bytes, one past 4 MiB.
  for (size_t size : {size_t(0), size_t(4) * 1024 * 1024 + 1}) {
    SCOPED_TRACE(size);
    const std::string content = pattern(size, 6);
    writeFile(tmp.file("f"), content);
    nimbra::FormUploadConfig fc;
    fc.LocalPath = tmp.file("f");
    ASSERT_FALSE(client_->FormUpload(fc).err);
    auto req = srv_.requests().back();
    EXPECT_EQ(req.headers["content-length"], std::to_string(req.body.size()));
    const std::string ct = req.headers["content-type"];
    const std::string boundary = ct.substr(ct.find("boundary=") + 9);
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    ASSERT_GE(req.body.size(), closing.size());
    // The closing delimiter has to be the very last bytes: a declared length that was too short
    // would cut it off.
    EXPECT_EQ(req.body.substr(req.body.size() - closing.size()), closing);
    EXPECT_TRUE(parseForm(ct, req.body)["file"].body == content);
  }
}

TEST_F(FormCapture, MissingFileFailsBeforeAnythingIsSent) {
  TempDir tmp;
  nimbra::FormUploadConfig fc;
  fc.LocalPath = tmp.file("absent");
  auto r = client_->FormUpload(fc);
  EXPECT_TRUE(common::isNotExist(r.err)) << r.err.text();
  // No connection at all shows that the file is opened before the client contacts the server.
  EXPECT_EQ(srv_.connections(), 0);
}

TEST(FormAnswers, RefusalAndUndecodableAnswer) {
  TempDir tmp;
  writeFile(tmp.file("f"), "x");
  {
    CaptureServer srv(403, R"({"code":40300011,"msg":"denied","id":"q"})");
    auto client = nimbra::NewNimbra(configFor(srv.hostPort(), testsupport::Emulator::defaultUser()));
    nimbra::FormUploadConfig fc;
    fc.LocalPath = tmp.file("f");
    auto r = client->FormUpload(fc);
    // The answer's "msg" and "id" appear as message and request-id, and "form error:" names the
    // operation.
    EXPECT_EQ(r.err.text(), "form error: status=403, code=40300011, message=denied, request-id=q");
  }
  {
    CaptureServer srv(200, "not json", "text/plain");
    auto client = nimbra::NewNimbra(configFor(srv.hostPort(), testsupport::Emulator::defaultUser()));
    nimbra::FormUploadConfig fc;
    fc.LocalPath = tmp.file("f");
    auto r = client->FormUpload(fc);
    // Status 200 is not enough: an answer that cannot be decoded must be an error.
    EXPECT_TRUE(r.err);
  }
  {
    // Nothing is expected to listen on port 1, so the connection fails. That error has the prefix
    // "form: " and no status.
    auto client = nimbra::NewNimbra(configFor("127.0.0.1:1", testsupport::Emulator::defaultUser()));
    nimbra::FormUploadConfig fc;
    fc.LocalPath = tmp.file("f");
    auto r = client->FormUpload(fc);
    EXPECT_EQ(r.err.text().rfind("form: ", 0), 0u) << r.err.text();
  }
}

// Starts the emulator with a form secret for testbucket, which the deprecated signature has to
// match.
class FormEmulator : public EmulatorTest {
 protected:
  std::vector<std::string> extraArgs() override { return {"--secret", "testbucket:s3cret"}; }
};

TEST_F(FormEmulator, DeprecatedSignatureIsAccepted) {
  TempDir tmp;
  writeFile(tmp.file("f"), "deprecated form");
  auto cfg = cfg_;
  cfg.Secret = "s3cret";
  auto client = nimbra::NewNimbra(cfg);
  client->UseDeprecatedApi();
  nimbra::FormUploadConfig fc;
  fc.LocalPath = tmp.file("f");
  fc.SaveKey = "/form/dep.txt";
  fc.ExpireAfterSec = 600;
  auto r = client->FormUpload(fc);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(readFile(emu_->root() + "/testbucket/form/dep.txt"), "deprecated form");
  cfg.Secret = "wrong";
  auto bad = nimbra::NewNimbra(cfg);
  bad->UseDeprecatedApi();
  // Drops any options the first upload left in fc, so that the second policy is built from the
  // named settings again.
  fc.Options.reset();
  auto refused = bad->FormUpload(fc);
  // This prefix belongs to an answer from the service; a failed connection would start with "form:
  // " instead.
  EXPECT_EQ(refused.err.text().rfind("form error: status=", 0), 0u) << refused.err.text();
}

TEST_F(FormEmulator, DeclaredLengthEqualsBytesSent) {
  TempDir tmp;
  struct Case {
    const char* name;
    size_t size;
  };
  for (const Case& tc : {Case{"empty", 0}, Case{"large", size_t(6) * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(tc.name);
    const std::string content = pattern(tc.size, 8);
    writeFile(tmp.file(tc.name), content);
    nimbra::FormUploadConfig fc;
    fc.LocalPath = tmp.file(tc.name);
    fc.SaveKey = std::string("/form/") + tc.name + ".bin";
    fc.ExpireAfterSec = 600;
    // Marks the log so that each round can expect exactly one entry.
    emu_->mark();
    auto r = client_->FormUpload(fc);
    ASSERT_FALSE(r.err) << r.err.text();
    auto log = sent();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "POST");
    // The service took the whole declared body (the exact length itself is
    // checked byte for byte against the capturing server above).
    EXPECT_GT(std::stoll(logHeader(log[0], "Content-Length")), int64_t(tc.size));
    // The body must go out with a declared length, not in chunks.
    EXPECT_FALSE(hasLogHeader(log[0], "Transfer-Encoding"));
    EXPECT_EQ(readFile(emu_->root() + "/testbucket" + fc.SaveKey), content);
  }
}

// A server may answer on the headers alone, before the body is in. The file
// and the form body must outlive the call that sent them, because the upload
// goes on while the answer is read.
TEST(FormUploadEarlyAnswer, UploadCompletesWhileTheAnswerIsRead) {
  TempDir tmp;
  // More than the loopback socket buffers take, so the upload is still going
  // when the answer's head arrives.
  const std::string content = pattern(size_t(24) * 1024 * 1024 + 5, 3);
  writeFile(tmp.file("big.bin"), content);
  rawtest::EarlyAnswerServer srv(200, R"({"code":200,"url":"/big.bin"})");
  auto client = nimbra::NewNimbra(configFor(srv.hostPort(), testsupport::Emulator::defaultUser()));
  nimbra::FormUploadConfig fc;
  fc.LocalPath = tmp.file("big.bin");
  fc.SaveKey = "/big.bin";
  auto r = client->FormUpload(fc);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value.Url, "/big.bin");
  const std::string got = srv.received();
  // The received bytes include the request head and the other fields, so they must exceed the
  // content. The check also keeps the last substr in range.
  ASSERT_GT(got.size(), content.size());
  EXPECT_NE(got.find(content), std::string::npos);
  // The end of the closing delimiter proves that the body was sent to its last byte.
  EXPECT_EQ(got.substr(got.size() - 4), "--\r\n");
}

}  // namespace
