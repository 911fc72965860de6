// Processing tasks, purge, form uploads and the web files.
#include "client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace emutest;
using testsupport::Emulator;

namespace {

// Letters, digits and - _ . ~ stay as they are, a space becomes + and any other byte becomes %
// with two upper-case hex digits. For example "a b/c" gives "a+b%2Fc".
std::string formEscape(const std::string& s) {
  std::string out;
  static const char* hx = "0123456789ABCDEF";
  // The bytes must be taken as unsigned: a negative char is not allowed as an argument to isalnum,
  // and it would also give a negative index into hx below.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') out += char(ch);
    else if (ch == ' ') out += '+';
    else {
      out += '%';
      // The high four bits come first, then the low four: '/' is 0x2F, so the digits are 2 and F.
      out += hx[ch >> 4];
      out += hx[ch & 15];
    }
  }
  return out;
}

// Pairs are joined with & in key order, because a std::map iterates sorted. An empty map gives an
// empty string.
std::string formBody(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (auto& [k, v] : fields) out += (out.empty() ? "" : "&") + formEscape(k) + "=" + formEscape(v);
  return out;
}

}  // namespace

TEST(EmulatorTasks, TestSignerKnownAnswers) {
  // openssl dgst -md5 over the purge and deprecated processing strings.
  EXPECT_EQ(md5("http://a.example/x&testbucket&Sun, 20 Dec 2026 03:00:00 GMT&" + md5("secret123")),
            "0e08722a7d8591ff275519adc0c04152");
  EXPECT_EQ(md5("alice" + std::string("a1b2") + md5("secret123")), "064a9fb2856d2474647fb50db781ca48");
  // The input already looks like base64 and is encoded once more, because the deprecated form
  // signature does the same with the policy text. The next line checks the digest built from it.
  EXPECT_EQ(b64("eyQvaLEzJHIxXrT7GIH8JaKsb6Q6Oa8="), "ZXlKaWRXTnJaWFFpT2lKMFpYTjBZblZqYTJWMEluMD0=");
  EXPECT_EQ(md5(b64("eyQvaLEzJHIxXrT7GIH8JaKsb6Q6Oa8=") + "&formsecret"), "406c87cb0ef7e415e4c57c00c24ff8bb");
}

// Two tasks are committed, and their ids are then used to query status and result. The same header
// list is reused throughout, with only its signature replaced.
TEST(EmulatorTasks, ProcessingCommitStatusResult) {
  Emulator emu;
  Http h;
  auto u = Emulator::defaultUser();
  std::string date = httpDate(std::time(nullptr));
  nlohmann::json tasks = nlohmann::json::array({{{"type", "video"}}, {{"type", "thumb"}}});
  // The task list travels as base64 of a JSON array, inside an ordinary form field. The map's
  // sorted order is also the order that the deprecated signature needs.
  std::map<std::string, std::string> fields = {{"app_name", "naga"},
                                               {"tasks", b64(tasks.dump())},
                                               {"notify_url", "http://127.0.0.1:1/n"},
                                               {"source", "/v.mp4"},
                                               {"service", u.bucket}};
  // Authorization must stay the last entry, since the later steps replace it through hdr.back().
  Headers hdr = {{"Date", date},
                 {"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization", unifiedAuth(u.op, u.password, {"POST", "/pretreatment/", date})}};
  auto r = h.send("POST", emu.url() + "/pretreatment/", hdr, formBody(fields));
  ASSERT_EQ(r.status, 200) << r.body;
  auto ids = nlohmann::json::parse(r.body);
  ASSERT_TRUE(ids.is_array());
  // Both ids are indexed below, so the test stops here if there are not exactly two.
  ASSERT_EQ(ids.size(), 2u);

  // The deprecated scheme signs operator, sorted keys and values, password digest.
  std::string concat;
  // Keys and values are joined without separators and unescaped, so the text starts
  // "app_namenaganotify_url".
  for (auto& [k, v] : fields) concat += k + v;
  hdr.back().second = "Nimbra " + u.op + ":" + md5(u.op + concat + md5(u.password));
  EXPECT_EQ(h.send("POST", emu.url() + "/pretreatment/", hdr, formBody(fields)).status, 200);
  // Only the password digest differs from the accepted request above, so the 401 must come from
  // the signature.
  hdr.back().second = "Nimbra " + u.op + ":" + md5(u.op + concat + md5("wrong"));
  EXPECT_EQ(h.send("POST", emu.url() + "/pretreatment/", hdr, formBody(fields)).status, 401);

  // Status and result: a GET whose signature covers the query.
  std::string idList = ids[0].get<std::string>() + "," + ids[1].get<std::string>();
  // formBody escapes the comma between the ids as %2C. The loop below signs and sends the same
  // escaped text, as the signature covers the query exactly as sent.
  std::string query = formBody({{"service", u.bucket}, {"task_ids", idList}});
  for (const char* path : {"/status/", "/result/"}) {
    std::string uri = std::string(path) + "?" + query;
    r = h.send("GET", emu.url() + uri,
               {{"Date", date}, {"Authorization", unifiedAuth(u.op, u.password, {"GET", uri, date})}});
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    ASSERT_TRUE(j["tasks"].contains(ids[0].get<std::string>())) << r.body;
    if (std::string(path) == "/status/") {
      EXPECT_EQ(j["tasks"][ids[1].get<std::string>()], 100);
    }
    // The same URI is sent again, but only the bare path is signed.
    r = h.send("GET", emu.url() + uri,
               {{"Date", date}, {"Authorization", unifiedAuth(u.op, u.password, {"GET", path, date})}});
    EXPECT_EQ(r.status, 401) << "signature without the query";
  }

  // Bad task lists.
  for (std::string bad : {b64("{\"not\":\"a list\"}"), std::string("%%%"), b64("[]")}) {
    auto f = fields;
    f["tasks"] = bad;
    // The header still holds the wrong deprecated signature from above, so a valid one is
    // restored; otherwise the answer would be 401 and not 400. This signature covers method, path
    // and date only, so it fits all three bodies.
    hdr.back().second = unifiedAuth(u.op, u.password, {"POST", "/pretreatment/", date});
    EXPECT_EQ(h.send("POST", emu.url() + "/pretreatment/", hdr, formBody(f)).status, 400) << bad;
  }
}

TEST(EmulatorTasks, SyncTasks) {
  Emulator emu;
  Client c(emu);
  // An empty digest means that the right one is computed from the body. Passing one explicitly
  // lets a case send a mismatch.
  auto send = [&](const std::string& path, const std::string& body, std::string digest = "") {
    if (digest.empty()) digest = md5(body);
    return c.request("POST", "/testbucket" + path, {{"Content-Type", "application/json"}, {"Content-MD5", digest}},
                     body);
  };
  auto r = send("/liveaudit/create",
                R"({"notify_url":"http://n","save_as":"/s","service":"testbucket","source":"rtmp://x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = nlohmann::json::parse(r.body)["task_id"];
  // The raw string ends inside the opening quote of task_id, and the plain literal after the id
  // closes both the quote and the object.
  r = send("/liveaudit/cancel", R"({"service":"testbucket","task_id":")" + id + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  // The first cancel used up the task, so the same id is now unknown.
  EXPECT_EQ(send("/liveaudit/cancel", R"({"service":"testbucket","task_id":")" + id + "\"}").status, 404);
  r = send("/some/task", R"({"a":1,"service":"testbucket"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(r.body).is_object());
  // These three cases are a wrong digest, a create request without its other fields, and a JSON
  // array where an object is needed.
  EXPECT_EQ(send("/some/task", R"({"a":1})", md5("other")).status, 400);
  EXPECT_EQ(send("/liveaudit/create", R"({"service":"testbucket"})").status, 400);
  EXPECT_EQ(send("/some/task", "[1,2]").status, 400);
  // Synchronous tasks are signed by the unified scheme only.
  c.deprecated = true;
  // This body was accepted above, so the 401 is due to the signing scheme alone.
  r = send("/some/task", R"({"a":1,"service":"testbucket"})");
  EXPECT_EQ(r.status, 401) << r.body;
}

TEST(EmulatorTasks, Purge) {
  Emulator emu({"--purge-allow", "cdn.example.com", "--purge-allow", "img.example.com"});
  Http h;
  auto u = Emulator::defaultUser();
  std::string date = httpDate(std::time(nullptr));
  // The three addresses are separated by newlines. The first has an unescaped space, the second
  // uses https and a port, and the third names a host that was not allowed at start.
  std::string list = "http://cdn.example.com/a b.jpg\nhttps://img.example.com:8080/x\nhttp://evil.example.org/y";
  // The signature is made over the list before form escaping, then bucket, date and password
  // digest, joined with &.
  auto sig = md5(list + "&" + u.bucket + "&" + date + "&" + md5(u.password));
  // A purge header has three parts, bucket, operator and signature, while the other schemes here
  // have two. Authorization is last again so that it can be replaced below.
  Headers hdr = {{"Date", date},
                 {"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"},
                 {"Authorization", "Nimbra " + u.bucket + ":" + u.op + ":" + sig}};
  auto r = h.send("POST", emu.url() + "/purge/", hdr, "purge=" + formEscape(list));
  ASSERT_EQ(r.status, 200) << r.body;
  // A host that is not allowed does not fail the request: it answers 200 and lists the refused
  // address. The port of the second address does not stop its host from matching.
  EXPECT_EQ(nlohmann::json::parse(r.body)["invalid_domain_of_url"],
            nlohmann::json::array({"http://evil.example.org/y"}));

  std::string one = "http://cdn.example.com/z";
  hdr.back().second = "Nimbra " + u.bucket + ":" + u.op + ":" + md5(one + "&" + u.bucket + "&" + date + "&" + md5(u.password));
  r = h.send("POST", emu.url() + "/purge/", hdr, "purge=" + formEscape(one));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(nlohmann::json::parse(r.body)["invalid_domain_of_url"].empty());
  // The signature covers the list.
  r = h.send("POST", emu.url() + "/purge/", hdr, "purge=" + formEscape(one + "x"));
  // The list sent has an extra "x", while the header still carries the signature of the shorter
  // one.
  EXPECT_EQ(r.status, 401);
}

TEST(EmulatorTasks, FormUpload) {
  Emulator emu({"--secret", "testbucket:formsecret"});
  Http h;
  auto u = Emulator::defaultUser();
  // Builds the form by hand, with the text fields first and the file last. The line break before
  // each boundary belongs to the boundary and not to the content, and the final boundary ends with
  // two extra dashes.
  auto post = [&](const std::map<std::string, std::string>& fields, const std::string& file) {
    std::string boundary = "XyZ123boundary";
    std::string body;
    for (auto& [k, v] : fields)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"local.txt\"\r\nContent-Type: "
            "application/octet-stream\r\n\r\n" +
            file + "\r\n--" + boundary + "--\r\n";
    return h.send("POST", emu.url() + "/testbucket", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                  body);
  };
  std::string date = httpDate(std::time(nullptr));
  // The content has a line starting with two dashes and ends in a line break. Both must survive,
  // so a parser may not cut at anything but the real boundary.
  std::string content = "form file\r\n--not a boundary\r\n";
  nlohmann::json opts = {{"bucket", u.bucket}, {"save-key", "/forms/a.txt"}, {"date", date},
                         {"content-md5", md5(content)}, {"expiration", std::time(nullptr) + 600}};
  std::string policy = b64(opts.dump());
  // The signature covers the encoded policy and the file's digest. The date is the one inside the
  // policy, as the form request sends no Date header.
  auto auth = unifiedAuth(u.op, u.password, {"POST", "/" + u.bucket, date, policy, md5(content)});
  auto r = post({{"policy", policy}, {"authorization", auth}}, content);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["code"], 200);
  EXPECT_EQ(j["url"], "/forms/a.txt");
  EXPECT_EQ(testsupport::readFile(emu.root() + "/testbucket/forms/a.txt"), content);

  // The deprecated form signature: md5(base64(policy) & secret).
  nlohmann::json o2 = {{"bucket", u.bucket}, {"save-key", "/forms/b.txt"}};
  // The policy is base64 already, and the signature encodes it a second time before the secret is
  // added. This policy has no expiration and is still accepted.
  std::string p2 = b64(o2.dump());
  r = post({{"policy", p2}, {"signature", md5(b64(p2) + "&formsecret")}}, "B");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testsupport::readFile(emu.root() + "/testbucket/forms/b.txt"), "B");

  // Refusals: wrong secret, wrong signature, expired policy, other bucket, digest mismatch.
  EXPECT_EQ(post({{"policy", p2}, {"signature", md5(b64(p2) + "&nope")}}, "B").status, 401);
  EXPECT_EQ(post({{"policy", policy}, {"authorization", unifiedAuth(u.op, "bad", {"POST", "/" + u.bucket, date, policy, md5(content)})}},
                 content)
                .status,
            401);
  // The policy ran out five seconds ago. Its signature is correct, so the 401 is due to the
  // expiry.
  nlohmann::json o3 = {{"bucket", u.bucket}, {"save-key", "/c"}, {"expiration", std::time(nullptr) - 5}};
  std::string p3 = b64(o3.dump());
  EXPECT_EQ(post({{"policy", p3}, {"signature", md5(b64(p3) + "&formsecret")}}, "C").status, 401);
  // Here the signature is correct as well; a policy for another bucket is a bad request, 400, and
  // not a failed authorisation.
  nlohmann::json o4 = {{"bucket", "otherbucket"}, {"save-key", "/c"}};
  std::string p4 = b64(o4.dump());
  EXPECT_EQ(post({{"policy", p4}, {"signature", md5(b64(p4) + "&formsecret")}}, "C").status, 400);
  nlohmann::json o5 = {{"bucket", u.bucket}, {"save-key", "/c"}, {"content-md5", md5("other")}};
  std::string p5 = b64(o5.dump());
  EXPECT_EQ(post({{"policy", p5}, {"signature", md5(b64(p5) + "&formsecret")}}, "C").status, 400);
  // The last three policies all name /c as their target, so one check shows that none of the
  // refusals stored the file.
  EXPECT_FALSE(testsupport::fileExists(emu.root() + "/testbucket/c"));
  EXPECT_EQ(post({{"policy", "!!"}}, "C").status, 400);
}

TEST(EmulatorTasks, WebFiles) {
  // The directory is declared before the emulator, so it is destroyed after it and exists for as
  // long as files are served from it.
  testsupport::TempDir www;
  testsupport::writeFile(www.file("pub/version.txt"), "v9.9.9");
  Emulator emu({"--www", www.path()});
  Http h;
  // The requests in this test are unsigned although the emulator runs with its checks on, so web
  // files need no signature.
  auto r = h.send("GET", emu.url() + "/_www/pub/version.txt", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "v9.9.9");
  EXPECT_EQ(r.header("content-length"), "6");
  r = h.send("HEAD", emu.url() + "/_www/pub/version.txt", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "6");
  // Ranges are inclusive here too: offsets 1 and 2 of "v9.9.9" are "9.".
  r = h.send("GET", emu.url() + "/_www/pub/version.txt", {{"Range", "bytes=1-2"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "9.");
  EXPECT_EQ(h.send("GET", emu.url() + "/_www/pub/none", {}).status, 404);
  // A path with dot segments is refused as malformed, 400, unlike the plain missing file above,
  // which gives 404.
  EXPECT_EQ(h.send("GET", emu.url() + "/_www/pub/../../etc/passwd", {}).status, 400);
  EXPECT_EQ(h.send("PUT", emu.url() + "/_www/pub/version.txt", {}, "x").status, 405);
}
