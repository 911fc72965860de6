/*
 * Tests of the stored configuration: saving and loading the session list, updating it under a
 * lock, the list's index rules, the auth string and the letter substitution around the base64
 * text. The functions under test work on process-wide state, tesk::config, tesk::session and a
 * file name computed once, so a test sets the environment and calls resetConfigState() before it
 * loads anything. Expected files are built from JSON through b64() and hashEncode(), and written
 * files are taken apart the opposite way with unb64(). Cases that end the process or need another
 * account run in a child process.
 */
#include "tesk/state/config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"
#include "tesk/front/xerrors.h"
#include "tesk/state/session.h"

namespace {

using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

// The buffer holds four characters for each started group of three bytes, plus one for the NUL
// that EVP_EncodeBlock appends. Four bytes give 4 * ((4 + 2) / 3) + 1 = 9. The returned length
// leaves out the NUL, so the resize cuts it off and 8 characters remain.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts three bytes for each group of four characters, padding included, so the
// padding has to be taken off by hand. "QQ==" decodes to 3, less 2 for the two signs, which leaves
// the single byte "A". Text that does not decode gives a marker that no expected document equals,
// so the comparison fails with a readable message.
std::string unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The file's encoding of a JSON document.
std::string encodeDoc(const std::string& json) { return tesk::hashEncode(b64(json)); }

// Builds a session by setting its fields alone, without Init(), so no service is needed. The
// default directory "/" matters to the Insert cases, where a replaced entry shows it in place of
// its old one.
std::shared_ptr<tesk::Session> mk(const std::string& bucket, const std::string& op, const std::string& pw = "pw",
                                  const std::string& cwd = "/") {
  auto s = std::make_shared<tesk::Session>();
  s->Bucket = bucket;
  s->Operator = op;
  s->Password = pw;
  s->CWD = cwd;
  return s;
}

// One "bucket/operator:cwd" text per session in list order, so that a single comparison checks
// content and order together. The password is not part of it and needs a check of its own.
std::vector<std::string> names(const tesk::Config& c) {
  std::vector<std::string> out;
  for (const auto& s : c.Sessions) out.push_back(s->Bucket + "/" + s->Operator + ":" + s->CWD);
  return out;
}

// Gives each test a configuration file in a temporary directory of its own, with no configuration
// loaded at the start. GoogleTest builds a new fixture object for every test, so dir_ is never
// shared between them.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("USERPROFILE", dir_.path().c_str(), 1);
    // The file name is remembered after its first use, so a name computed by an earlier test must
    // be dropped here or this test would work on that test's path.
    tesk::resetConfigState();
  }
  void TearDown() override { tesk::resetConfigState(); }
  std::string path() const { return dir_.file(".tesk.cfg"); }

  testsupport::TempDir dir_;
};

TEST_F(ConfigFile, RoundTripKeepsIndexOrderAndSharesTheCurrentSession) {
  tesk::config = std::make_shared<tesk::Config>();
  // The passwords cover a percent sign, which must come back literally, and the empty text. Index
  // 1 makes bob's entry the current one, neither the first nor the last, so a load that fell back
  // to either end would be noticed.
  tesk::config->Sessions = {mk("b1", "alice", "p1", "/x"), mk("b2", "bob", "p%2", "/y/z"), mk("b3", "carol", "", "/")};
  tesk::config->SessionId = 1;
  tesk::saveConfigToFile();

  // Forgets everything held in memory, so what is checked below can come from the file alone.
  tesk::resetConfigState();
  setenv("USERPROFILE", dir_.path().c_str(), 1);
  ASSERT_FALSE(tesk::readConfigFromFile(true));
  ASSERT_TRUE(tesk::config);
  EXPECT_EQ(tesk::config->SessionId, 1);
  EXPECT_EQ(names(*tesk::config), (std::vector<std::string>{"b1/alice:/x", "b2/bob:/y/z", "b3/carol:/"}));
  EXPECT_EQ(tesk::config->Sessions[1]->Password, "p%2");
  // The current session is the list's own entry, so a change of its
  // directory is saved with the list.
  EXPECT_EQ(tesk::session.get(), tesk::config->Sessions[1].get());
}

TEST_F(ConfigFile, ContentIsTheEncodedCompactDocumentOwnerOnly) {
  tesk::config = std::make_shared<tesk::Config>();
  tesk::config->Insert(mk("bkt", "op", "secret", "/d"));
  tesk::saveConfigToFile();

  std::string content = readFile(path());
  EXPECT_EQ(content.find('\n'), std::string::npos);
  // hashEncode() is its own inverse, so applying it to the file's content gives plain base64
  // again. The comparison is with exact text, which also fixes the order of the members and the
  // absence of blanks.
  EXPECT_EQ(unb64(tesk::hashEncode(content)),
            R"({"user_idx":0,"users":[{"bucket":"bkt","username":"op","password":"secret","cwd":"/d"}]})");
  // Not stored in clear.
  EXPECT_EQ(content.find(b64("secret").substr(0, 6)), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Owner read and write only, since the file holds passwords. The mask drops the file type bits
  // of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No temporary files are left beside it (the lock file stays, empty).
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename() != ".tesk.cfg.lock") ++entries;
  }
  // The one entry is the configuration file itself.
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFile, MissingFile) {
  // Without the need for a login a missing file is no error and simply loads nothing. With it, the
  // caller gets the error of the failed open, and neither call creates the file.
  EXPECT_FALSE(tesk::readConfigFromFile(false));
  EXPECT_FALSE(tesk::config);
  EXPECT_FALSE(tesk::session);

  auto err = tesk::readConfigFromFile(true);
  EXPECT_EQ(err.text(), "open " + path() + ": No such file or directory");
  EXPECT_FALSE(fileExists(path()));
}

// "QQ=A" goes through hashEncode() so that the reader, undoing the substitution, sees exactly that
// text and reports the misplaced "=" at offset 2. The JSON cases use encodeDoc(), so their base64
// is good and the failure comes from the document.
TEST_F(ConfigFile, CorruptFilesAreDeletedWithTheDecodersError) {
  struct Case {
    std::string name;
    std::string content;
    std::string wantPrefix;
  } cases[] = {
      {"empty file", "", "cannot decode configuration file: empty document"},
      {"not base64", "!!!!", "illegal base64 data at input byte 0"},
      {"bad padding", tesk::hashEncode("QQ=A"), "illegal base64 data at input byte 2"},
      {"not json", encodeDoc("not json"), "cannot decode configuration file: not valid JSON"},
      {"truncated json", encodeDoc(R"({"user_idx":0,"users":[)"), "cannot decode configuration file: not valid JSON"},
      {"wrong member type", encodeDoc(R"({"user_idx":"0"})"),
       "cannot decode configuration file: \"user_idx\": expected an integer, found a text"},
      {"fractional index", encodeDoc(R"({"user_idx":0.5})"),
       "cannot decode configuration file: \"user_idx\": expected an integer, found a fractional number"},
      {"not an object", encodeDoc(R"([1,2])"), "cannot decode configuration file: expected an object, found an array"},
  };
  for (const auto& c : cases) {
    // The need for a login makes no difference to a corrupt file: both ways return the error and
    // delete it. The file is therefore written anew in each pass.
    for (bool needLogin : {false, true}) {
      tesk::resetConfigState();
      writeFile(path(), c.content);
      auto err = tesk::readConfigFromFile(needLogin);
      ASSERT_TRUE(err) << c.name;
      // rfind() with position 0 can only match at the very start, so this tests for a prefix and
      // leaves the rest of the message open.
      EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << err.text();
      EXPECT_FALSE(fileExists(path())) << c.name;
      EXPECT_FALSE(tesk::session) << c.name;
    }
  }
}

// Only content that was read and found bad may cost the user the file. A failure to open or read
// it says nothing about the content, so the file has to stay.
TEST_F(ConfigFile, AFileThatCannotBeOpenedOrReadIsKept) {
  // A link that loops cannot be opened, by any account.
  ASSERT_EQ(::symlink(".tesk.cfg", path().c_str()), 0);
  for (bool needLogin : {false, true}) {
    tesk::resetConfigState();
    auto err = tesk::readConfigFromFile(needLogin);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(path()), std::string::npos) << err.text();
    struct stat st {};
    // lstat() looks at the link itself. stat() would follow the loop and fail even though the link
    // is still there.
    EXPECT_EQ(::lstat(path().c_str(), &st), 0) << "the file was removed";
  }
  ASSERT_EQ(::unlink(path().c_str()), 0);

  // A good file read under another account that may not read it.
  tesk::config = std::make_shared<tesk::Config>();
  tesk::config->Insert(mk("bkt", "op"));
  tesk::saveConfigToFile();
  const std::string before = readFile(path());
  // The change of account or mode is made in a child, so the test process keeps its own rights.
  // The child reports by exit status: 0 for the expected error, 3 when it could not change
  // account, 4 for any other outcome.
  pid_t child = ::fork();
  if (child == 0) {
    // Permission bits do not stop root, so a root run first becomes an unprivileged user, to whom
    // the 0600 file is closed.
    if (::getuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) _exit(3);
    // Under an ordinary account the child owns the file and must take away its own access. After
    // the switch from root this call fails, as the file belongs to someone else, and the failure
    // does not matter.
    if (::getuid() != 0) ::chmod(path().c_str(), 0);
    tesk::resetConfigState();
    auto err = tesk::readConfigFromFile(true);
    // _exit() skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be run or written twice.
    _exit(err && err.text().find("Permission denied") != std::string::npos ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(path().c_str(), 0600);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no permission error";
  ASSERT_TRUE(fileExists(path())) << "the file was removed";
  // The mode was put back to 0600 before this, as the parent could not read the file either after
  // the child's chmod.
  EXPECT_EQ(readFile(path()), before);
}

// People keep such files in a directory of their own and link to them. A save that renames a new
// file over the path would replace the link, so it has to work on the link's target.
TEST_F(ConfigFile, SavingThroughASymbolicLinkKeepsTheLink) {
  std::filesystem::create_directories(dir_.file("dotfiles"));
  const std::string target = dir_.file("dotfiles/tesk.cfg");
  writeFile(target, "old");
  // The link text is relative and is resolved from the directory that holds the link, not from the
  // working directory of the process.
  ASSERT_EQ(::symlink("dotfiles/tesk.cfg", path().c_str()), 0);
  tesk::config = std::make_shared<tesk::Config>();
  tesk::config->Insert(mk("bkt", "op", "pw", "/d"));
  tesk::saveConfigToFile();

  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(unb64(tesk::hashEncode(readFile(target))),
            R"({"user_idx":0,"users":[{"bucket":"bkt","username":"op","password":"pw","cwd":"/d"}]})");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing left behind, beside the link or beside the target.
  size_t entries = 0;
  for (const auto& dir : {dir_.path(), dir_.file("dotfiles")}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename() != ".tesk.cfg.lock") ++entries;
    }
  }
  EXPECT_EQ(entries, 3u);  // the link, the directory, the target

  // A link to a file that does not exist yet creates it.
  ASSERT_EQ(::unlink(target.c_str()), 0);
  // The configuration is still loaded, so the same list is saved again, this time through a link
  // whose target is gone.
  tesk::saveConfigToFile();
  EXPECT_TRUE(fileExists(target));
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Covers the empty text, a relative name, a trailing slash, an absent member and a path that is
// already good. For example "a/b/" is read as "/a/b" and "" as "/".
TEST_F(ConfigFile, AWorkingDirectoryThatIsNotAbsoluteIsReadAsRooted) {
  writeFile(path(), encodeDoc(R"({"user_idx":0,"users":[{"bucket":"b0","cwd":""},{"bucket":"b1","cwd":"a"},)"
                              R"({"bucket":"b2","cwd":"a/b/"},{"bucket":"b3"},{"bucket":"b4","cwd":"/x"}]})"));
  ASSERT_FALSE(tesk::readConfigFromFile(true));
  std::vector<std::string> cwds;
  for (const auto& s : tesk::config->Sessions) cwds.push_back(s->CWD);
  EXPECT_EQ(cwds, (std::vector<std::string>{"/", "/a", "/a/b", "/", "/x"}));
}

TEST_F(ConfigFile, LineBreaksInTheTextAreSkipped) {
  std::string doc = encodeDoc(R"({"user_idx":0,"users":[{"bucket":"b","username":"u","password":"p","cwd":"/c"}]})");
  // Ten characters are two and a half groups of four, so the first break falls inside a base64
  // group. A reader that decoded line by line would fail here.
  writeFile(path(), doc.substr(0, 10) + "\r\n" + doc.substr(10) + "\n");
  ASSERT_FALSE(tesk::readConfigFromFile(true));
  EXPECT_EQ(tesk::session->CWD, "/c");
}

// The stored index is kept as it stands, even when it names no entry. With two users the valid
// indexes are 0 and 1, so 2 stays in SessionId but leaves no current session. Without "user_idx"
// the index is -1, which is how a missing member is told from a stored 0.
TEST_F(ConfigFile, CurrentIndex) {
  const std::string users =
      R"([{"bucket":"b0","username":"u","password":"p","cwd":"/"},{"bucket":"b1","username":"u","password":"p","cwd":"/"}])";
  struct Case {
    std::string doc;
    int wantId;
    std::string wantCurrent;  // "" for none
  } cases[] = {
      {R"({"users":)" + users + "}", -1, ""},  // no "user_idx"
      {R"({"user_idx":1,"users":)" + users + "}", 1, "b1"},
      {R"({"user_idx":0,"users":)" + users + "}", 0, "b0"},
      {R"({"user_idx":2,"users":)" + users + "}", 2, ""},
      {R"({"user_idx":7,"users":)" + users + "}", 7, ""},
      {R"({"user_idx":-1,"users":)" + users + "}", -1, ""},
      {R"({"user_idx":-2,"users":)" + users + "}", -2, ""},
      {R"({"user_idx":0,"users":null})", 0, ""},
      {R"({"user_idx":0,"users":[]})", 0, ""},
      {R"({"user_idx":0,"other":true,"users":)" + users + "}", 0, "b0"},  // unknown members ignored
      {R"({})", -1, ""},
  };
  for (const auto& c : cases) {
    for (bool needLogin : {false, true}) {
      tesk::resetConfigState();
      writeFile(path(), encodeDoc(c.doc));
      auto err = tesk::readConfigFromFile(needLogin);
      // The configuration is loaded even when ErrLoginFirst is returned, so a caller can still
      // work on the list.
      ASSERT_TRUE(tesk::config) << c.doc;
      EXPECT_EQ(tesk::config->SessionId, c.wantId) << c.doc;
      if (c.wantCurrent.empty()) {
        EXPECT_FALSE(tesk::session) << c.doc;
        if (needLogin) {
          EXPECT_TRUE(err.is(tesk::xerrors::ErrLoginFirst)) << c.doc << ": " << err.text();
          EXPECT_EQ(err.text(), "log in to Nimbra first");
        } else {
          EXPECT_FALSE(err) << c.doc;
        }
        EXPECT_TRUE(fileExists(path())) << c.doc;  // kept
      } else {
        EXPECT_FALSE(err) << c.doc;
        ASSERT_TRUE(tesk::session) << c.doc;
        EXPECT_EQ(tesk::session->Bucket, c.wantCurrent);
      }
    }
  }
}

TEST_F(ConfigFile, MissingSessionMembersKeepTheirDefaults) {
  writeFile(path(), encodeDoc(R"({"user_idx":0,"users":[{"bucket":"b","username":"u"}]})"));
  ASSERT_FALSE(tesk::readConfigFromFile(true));
  EXPECT_EQ(tesk::session->Password, "");
  EXPECT_EQ(tesk::session->CWD, "/");
}

// PopCurrent() on the only entry leaves an empty list with index 0. That index names no entry, so
// the load asks for a login although it has read the file.
TEST_F(ConfigFile, EmptyListSavesAndLoadsWithoutCurrentSession) {
  tesk::config = std::make_shared<tesk::Config>();
  tesk::config->Insert(mk("b", "u"));
  tesk::config->PopCurrent();
  tesk::saveConfigToFile();
  tesk::resetConfigState();
  setenv("USERPROFILE", dir_.path().c_str(), 1);
  EXPECT_TRUE(tesk::readConfigFromFile(true).is(tesk::xerrors::ErrLoginFirst));
  EXPECT_TRUE(tesk::config->Sessions.empty());
  EXPECT_EQ(tesk::config->SessionId, 0);
}

// SetUp() leaves tesk::config null. Saving then must not touch a file that was never read,
// whatever it holds.
TEST_F(ConfigFile, NothingLoadedWritesNothing) {
  writeFile(path(), "old");
  tesk::saveConfigToFile();
  EXPECT_EQ(readFile(path()), "old");
}

// A save that fails half-way (here: the file size limit stops the write of
// the new text) must leave the previous file as it was.
TEST_F(ConfigFile, InterruptedSaveLeavesTheOldFileIntact) {
  tesk::config = std::make_shared<tesk::Config>();
  tesk::config->Insert(mk("b", "u", "p", "/kept"));
  tesk::saveConfigToFile();
  const std::string before = readFile(path());

  // The statement runs in a child process, so the size limit and the ignored signal do not reach
  // the rest of the tests. SIGXFSZ must be ignored, or its default action would kill the child
  // before write() could return an error. The password of 4096 characters takes the new text far
  // past the limit of 64 bytes.
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = 64;
        setrlimit(RLIMIT_FSIZE, &lim);
        tesk::config->Insert(mk("b2", "u2", std::string(4096, 'x'), "/"));
        tesk::saveConfigToFile();
        std::exit(0);  // not reached: the save must fail
      },
      ::testing::ExitedWithCode(255), "save config: ");

  EXPECT_EQ(readFile(path()), before);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    if (e.path().filename() != ".tesk.cfg.lock") ++entries;
  }
  EXPECT_EQ(entries, 1);  // the temporary file is gone
  tesk::resetConfigState();
  setenv("USERPROFILE", dir_.path().c_str(), 1);
  // The old file is not only unchanged but still loads, with the directory saved before the
  // failure.
  ASSERT_FALSE(tesk::readConfigFromFile(true));
  EXPECT_EQ(tesk::session->CWD, "/kept");
}

// Updates of forked processes at the same time: each reads the file afresh
// under the lock, so none loses another's session.
TEST_F(ConfigFile, UpdatesAtTheSameTimeKeepEveryChange) {
  constexpr int kWriters = 8;
  for (int round = 0; round < 10; ++round) {
    ::unlink(path().c_str());
    // Every writer is started before any is waited for, so that their updates overlap. Each round
    // begins without a file, so the first writer to get the lock also creates it.
    std::vector<pid_t> kids;
    for (int w = 0; w < kWriters; ++w) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // Returning true asks for the changed list to be written back. The insert is made on the
        // list handed in, which already holds the sessions of the writers that came before.
        tesk::updateConfigFile([&](tesk::Config& stored) {
          stored.Insert(mk("b" + std::to_string(w), "u"));
          return true;
        });
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // From the second round on, the list of the round before is still loaded here and must go
    // before the new file is read.
    tesk::resetConfigState();
    setenv("USERPROFILE", dir_.path().c_str(), 1);
    ASSERT_FALSE(tesk::readConfigFromFile(true));
    auto got = names(*tesk::config);
    // The order in the file is the order in which the writers got the lock, which differs from run
    // to run. Sorting gives b0 to b7, the order in which the wanted list is built.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int w = 0; w < kWriters; ++w) want.push_back("b" + std::to_string(w) + "/u:/");
    EXPECT_EQ(got, want) << "round " << round;
  }
}

// The callback gets the list as stored and decides by its return value whether it is written back.
// With no file it gets an empty list with index -1.
TEST_F(ConfigFile, AnUpdateReadsTheStoredFileAndMayWriteNothing) {
  // Nothing stored and nothing to change: no file appears.
  tesk::updateConfigFile([](tesk::Config& stored) {
    EXPECT_EQ(stored.SessionId, -1);
    EXPECT_TRUE(stored.Sessions.empty());
    return false;
  });
  EXPECT_FALSE(fileExists(path()));

  // What the loaded configuration says plays no part: the file does.
  writeFile(path(), encodeDoc(R"({"user_idx":1,"users":[{"bucket":"a","username":"u"},{"bucket":"b","username":"u"}]})"));
  // An empty configuration is loaded on purpose: had the update started from it, both stored
  // sessions would be lost.
  tesk::config = std::make_shared<tesk::Config>();
  tesk::updateConfigFile([](tesk::Config& stored) {
    EXPECT_EQ(stored.SessionId, 1);
    stored.Sessions[0]->CWD = "/moved";
    return true;
  });
  EXPECT_EQ(unb64(tesk::hashEncode(readFile(path()))),
            R"({"user_idx":1,"users":[{"bucket":"a","username":"u","password":"","cwd":"/moved"},)"
            R"({"bucket":"b","username":"u","password":"","cwd":"/"}]})");
  // After the update the loaded configuration matches what was written, so the process does not go
  // on with its old list.
  EXPECT_EQ(names(*tesk::config), (std::vector<std::string>{"a/u:/moved", "b/u:/"}));

  // A file that cannot be read is not written over.
  writeFile(path(), "not the encoding");
  // A plain read deletes text that it cannot decode, but an update ends the process with 255 and
  // keeps the file, even though the callback asks for a write.
  EXPECT_EXIT(tesk::updateConfigFile([](tesk::Config&) { return true; }), ::testing::ExitedWithCode(255),
              "save config: ");
  EXPECT_EQ(readFile(path()), "not the encoding");
}

TEST(ConfigIndexOf, TheCurrentEntryFirstThenTheFirstMatch) {
  tesk::Config c;
  // The entries are pushed directly because Insert() would merge the two equal ones. They are 0
  // a/u, 1 b/u, 2 a/u and 3 a/v, so a/u is found at 2 when that is the current entry and at 0
  // otherwise.
  for (auto [b, u] : {std::pair{"a", "u"}, {"b", "u"}, {"a", "u"}, {"a", "v"}}) c.Sessions.push_back(mk(b, u));
  struct Case {
    int current;
    std::string bucket, op;
    int want;
  } cases[] = {
      {2, "a", "u", 2},   // the current one has them
      {1, "a", "u", 0},   // else the first
      {-1, "a", "u", 0},
      {0, "a", "v", 3},
      {0, "b", "v", -1},  // the operator counts
      {9, "c", "u", -1},
  };
  for (const auto& k : cases) {
    c.SessionId = k.current;
    // An index outside the list, -1 or 9 here, only means that no entry is preferred. The search
    // still runs and gives -1 when nothing matches.
    EXPECT_EQ(c.IndexOf(*mk(k.bucket, k.op)), k.want) << k.current << " " << k.bucket << "/" << k.op;
  }
}

// Insert() also makes the entry current, whether it was replaced or appended, so SessionId is
// checked after each call.
TEST(ConfigInsert, ReplacesSameBucketAndOperatorOrAppends) {
  tesk::Config c;
  c.Insert(mk("b", "u0", "p", "/a"));
  EXPECT_EQ(c.SessionId, 0);
  c.Insert(mk("b", "u1", "p", "/b"));
  c.Insert(mk("b", "u2", "p", "/c"));
  EXPECT_EQ(c.SessionId, 2);

  struct Case {
    std::string bucket, op;
    int wantId;
    std::vector<std::string> want;
  } cases[] = {
      // same bucket and operator as entry 2: replaced in place, back at "/"
      {"b", "u2", 2, {"b/u0:/a", "b/u1:/b", "b/u2:/"}},
      // same bucket and operator as entry 0
      {"b", "u0", 0, {"b/u0:/", "b/u1:/b", "b/u2:/"}},
      // same bucket, another operator: appended
      {"b", "u3", 3, {"b/u0:/", "b/u1:/b", "b/u2:/", "b/u3:/"}},
      // the comparison is case-sensitive
      {"B", "u1", 4, {"b/u0:/", "b/u1:/b", "b/u2:/", "b/u3:/", "B/u1:/"}},
  };
  // All cases work on the same list, so each wanted list builds on the row before it. Their order
  // matters, and a new row must carry the earlier changes.
  for (const auto& k : cases) {
    c.Insert(mk(k.bucket, k.op));
    EXPECT_EQ(c.SessionId, k.wantId) << k.bucket << "/" << k.op;
    EXPECT_EQ(names(c), k.want) << k.bucket << "/" << k.op;
  }
}

TEST(ConfigPopCurrent, RemovesTheCurrentEntry) {
  struct Case {
    int entries;
    int id;
    std::vector<std::string> want;
  } cases[] = {
      {3, 1, {"b0/u:/", "b2/u:/"}},
      {3, 0, {"b1/u:/", "b2/u:/"}},
      {3, 2, {"b0/u:/", "b1/u:/"}},
      {3, -1, {"b1/u:/", "b2/u:/"}},  // -1 counts as 0
      {3, 5, {"b0/u:/", "b1/u:/", "b2/u:/"}},  // no entry there: nothing removed
      {1, 0, {}},
      {0, 0, {}},
  };
  for (const auto& k : cases) {
    tesk::Config c;
    // Entries are added without Insert(), which would move the index, so that SessionId can be set
    // freely, even outside the list.
    for (int i = 0; i < k.entries; ++i) c.Sessions.push_back(mk("b" + std::to_string(i), "u"));
    c.SessionId = k.id;
    c.PopCurrent();
    EXPECT_EQ(names(c), k.want) << k.entries << " entries, id " << k.id;
    // The index goes back to 0 in every case, also when nothing was removed or the list is now
    // empty.
    EXPECT_EQ(c.SessionId, 0);
  }
}

TEST(AuthString, RoundTrip) {
  tesk::resetConfigState();
  const std::string text = tesk::encodeAuthStr("my-bucket", "operator", "pa ss/wörd\"");
  // One shell word: no blanks or quotes.
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // The text is a JSON array of bucket, operator and password in that order, encoded like the
  // file. The quote is escaped and the non-ASCII letter is kept as it is.
  EXPECT_EQ(unb64(tesk::hashEncode(text)), R"(["my-bucket","operator","pa ss/wörd\""])");
  ASSERT_FALSE(tesk::authStrToConfig(text));
  ASSERT_TRUE(tesk::session);
  EXPECT_EQ(tesk::session->Bucket, "my-bucket");
  EXPECT_EQ(tesk::session->Operator, "operator");
  EXPECT_EQ(tesk::session->Password, "pa ss/wörd\"");
  EXPECT_EQ(tesk::session->CWD, "/");
  EXPECT_FALSE(tesk::config);  // the file is neither read nor created
  tesk::resetConfigState();
}

// A well-formed array that does not have exactly three texts is "invalid", and so is null. Other
// documents fail in the decoder, and text outside the alphabet fails before that: the "*" of
// "not*base64" stands at offset 3.
TEST(AuthString, Malformed) {
  struct Case {
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {encodeDoc(R"(["b","u"])"), "invalid auth string"},
      {encodeDoc(R"(["b","u","p","x"])"), "invalid auth string"},
      {encodeDoc(R"([])"), "invalid auth string"},
      {encodeDoc(R"(null)"), "invalid auth string"},
      {encodeDoc(R"(["b","u",3])"), "cannot decode auth string: expected a text, found an integer"},
      {encodeDoc(R"({"b":"u"})"), "cannot decode auth string: expected an array, found an object"},
      {encodeDoc("[\"b\""), "cannot decode auth string: not valid JSON"},
      {"not*base64", "illegal base64 data at input byte 3"},
      {"", "cannot decode auth string: empty document"},
  };
  for (const auto& c : cases) {
    tesk::resetConfigState();
    auto err = tesk::authStrToConfig(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << c.text << ": " << err.text();
    EXPECT_FALSE(tesk::session);
  }
}

// One function can serve both for writing and for reading only because applying it twice gives the
// text back.
TEST(HashEncode, SelfInverseSubstitutionOverLettersAndDigits) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string enc = tesk::hashEncode(alphabet);
  EXPECT_NE(enc, alphabet);
  EXPECT_EQ(tesk::hashEncode(enc), alphabet);
  // A substitution: every letter and digit maps to a distinct letter or digit.
  std::string sorted = enc;
  std::sort(sorted.begin(), sorted.end());
  std::string sortedAlphabet = alphabet;
  std::sort(sortedAlphabet.begin(), sortedAlphabet.end());
  // Equal texts after sorting mean that enc is a rearrangement of the alphabet, so no two
  // characters share an image.
  EXPECT_EQ(sorted, sortedAlphabet);
  // The other base64 characters and line breaks pass through, so padding is still found at its
  // place in the encoded text.
  EXPECT_EQ(tesk::hashEncode("+/=-_ .\n"), "+/=-_ .\n");
}

TEST(GetConfigName, ProfileDirectoryThenHomeThenWorkingDirectory) {
  struct Case {
    const char* profile;  // nullptr: unset
    const char* home;
    std::string want;
  } cases[] = {
      {"/p/dir", "/home/x", "/p/dir/.tesk.cfg"},
      {"/p/dir/", "/home/x", "/p/dir/.tesk.cfg"},
      {"", "/home/x", "/home/x/.tesk.cfg"},
      {nullptr, "/home/x", "/home/x/.tesk.cfg"},
      {nullptr, "", ".tesk.cfg"},
      {"", nullptr, ".tesk.cfg"},
  };
  const char* oldHome = std::getenv("HOME");
  // Copied at once, because the setenv() calls below may invalidate the pointer that getenv()
  // returned.
  std::string savedHome = oldHome ? oldHome : "";
  for (const auto& c : cases) {
    // Without this the name computed for the case before would be returned again.
    tesk::resetConfigState();
    c.profile ? setenv("USERPROFILE", c.profile, 1) : unsetenv("USERPROFILE");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(tesk::getConfigName(), c.want);
    // Computed once: later changes of the environment do not move it.
    setenv("USERPROFILE", "/elsewhere", 1);
    EXPECT_EQ(tesk::getConfigName(), c.want);
  }
  // If HOME was unset at the start nothing needs to be done, as the last case leaves it unset.
  if (oldHome) setenv("HOME", savedHome.c_str(), 1);
  unsetenv("USERPROFILE");
  tesk::resetConfigState();
}

}  // namespace
