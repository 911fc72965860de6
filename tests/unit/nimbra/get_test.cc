/*
 * Checks object downloads against an emulator, and in one case against a raw socket server. A test
 * stores an object, fills a config with a path and a destination, makes the call, then compares
 * the returned info with the bytes that arrived. Tests that look at the wire call mark() after the
 * setup and read sent() after the call, so the log covers just the request under test. Get copies
 * the body into a writer or local file, while GetRequest hands back the open response for the
 * caller to read and close.
 */
#include <sys/stat.h>

#include "common/io.h"
#include "nimbra/errors.h"
#include "raw_server.h"
#include "transfer_fixture.h"

using namespace transfertest;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Refuses its first write, so the request itself succeeds and the failure arises in the copy step
// alone.
class FailingWriter : public common::Writer {
 public:
  common::Error write(const char*, size_t) override { return common::newError("disk full"); }
};

class GetTest : public EmulatorTest {};

TEST_F(GetTest, RangeWritesExactlyTheRangeAndReportsItsSize) {
  const std::string content = pattern(1000);
  emu_->putObject("testbucket", "/dir/obj.bin", content);
  common::BytesWriter w;
  nimbra::GetObjectConfig c;
  c.Path = "/dir/obj.bin";
  c.headers = nimbra::Headers{{"Range", "bytes=0-9"}};
  c.writer = &w;
  emu_->mark();
  auto r = client_->Get(c);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(w.data(), content.substr(0, 10));
  // The range is inclusive, so 0-9 is ten bytes; Size is the length of the part, not the stored
  // 1000.
  EXPECT_EQ(r.value.Size, 10);
  EXPECT_EQ(r.value.Name, "/dir/obj.bin");
  // The caller's map gains the folder entry; the request carried it.
  EXPECT_EQ(c.headers->at("x-nimbra-folder"), "false");
  auto log = sent();
  // One entry means the returned info came from the GET's own answer, with no separate lookup.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["status"], 206);
  EXPECT_EQ(logHeader(log[0], "x-nimbra-folder"), "false");
  EXPECT_EQ(logHeader(log[0], "Range"), "bytes=0-9");
}

TEST_F(GetTest, WholeObjectInfoFromHeaders) {
  const std::string content = pattern(300000);
  emu_->putObject("testbucket", "/big.txt", content);
  common::BytesWriter w;
  nimbra::GetObjectConfig c;
  c.Path = "/big.txt";
  c.writer = &w;
  auto r = client_->Get(c);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(w.data(), content);
  EXPECT_EQ(r.value.Size, int64_t(content.size()));
  EXPECT_FALSE(r.value.IsDir);
}

// Without Content-Length (a chunked answer) the size is what was written,
// not a header's claim.
TEST(GetChunked, SizeIsTheBytesWritten) {
  rawtest::RawServer srv([](const rawtest::RawRequest&) {
    // The chunks hold 5 and 6 bytes, 11 together, while the file-size header says 99, so the two
    // possible sources of Size can't be confused.
    return rawtest::RawReply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Nimbra-File-Size: 99\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
        false, nullptr};
  });
  nimbra::Nimbra n(configFor("127.0.0.1:" + std::to_string(srv.port()), testsupport::Emulator::defaultUser()));
  common::BytesWriter w;
  nimbra::GetObjectConfig c;
  c.Path = "/chunked.txt";
  c.writer = &w;
  auto r = n.Get(c);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(w.data(), "hello world");
  EXPECT_EQ(r.value.Size, 11);
}

TEST_F(GetTest, NoWriterSendsNothing) {
  emu_->putObject("testbucket", "/a.txt", "abc");
  nimbra::GetObjectConfig c;
  c.Path = "/a.txt";
  emu_->mark();
  auto r = client_->Get(c);
  // The object exists, so this error can come only from checking the config.
  EXPECT_EQ(r.err.text(), "no writer");
  EXPECT_TRUE(sent().empty());
}

TEST_F(GetTest, LocalPathWinsOverWriterAndIsTruncated) {
  TempDir tmp;
  const std::string local = tmp.file("out.bin");
  writeFile(local, std::string(5000, 'x'));  // longer than the object: must be truncated
  emu_->putObject("testbucket", "/a.txt", "hello world");
  common::BytesWriter w;
  nimbra::GetObjectConfig c;
  c.Path = "/a.txt";
  c.LocalPath = local;
  c.writer = &w;
  auto r = client_->Get(c);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(readFile(local), "hello world");
  EXPECT_TRUE(w.data().empty());
  EXPECT_EQ(r.value.Size, 11);
  EXPECT_EQ(c.writer, &w);  // the record never keeps the closed file
}

TEST_F(GetTest, LocalFileCreatedWithModeFromUmask) {
  TempDir tmp;
  const std::string local = tmp.file("new.bin");
  emu_->putObject("testbucket", "/a.txt", "x");
  // The umask belongs to the whole process, so it is put back right after Get, before an assertion
  // can leave the test.
  const mode_t old = ::umask(027);
  nimbra::GetObjectConfig c;
  c.Path = "/a.txt";
  c.LocalPath = local;
  auto r = client_->Get(c);
  ::umask(old);
  ASSERT_FALSE(r.err) << r.err.text();
  struct stat st;
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  // A creation mode of 0666 with 027 masked out gives 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(GetTest, FailureTexts) {
  TempDir tmp;
  emu_->putObject("testbucket", "/a.txt", "abc");
  {
    nimbra::GetObjectConfig c;
    c.Path = "/a.txt";
    // The parent directories don't exist and Get doesn't create them. The empty log below shows
    // the file is opened before anything is sent.
    c.LocalPath = tmp.file("no/such/dir/out");
    emu_->mark();
    auto r = client_->Get(c);
    // rfind with position 0 is a prefix test; the system's own reason text follows and is left
    // open.
    EXPECT_EQ(r.err.text().rfind("create file: open " + c.LocalPath + ": ", 0), 0u) << r.err.text();
    EXPECT_TRUE(sent().empty());
  }
  {
    common::BytesWriter w;
    nimbra::GetObjectConfig c;
    c.Path = "/missing.txt";
    c.writer = &w;
    auto r = client_->Get(c);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text().rfind("get /missing.txt error: status=404, code=", 0), 0u) << r.err.text();
    // The typed error stays reachable beneath the added "get ..." prefix.
    auto* e = r.err.as<nimbra::Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->StatusCode, 404);
    // The body of a refusal must not end up in the caller's destination.
    EXPECT_TRUE(w.data().empty());
  }
  {
    FailingWriter w;
    nimbra::GetObjectConfig c;
    c.Path = "/a.txt";
    c.writer = &w;
    auto r = client_->Get(c);
    EXPECT_EQ(r.err.text(), "io copy: disk full");
  }
}

TEST_F(GetTest, GetRequestReturnsTheOpenResponse) {
  emu_->putObject("testbucket", "/a.txt", "0123456789abcdef");
  {
    emu_->mark();
    auto r = client_->GetRequest({});
    EXPECT_EQ(r.err.text(), "needed set config.Path");
    EXPECT_TRUE(sent().empty());
  }
  nimbra::GetRequestConfig c;
  c.Path = "/a.txt";
  c.headers = nimbra::Headers{{"Range", "bytes=4-7"}};
  emu_->mark();
  auto r = client_->GetRequest(c);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.value->StatusCode, 206);
  auto body = common::readAll(*r.value->body);
  r.value->body->close();
  EXPECT_EQ(body.value, "4567");
  auto log = sent();
  ASSERT_EQ(log.size(), 1u);
  // Unlike Get, this call neither sends the folder header nor adds it to the caller's map, which
  // still holds Range alone.
  EXPECT_FALSE(hasLogHeader(log[0], "x-nimbra-folder"));
  EXPECT_EQ(c.headers->size(), 1u);

  nimbra::GetRequestConfig missing;
  missing.Path = "/nope";
  auto m = client_->GetRequest(missing);
  EXPECT_EQ(m.err.text().rfind("get /nope error: status=404", 0), 0u) << m.err.text();
}

}  // namespace
