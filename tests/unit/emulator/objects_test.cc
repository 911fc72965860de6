// Objects: upload, information, download, ranges, directories, removal,
// move, copy and metadata.
#include "client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <set>

using namespace emutest;
using testsupport::Emulator;

namespace {
// Parsing runs with exceptions turned off, so an empty or non-JSON body gives a discarded value
// instead of throwing. Such a value is not an object, and the && chain stops there and returns
// false. Only the presence of the three keys is checked, not their types or values.
bool isJsonError(const Reply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("code") && j.contains("msg") && j.contains("id");
}
}  // namespace

// One object is followed through PUT, the file on disk, HEAD and GET, so a failure shows which
// stage lost something. The second half checks that a refused upload leaves no trace on disk or
// over HTTP.
TEST(EmulatorObjects, PutHeadGetRoundTrip) {
  Emulator emu;
  Client c(emu);
  std::string body = "the quick brown fox";
  // The name is sent escaped: %C3%BC is the UTF-8 form of one letter and %20 a space. The disk
  // checks use the raw bytes \xC3\xBC and a real space, so they fail if the emulator stores the
  // escaped name.
  auto r = c.request("PUT", "/testbucket/dir/sub/f%C3%BC%20x.txt",
                     {{"Content-MD5", md5(body)}, {"Content-Type", "text/x-fox"}, {"X-Nimbra-Meta-Color", "red"}},
                     body);
  ASSERT_EQ(r.status, 200) << r.body;
  // Parent directories were created; the object is a plain file.
  EXPECT_EQ(testsupport::readFile(emu.root() + "/testbucket/dir/sub/f\xC3\xBC x.txt"), body);

  r = c.request("HEAD", "/testbucket/dir/sub/f%C3%BC%20x.txt");
  ASSERT_EQ(r.status, 200);
  // The body is 19 bytes long, so this header must read "19" although the HEAD answer itself
  // carries no body.
  EXPECT_EQ(r.header("x-nimbra-file-size"), std::to_string(body.size()));
  EXPECT_EQ(r.header("x-nimbra-file-type"), "file");
  EXPECT_EQ(r.header("content-type"), "text/x-fox");
  EXPECT_EQ(r.header("content-md5"), md5(body));
  // The ETag is the same digest as content-md5, but wrapped in double quotes.
  EXPECT_EQ(r.header("etag"), "\"" + md5(body) + "\"");
  EXPECT_EQ(r.header("x-nimbra-meta-color"), "red");
  struct stat st;
  // The expected dates come from the stored file's own modification time, so the test need not
  // guess when the PUT was handled. This has to be an ASSERT, because st is uninitialised if stat
  // fails.
  ASSERT_EQ(::stat((emu.root() + "/testbucket/dir/sub/f\xC3\xBC x.txt").c_str(), &st), 0);
  EXPECT_EQ(r.header("x-nimbra-file-date"), std::to_string(st.st_mtim.tv_sec));
  EXPECT_EQ(r.header("last-modified"), httpDate(st.st_mtim.tv_sec));
  EXPECT_EQ(r.body, "");

  r = c.request("GET", "/testbucket/dir/sub/f%C3%BC%20x.txt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("content-md5"), md5(body));

  // Directories answer HEAD as folders.
  r = c.request("HEAD", "/testbucket/dir/sub");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-nimbra-file-type"), "folder");

  // A wrong digest stores nothing.
  r = c.request("PUT", "/testbucket/bad.txt", {{"Content-MD5", md5("other")}}, "data");
  // The digest belongs to "other" while the body is "data", so the upload must fail as a bad
  // request and the file must not appear under its final name.
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(isJsonError(r));
  EXPECT_FALSE(testsupport::fileExists(emu.root() + "/testbucket/bad.txt"));
  // For HEAD only the status is compared, since such an answer has no body. The GET below repeats
  // the check and also looks at the JSON error.
  EXPECT_EQ(c.request("HEAD", "/testbucket/bad.txt").status, 404);
  r = c.request("GET", "/testbucket/bad.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(isJsonError(r));
}

// Files placed straight into the bucket directory have no stored type or digest. The answers must
// then be derived from the file: the type from its extension and the digest from its content.
TEST(EmulatorObjects, FixturesWithoutMetadata) {
  Emulator emu;
  emu.putObject("testbucket", "img/p.png", "PNGDATA");
  Client c(emu);
  auto r = c.request("HEAD", "/testbucket/img/p.png");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "image/png");
  EXPECT_EQ(r.header("content-md5"), md5("PNGDATA"));
  // Overwriting the file behind the emulator's back is seen at once.
  ASSERT_EQ(c.request("PUT", "/testbucket/img/q.bin", {{"Content-Type", "x/y"}}, "one").status, 200);
  ::sleep(1);
  // The one second pause before this write gives the file a modification time in a later second,
  // and its length also changes from 3 to 4 bytes. The type "x/y" from the PUT belonged to the old
  // content, so it must give way to the default type expected below.
  emu.putObject("testbucket", "img/q.bin", "two!");
  r = c.request("HEAD", "/testbucket/img/q.bin");
  EXPECT_EQ(r.header("content-md5"), md5("two!"));
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
}

TEST(EmulatorObjects, ChunkedAndEmptyPut) {
  Emulator emu;
  Client c(emu);
  std::string body;
  // The letters cycle through a to z, so lost, repeated or swapped pieces would normally change
  // the text. 5000 is 192 * 26 + 8, so the body ends with 'h'.
  for (int i = 0; i < 5000; ++i) body += char('a' + i % 26);
  // The final argument asks the client for chunked transfer, which the log check below confirms
  // from the headers that arrived.
  auto r = c.request("PUT", "/testbucket/chunked.txt", {}, body, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testsupport::readFile(emu.root() + "/testbucket/chunked.txt"), body);
  auto log = emu.log();
  // Calling back() on an empty log would be undefined, so the test stops here instead. The log
  // must be read before the next request, because back() is meant to be the chunked PUT.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["headers"].value("Transfer-Encoding", ""), "chunked");
  // The count covers the decoded body, 5000 bytes, without the chunk size lines around it.
  EXPECT_EQ(log.back()["req_bytes"], body.size());

  // A body of zero bytes is a valid object: it must be stored, pass the digest check and come back
  // as 200 with length 0.
  r = c.request("PUT", "/testbucket/empty", {{"Content-MD5", md5("")}}, "");
  ASSERT_EQ(r.status, 200) << r.body;
  r = c.request("GET", "/testbucket/empty");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "0");
}

TEST(EmulatorObjects, Ranges) {
  Emulator emu;
  emu.putObject("testbucket", "r.bin", "0123456789");
  Client c(emu);
  // An empty contentRange in a refused row means that the header is not checked for that row.
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  // The object holds ten bytes and each digit equals its offset, so the expected bodies can be
  // read off the range. Both ends are inclusive: 2-5 gives four bytes. "-3" means the last three,
  // from 10 - 3 = 7. An end past the object is cut to 9, while a start at 10 lies outside and
  // gives 416.
  std::vector<Case> cases = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=5-2", 416, "", ""},
      {"bytes=-0", 416, "", ""},
      {"bytes=0-1,4-5", 416, "", ""},
      {"lines=1-2", 416, "", ""},
      {"bytes=x-y", 416, "", ""},
  };
  for (auto& k : cases) {
    auto r = c.request("GET", "/testbucket/r.bin", {{"Range", k.range}});
    EXPECT_EQ(r.status, k.status) << k.range;
    if (k.status == 206) {
      EXPECT_EQ(r.body, k.body) << k.range;
      EXPECT_EQ(r.header("content-range"), k.contentRange) << k.range;
      // The length is that of the part sent, for example 4 for bytes=2-5, and not the object's
      // full 10.
      EXPECT_EQ(r.header("content-length"), std::to_string(k.body.size())) << k.range;
    } else {
      EXPECT_TRUE(isJsonError(r)) << k.range << ": " << r.body;
      if (!k.contentRange.empty()) {
        EXPECT_EQ(r.header("content-range"), k.contentRange);
      }
    }
  }
}

TEST(EmulatorObjects, DirectoriesAndDelete) {
  Emulator emu;
  Client c(emu);
  // Both spellings of the folder header go out together, so this test does not show whether one of
  // them alone would do for a POST.
  const Headers folder = {{"folder", "true"}, {"x-nimbra-folder", "true"}};
  // Neither d1 nor d2 exists yet, so a single request must create the whole path.
  ASSERT_EQ(c.request("POST", "/testbucket/d1/d2/", folder).status, 200);
  EXPECT_EQ(c.request("HEAD", "/testbucket/d1/d2").header("x-nimbra-file-type"), "folder");
  // Again is fine; over a file is not; a POST without the folder headers is no mkdir.
  EXPECT_EQ(c.request("POST", "/testbucket/d1/d2/", folder).status, 200);
  ASSERT_EQ(c.request("PUT", "/testbucket/d1/f.txt", {}, "x").status, 200);
  EXPECT_EQ(c.request("POST", "/testbucket/d1/f.txt/", folder).status, 409);
  EXPECT_EQ(c.request("POST", "/testbucket/d3/").status, 400);
  // These two conflicts mirror each other: a file cannot serve as a parent directory, and a folder
  // cannot be overwritten by a file.
  EXPECT_EQ(c.request("PUT", "/testbucket/d1/f.txt/under", {}, "x").status, 409);
  EXPECT_EQ(c.request("PUT", "/testbucket/d1/d2", {}, "x").status, 409);

  // A GET of a folder without the folder header is refused.
  EXPECT_EQ(c.request("GET", "/testbucket/d1").status, 400);

  struct Case {
    std::string uri;
    Headers headers;
    int status;
  };
  // The rows share one tree and depend on their order. The first DELETE of d1 gets 409 because d1
  // still holds d2 and f.txt. Rows six and seven remove those two, so the same request succeeds in
  // the last row. The refused rows before them must leave everything in place.
  std::vector<Case> cases = {
      {"/testbucket/d1", {{"x-nimbra-folder", "true"}}, 409},  // not empty
      {"/testbucket/d1/d2", {}, 400},                         // folder header missing
      {"/testbucket/d1/f.txt", {{"x-nimbra-folder", "true"}}, 400},  // a file is no folder
      {"/testbucket/nothing", {}, 404},
      {"/testbucket/", {{"x-nimbra-folder", "true"}}, 403},
      {"/testbucket/d1/f.txt", {{"x-nimbra-async", "true"}}, 200},
      {"/testbucket/d1/d2", {{"x-nimbra-folder", "true"}}, 200},
      {"/testbucket/d1", {{"x-nimbra-folder", "true"}}, 200},
  };
  for (auto& k : cases) EXPECT_EQ(c.request("DELETE", k.uri, k.headers).status, k.status) << k.uri;
  EXPECT_FALSE(testsupport::fileExists(emu.root() + "/testbucket/d1"));
}

TEST(EmulatorObjects, MoveCopyMetadata) {
  Emulator emu;
  Client c(emu);
  // The source name contains a space, so the copy and move below also check that an escaped source
  // reference finds the object.
  ASSERT_EQ(c.request("PUT", "/testbucket/a%20b.txt", {{"x-nimbra-meta-k", "v"}, {"Content-Type", "t/a"}}, "AB")
                .status,
            200);
  // A copy is a PUT without a body whose header names the source. User metadata and content type
  // must come along, though this request sends neither.
  auto r = c.request("PUT", "/testbucket/copy.txt", {{"X-Nimbra-Copy-Source", "/testbucket/a%20b.txt"}});
  ASSERT_EQ(r.status, 200) << r.body;
  r = c.request("HEAD", "/testbucket/copy.txt");
  EXPECT_EQ(r.header("x-nimbra-meta-k"), "v");
  EXPECT_EQ(r.header("content-type"), "t/a");
  // The folder "moved" does not exist before this request, so a move has to create parents as an
  // upload does. The old name must be gone afterwards.
  r = c.request("PUT", "/testbucket/moved/m.txt", {{"X-Nimbra-Move-Source", "/testbucket/a%20b.txt"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(c.request("HEAD", "/testbucket/a%20b.txt").status, 404);
  r = c.request("GET", "/testbucket/moved/m.txt");
  EXPECT_EQ(r.body, "AB");
  EXPECT_EQ(r.header("x-nimbra-meta-k"), "v");
  // A missing source is 404, whereas a source in another bucket is refused with 403.
  EXPECT_EQ(c.request("PUT", "/testbucket/x", {{"X-Nimbra-Move-Source", "/testbucket/none"}}).status, 404);
  EXPECT_EQ(c.request("PUT", "/testbucket/x", {{"X-Nimbra-Copy-Source", "/otherbucket/m.txt"}}).status, 403);

  // Metadata: merge adds, replace swaps the set, delete removes.
  ASSERT_EQ(c.request("PATCH", "/testbucket/copy.txt?metadata=merge", {{"x-nimbra-meta-Extra", "1"}}).status, 200);
  r = c.request("HEAD", "/testbucket/copy.txt");
  EXPECT_EQ(r.header("x-nimbra-meta-k"), "v");
  EXPECT_EQ(r.header("x-nimbra-meta-extra"), "1");
  ASSERT_EQ(c.request("PATCH", "/testbucket/copy.txt?metadata=delete", {{"x-nimbra-meta-k", "v"}}).status, 200);
  r = c.request("HEAD", "/testbucket/copy.txt");
  EXPECT_EQ(r.header("x-nimbra-meta-k"), "");
  EXPECT_EQ(r.header("x-nimbra-meta-extra"), "1");
  // At this point only "extra" is stored. Replace must drop it and leave "only", whereas merge
  // would have kept both.
  ASSERT_EQ(c.request("PATCH", "/testbucket/copy.txt?metadata=replace", {{"x-nimbra-meta-only", "2"}}).status, 200);
  r = c.request("HEAD", "/testbucket/copy.txt");
  EXPECT_EQ(r.header("x-nimbra-meta-extra"), "");
  EXPECT_EQ(r.header("x-nimbra-meta-only"), "2");
  // The object exists here, so the 400 is due to the unknown mode. The next line uses a valid mode
  // on a missing object and gets 404.
  EXPECT_EQ(c.request("PATCH", "/testbucket/copy.txt?metadata=mangle").status, 400);
  EXPECT_EQ(c.request("PATCH", "/testbucket/none?metadata=merge").status, 404);
}

// Header values are taken as sent: user metadata keeps every byte, the
// move and copy sources are unescaped exactly once, and the log shows what
// the client really sent.
TEST(EmulatorObjects, HeaderValuesAsSent) {
  Emulator emu;
  Client c(emu);
  // The path %2541 unescapes once to %41, so the object is named "p%41.txt"; a second pass would
  // turn it into "pA.txt". The note mixes valid escapes with "%zz", which cannot be unescaped, so
  // any decoding of metadata would show.
  ASSERT_EQ(c.request("PUT", "/testbucket/p%2541.txt", {{"x-nimbra-meta-note", "100%25 a%20b %zz"}}, "P").status, 200);
  auto r = c.request("HEAD", "/testbucket/p%2541.txt");
  EXPECT_EQ(r.header("x-nimbra-meta-note"), "100%25 a%20b %zz");
  // The mark keeps the PUT and HEAD above out of the log slice, so exactly one entry, the copy, is
  // expected below.
  emu.mark();
  r = c.request("PUT", "/testbucket/q.txt", {{"X-Nimbra-Copy-Source", "/testbucket/p%2541.txt"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto log = emu.logSinceMark();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"].value("X-Nimbra-Copy-Source", ""), "/testbucket/p%2541.txt");
  // A reference that is not escaped ("%" alone) is refused.
  EXPECT_EQ(c.request("PUT", "/testbucket/r.txt", {{"X-Nimbra-Copy-Source", "/testbucket/p%41.txt"}}).status, 404);
  // Here the % is followed by ".t", which is not a pair of hex digits, so unescaping fails with
  // 400. In the request before, %41 unescapes to A and names pA.txt, which was not stored, hence
  // 404.
  EXPECT_EQ(c.request("PUT", "/testbucket/r.txt", {{"X-Nimbra-Move-Source", "/testbucket/100%.txt"}}).status, 400);
}

TEST(EmulatorObjects, MalformedInput) {
  Emulator emu;
  Client c(emu);
  struct Case {
    std::string method, uri;
    Headers headers;
    std::string body;
    int status;
  };
  // The task row sends the correct digest of its broken JSON, so the refusal cannot come from a
  // digest mismatch. The other rows spoil a path, query, header value or target name.
  std::vector<Case> cases = {
      {"GET", "/testbucket/%zz", {}, "", 400},
      {"GET", "/testbucket/a/../b", {}, "", 400},
      {"GET", "/testbucket//b", {}, "", 400},
      {"GET", "/testbucket/?what", {}, "", 400},
      {"PUT", "/testbucket/x?usage", {}, "x", 400},
      {"PUT", "/testbucket/x", {{"Content-MD5", "not-a-digest"}}, "x", 400},
      {"PUT", "/testbucket/dir/", {}, "x", 400},
      {"POST", "/testbucket/task", {{"Content-Type", "application/json"}, {"Content-MD5", md5("{bad")}}, "{bad", 400},
      {"PUT", "/testbucket/m", {{"X-Nimbra-Multi-Stage", "sideways"}}, "", 400},
      {"GET", "/testbucket/", {{"X-Nimbra-Folder", "true"}, {"X-List-Limit", "many"}}, "", 400},
      {"GET", "/testbucket/", {{"X-Nimbra-Folder", "true"}, {"X-List-Iter", "!!"}}, "", 400},
  };
  for (auto& k : cases) {
    auto r = c.request(k.method, k.uri, k.headers, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.uri;
    EXPECT_TRUE(isJsonError(r)) << k.method << " " << k.uri << ": " << r.body;
  }
  // A request line httplib itself refuses still gets the JSON body, and the
  // emulator lives on.
  Http h;
  // This request carries no signature, yet 416 is expected and not 401: the range header is
  // refused before authorisation matters.
  auto r = h.send("GET", emu.url() + "/testbucket/?usage", {{"Range", "bytes=zz"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(c.request("GET", "/testbucket/?usage").status, 200);
}

// A Content-Length that is not a plain decimal number leaves the body's end
// unknown: refused at once, stored nowhere, and the connection is closed.
TEST(EmulatorObjects, MalformedContentLength) {
  // Checks are switched off because the raw requests below carry no signature and would otherwise
  // be answered with 401.
  Emulator emu({"--no-auth"});
  // The values cover no digits at all, a sign, and digits followed by a letter. The last one
  // matters because a lenient parser would read "12x" as 12.
  for (const char* len : {"abc", "-1", "12x"}) {
    std::string out = rawExchange(emu.port(), "PUT /testbucket/cl.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                                  std::string(len) + "\r\n\r\nhello");
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << len << ": " << out;
    EXPECT_NE(out.find("\"invalid Content-Length\""), std::string::npos) << len << ": " << out;
    // The marker "<closed>" is eight characters long. The size test keeps size() - 8 from wrapping
    // round on a short reply, which would make substr throw.
    EXPECT_EQ(out.size() >= 8 ? out.substr(out.size() - 8) : out, "<closed>") << len << ": " << out;
  }
  EXPECT_FALSE(testsupport::fileExists(emu.root() + "/testbucket/cl.txt"));
}

// A body that cannot be read to its end (a broken chunk, a form whose parse
// stops early) leaves the connection out of step: one answer, then the
// connection is closed, so that the rest of the body is never taken for a
// request of its own.
TEST(EmulatorObjects, BrokenBodyClosesTheConnection) {
  Emulator emu({"--no-auth"});
  // This is a complete, valid request placed right after each broken one. If the emulator kept
  // reading, it would produce a second answer.
  const std::string next = "GET /testbucket/?usage HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // The second file part is 262144 bytes long, so a lot of body still follows the point where the
  // second file begins.
  std::string filler(256 << 10, 'f');
  std::string form = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nA\r\n"
                     "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n\r\n" +
                     filler + "\r\n--B--\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  // "zz" is not a hexadecimal chunk size. The form declares its true length, so there the fault is
  // the second file and not the framing.
  std::vector<Case> cases = {
      {"broken chunk", "PUT /testbucket/ch.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "zz\r\nabc\r\n0\r\n\r\n"},
      {"form with two files", "POST /testbucket HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                              "boundary=B\r\nContent-Length: " +
                                  std::to_string(form.size()) + "\r\n\r\n" + form},
  };
  for (auto& k : cases) {
    std::string out = rawExchange(emu.port(), k.request + next);
    EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << k.name << ": " << out.substr(0, 300);
    size_t answers = 0;
    // Each status line counts as one answer, and searching on from p + 1 steps past the previous
    // hit. A count of 2 would mean that the trailing request was answered too.
    for (size_t p = out.find("HTTP/1.1 "); p != std::string::npos; p = out.find("HTTP/1.1 ", p + 1)) ++answers;
    EXPECT_EQ(answers, 1u) << k.name << ": " << out.substr(0, 600);
    EXPECT_EQ(out.size() >= 8 ? out.substr(out.size() - 8) : out, "<closed>") << k.name;
  }
  EXPECT_FALSE(testsupport::fileExists(emu.root() + "/testbucket/ch.txt"));
}

// Bodies of several MiB take the emulator's fast read path; the bytes must
// arrive intact and the connection must stay usable, also after a refusal.
TEST(EmulatorObjects, LargeBodiesKeepTheConnectionInStep) {
  Emulator emu;
  Client c(emu);
  // The size is 9437307 bytes. The odd 123 keeps it from being a whole number of MiB, so reading
  // in large blocks has to handle a short remainder.
  std::string big(9 * 1048576 + 123, '\0');
  unsigned v = 1;
  // A simple generator with a fixed seed fills the buffer, so each run sends the same bytes.
  // Unsigned overflow wraps by definition, and the top byte is used because the low bits of such a
  // generator repeat quickly.
  for (auto& ch : big) {
    v = v * 1664525u + 1013904223u;
    ch = char(v >> 24);
  }
  auto r = c.request("PUT", "/testbucket/big.bin", {{"Content-MD5", md5(big)}}, big);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(c.request("HEAD", "/testbucket/big.bin").header("content-md5"), md5(big));
  // The mismatch can be known only once the whole body has been hashed, so this refusal comes
  // after a complete read.
  r = c.request("PUT", "/testbucket/big2.bin", {{"Content-MD5", md5("no")}}, big);
  EXPECT_EQ(r.status, 400);
  r = c.request("PUT", "/_www/nowhere", {}, big);  // refused without reading by the handler
  EXPECT_EQ(r.status, 405);
  r = c.request("GET", "/testbucket/big.bin");
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 9 MiB strings.
  EXPECT_TRUE(r.body == big);
  // The usage equals one copy of the body, so neither refused upload was counted.
  EXPECT_EQ(c.request("GET", "/testbucket/?usage").body, std::to_string(big.size()));
  // Collecting the connection numbers in a set leaves one entry only if all the requests shared
  // one connection. A reconnect after either refusal would add a second number.
  std::set<uint64_t> conns;
  for (auto& e : emu.log()) conns.insert(e["conn"].get<uint64_t>());
  EXPECT_EQ(conns.size(), 1u);
}
