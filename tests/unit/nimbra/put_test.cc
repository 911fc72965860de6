/*
 * Uploads through Put and checks what reached the emulator, by its request log and by the file it
 * stored. A typical test fills a PutObjectConfig, calls mark, puts, and reads sent() for the
 * requests made since. The cases cover which source of the body wins, when a length or digest is
 * announced, when a put must fail before anything is sent, and how a refusal differs from a broken
 * connection.
 */
#include "common/io.h"
#include "nimbra/errors.h"
#include "nimbra/part_reader.h"
#include "transfer_fixture.h"

using namespace transfertest;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Counts reads so a test can tell whether a body was touched.
class CountingReader : public common::Reader {
 public:
  explicit CountingReader(std::string data) : inner_(std::move(data)) {}
  // Counts each call, also one that finds the data at its end, so zero means the body was never
  // asked for.
  common::Error read(char* buf, size_t cap, size_t* n) override {
    ++reads;
    return inner_.read(buf, cap, n);
  }
  int reads = 0;

 private:
  common::BytesReader inner_;
};

class PutTest : public EmulatorTest {
 protected:
  // The path has to start with a slash, as it is appended straight to the bucket's folder.
  std::string stored(const std::string& path) { return readFile(emu_->root() + "/testbucket" + path); }
};

TEST_F(PutTest, EmptyFileSendsZeroLengthAndNoBody) {
  TempDir tmp;
  writeFile(tmp.file("empty"), "");
  nimbra::PutObjectConfig c;
  c.Path = "/empty.txt";
  c.LocalPath = tmp.file("empty");
  emu_->mark();
  ASSERT_FALSE(client_->Put(c)) << "put failed";
  auto log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(logHeader(log[0], "Content-Length"), "0");
  EXPECT_FALSE(hasLogHeader(log[0], "Transfer-Encoding"));
  EXPECT_EQ(log[0]["req_bytes"], 0);
  // Checked apart from the content, so that a missing file cannot pass for an empty one.
  EXPECT_TRUE(testsupport::fileExists(emu_->root() + "/testbucket/empty.txt"));
  EXPECT_EQ(stored("/empty.txt"), "");
  EXPECT_EQ(c.Reader, nullptr);  // the closed file does not stay in the record
}

TEST_F(PutTest, MissingLocalFileSendsNothing) {
  TempDir tmp;
  nimbra::PutObjectConfig c;
  c.Path = "/x.txt";
  c.LocalPath = tmp.file("absent");
  emu_->mark();
  common::Error err = client_->Put(c);
  EXPECT_EQ(err.text(), "open file: open " + c.LocalPath + ": No such file or directory");
  // The text gained a prefix, yet the cause must still be recognisable underneath it.
  EXPECT_TRUE(common::isNotExist(err));
  EXPECT_TRUE(sent().empty());
}

TEST_F(PutTest, LocalPathWinsOverReader) {
  TempDir tmp;
  const std::string content = pattern(70000);
  writeFile(tmp.file("f"), content);
  CountingReader other("not this");
  nimbra::PutObjectConfig c;
  c.Path = "/dir/f.bin";
  c.LocalPath = tmp.file("f");
  c.Reader = &other;
  ASSERT_FALSE(client_->Put(c));
  EXPECT_EQ(stored("/dir/f.bin"), content);
  EXPECT_EQ(other.reads, 0);
  EXPECT_EQ(c.Reader, &other);
}

TEST_F(PutTest, ContentMD5ByKindOfBody) {
  TempDir tmp;
  const std::string content = pattern(200000, 3);
  writeFile(tmp.file("f"), content);
  auto file = common::File::openRead(tmp.file("f"));
  ASSERT_FALSE(file.err);
  // Covers bytes 1000 to 5999 of the file, the same range as substr(1000, 5000). It reads through
  // file, which must stay open until the cases are done.
  auto part = nimbra::newFragmentFile(file.value.get(), 1000, 5000);
  ASSERT_FALSE(part.err);
  common::BytesReader bytes(content);
  CountingReader plain(content);

  struct Case {
    const char* name;
    std::string localPath;
    common::Reader* reader;
    std::optional<nimbra::Headers> headers;
    std::string wantMD5;  // "" = no header
    std::string wantStored;
  };
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  // UseMD5 is on in each case, so the kind of body decides: a digest is worked out for a local
  // file and for a part, but not for the other readers, which are sent without the header. A
  // reader is used up by its put, so no two cases share one.
  std::vector<Case> cases = {
      {"local file", tmp.file("f"), nullptr, std::nullopt, md5hex(content), content},
      {"part reader", "", part.value.get(), std::nullopt, md5hex(content.substr(1000, 5000)),
       content.substr(1000, 5000)},
      {"in-memory reader", "", &bytes, std::nullopt, "", content},
      {"plain reader, chunked", "", &plain, std::nullopt, "", content},
      // The caller's digest is sent unchanged, even a wrong one.
      {"caller digest", tmp.file("f"), nullptr, nimbra::Headers{{"Content-MD5", wrong}}, wrong, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nimbra::PutObjectConfig c;
    c.Path = std::string("/md5/") + tc.name;
    c.LocalPath = tc.localPath;
    c.Reader = tc.reader;
    c.headers = tc.headers;
    c.UseMD5 = true;
    emu_->mark();
    common::Error err = client_->Put(c);
    auto log = sent();
    ASSERT_EQ(log.size(), 1u);
    if (tc.wantMD5.empty()) {
      EXPECT_FALSE(hasLogHeader(log[0], "Content-MD5"));
    } else {
      EXPECT_EQ(logHeader(log[0], "Content-MD5"), tc.wantMD5);
    }
    // The caller digest case leaves wantStored empty: whether its put succeeds is not checked,
    // just the header.
    if (!tc.wantStored.empty()) {
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(stored(c.Path), tc.wantStored);
      EXPECT_EQ(log[0]["req_bytes"], int64_t(tc.wantStored.size()));
    }
  }
}

TEST_F(PutTest, RefusalNamesTheOperation) {
  auto cfg = cfg_;
  cfg.Password = "wrong";
  auto bad = nimbra::NewNimbra(cfg);
  common::BytesReader body("data");
  nimbra::PutObjectConfig c;
  c.Path = "/a/b.txt";
  c.Reader = &body;
  common::Error err = bad->Put(c);
  auto* e = err.as<nimbra::Error>();
  ASSERT_NE(e, nullptr) << err.text();
  EXPECT_EQ(e->StatusCode, 401);
  EXPECT_EQ(e->Operation, "put /a/b.txt");
  // The match stops at code= because the emulator's code is not pinned here.
  EXPECT_EQ(err.text().rfind("put /a/b.txt error: status=401, code=", 0), 0u) << err.text();
}

TEST_F(PutTest, TransportFailureReadsPutPathAndCause) {
  auto cfg = configFor("127.0.0.1:1", testsupport::Emulator::defaultUser());
  auto dead = nimbra::NewNimbra(cfg);
  common::BytesReader body("data");
  nimbra::PutObjectConfig c;
  c.Path = "/a.txt";
  c.Reader = &body;
  common::Error err = dead->Put(c);
  ASSERT_TRUE(err);
  // nimbra::Error stands for an answer from the service; with no answer the error is of another
  // kind and reads put, path and cause.
  EXPECT_EQ(err.as<nimbra::Error>(), nullptr);
  EXPECT_EQ(err.text().rfind("put /a.txt: ", 0), 0u) << err.text();
}

TEST_F(PutTest, ResumableUnderTenMiBIsOnePlainPut) {
  TempDir tmp;
  // One byte under the limit, so the resumable flag must have no effect.
  const std::string content = pattern(nimbra::kMinResumePutFileSize - 1, 5);
  writeFile(tmp.file("f"), content);
  nimbra::PutObjectConfig c;
  c.Path = "/small.bin";
  c.LocalPath = tmp.file("f");
  c.UseResumeUpload = true;
  emu_->mark();
  ASSERT_FALSE(client_->Put(c));
  auto log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(hasLogHeader(log[0], "X-Nimbra-Multi-Stage"));
  EXPECT_EQ(logHeader(log[0], "Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(stored("/small.bin"), content);
}

TEST_F(PutTest, ResumableNeedsALocalFile) {
  common::BytesReader body("data");
  nimbra::PutObjectConfig c;
  c.Path = "/r.txt";
  c.Reader = &body;
  c.UseResumeUpload = true;
  emu_->mark();
  // The reader is not tried as a fallback; the call fails before a request goes out.
  EXPECT_EQ(client_->Put(c).text(), "type assertion failed");
  EXPECT_TRUE(sent().empty());
}

}  // namespace
