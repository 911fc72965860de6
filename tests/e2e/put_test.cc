// put and upload against the emulator: where files land, what goes on the
// wire, how failures are reported, and the progress display.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "e2e/fixture.h"
#include "unit/nimbra/raw_server.h"

namespace {

using testsupport::TempDir;

using e2e::kUser;
using e2e::kMiB;

// A sparse file of n bytes: large sizes cost nothing to make.
void makeSized(const std::string& path, int64_t n) {
  // O_TRUNC empties a file left under the same name, so the size comes from the ftruncate below
  // alone. The ASSERT lines leave just this helper on failure; the calling test carries on after
  // them.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file leaves a hole that reads as zero bytes, so tests on such files can
  // check sizes but have no distinctive content to compare.
  ASSERT_EQ(::ftruncate(fd, n), 0);
  ::close(fd);
}

// Scans the entry's headers for the first whose name matches without regard to case. An absent
// header and one with an empty value both give "", and callers take "" to mean that the header was
// not sent.
std::string loggedHeader(const nlohmann::json& entry, const std::string& name) {
  if (!entry.contains("headers")) return "";
  for (auto& [k, v] : entry["headers"].items()) {
    // This has to come before std::equal, which takes no end for its second range: a longer k
    // would read past the end of name, and a shorter one would match a mere prefix.
    if (k.size() != name.size()) continue;
    // The casts to unsigned char matter because std::tolower is undefined for negative values,
    // which a plain char above 0x7f may hold.
    if (std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); })) {
      return v.get<std::string>();
    }
  }
  return "";
}

class Upload : public e2e::Fixture {
 protected:
  // The start called here is the one below, which hides the base class's. A test that needs other
  // emulator options calls it again with its own arguments, as WebSources does.
  void SetUp() override { start({}); }
  // A failing PUT is tried four times; the pauses between are short here.
  void start(std::vector<std::string> emuArgs) {
    Fixture::start({.emulatorArgs = std::move(emuArgs), .faults = true});
    // Puts the mark after start-up, so that logSinceMark() in a test covers what ran from here on.
    // Tests that run several commands and count requests set it again between them.
    emu_->mark();
  }

  // Maps a remote path to the emulator's file on disk, so checks look at what was stored without
  // asking the service. The path must begin with "/", since nothing is put between bucket and
  // path; putObject in these tests takes its name without that slash.
  std::string object(const std::string& path) const { return emu_->root() + "/" + kUser.bucket + path; }
  bool stored(const std::string& path) const { return testsupport::fileExists(object(path)); }
  std::string content(const std::string& path) const { return testsupport::readFile(object(path)); }
  bool isRemoteDir(const std::string& path) const {
    struct stat st{};
    // False covers a missing path as well as a regular file, so a true result proves both that the
    // path exists and that it is a directory.
    return ::stat(object(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  // Logged requests since the last mark, "METHOD /target", the login check left out.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : e2e::requests(emu_->logSinceMark())) {
      if (r.find("?usage") == std::string::npos) out.push_back(r);
    }
    return out;
  }
  // Writes data under name in the test's source directory and returns the full path, ready to be a
  // command argument. Using a name twice in one test addresses the same file.
  std::string local(const std::string& name, const std::string& data) {
    const std::string p = src_.file(name);
    testsupport::writeFile(p, data);
    return p;
  }

  TempDir src_;
};

TEST_F(Upload, SingleFileTargets) {
  const std::string a = local("a.txt", "alpha");
  ASSERT_EQ(tesk({"mkdir", "/d/b"}).status, 0);
  emu_->putObject(kUser.bucket, "d/file", "old");
  // The directory set here carries over to the later tesk runs: "b" below resolves to /d/b, and a
  // put without a target lands in /d. The absolute /top shows that the setting is then ignored.
  ASSERT_EQ(tesk({"cd", "/d"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the object written
  } cases[] = {
      {{"put", a}, "/d/a.txt"},             // default target ./
      {{"put", a, "b"}, "/d/b/a.txt"},      // an existing directory
      {{"put", a, "c"}, "/d/c"},            // absent: the name itself
      {{"put", a, "x/"}, "/d/x/a.txt"},     // absent with a slash: a directory
      {{"put", a, "file"}, "/d/file"},      // an existing file is replaced
      {{"put", a, "/top"}, "/top"},
  };
  // The six cases write six different objects, so none relies on an earlier one. For "file" the
  // content check also proves the replacement, as that object held "old" before.
  for (const auto& c : cases) {
    auto r = tesk(c.args);
    EXPECT_EQ(r.status, 0) << c.want << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");  // standard error is a pipe: no bar
    EXPECT_EQ(content(c.want), "alpha") << c.want;
  }
}

TEST_F(Upload, RefusalsOfPut) {
  const std::string a = local("a.txt", "alpha");
  TempDir dir;
  testsupport::writeFile(dir.file("in"), "x");
  emu_->putObject(kUser.bucket, "f", "old");
  // Status 2 goes with a command line that is wrong in itself, such as three arguments or a -w of
  // 0 or 11, just outside the range of 1 to 10. Status 255 goes with a source, target or URL that
  // is refused.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"put", dir.path(), "/f"}, 255, "", "put: /f: Not a directory\n"},
      {{"put", src_.file("missing"), "/m"}, 255, "",
       "stat " + src_.file("missing") + ": No such file or directory\n"},
      {{"put", a, "/x", "/y"}, 2, "",
       "Incorrect Usage: put takes at most 2 arguments, 3 given: use the upload command for multiple files\n"
       "Run 'tesk help put' for usage.\n"},
      {{"put", "-w", "0", a}, 2, "", "max concurrent threads must between (1 - 10)\n"},
      {{"put", "-w", "11", a}, 2, "", "max concurrent threads must between (1 - 10)\n"},
      {{"upload", "-w", "0", a}, 2, "", "max concurrent threads must between (1 - 10)\n"},
      {{"put", "ftp://127.0.0.1/a.txt", "/"}, 255, "", "Invalid URL ftp://127.0.0.1/a.txt\n"},
      {{"put", "http://127.0.0.1/", "/"}, 255, "", "missing file name in the url, must has remote path name\n"},
      {{"put", "http://127.0.0.1/a/..", "/"}, 255, "", "missing file name in the url, must has remote path name\n"},
  };
  for (const auto& c : cases) {
    auto r = tesk(c.args);
    // The label is args[1], so each case needs at least two arguments; for the worker limits it
    // prints as "-w".
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // The service knows no file "f/": the target reads as an absent
  // directory, and the file inside it is refused.
  auto r = tesk({"put", a, "/f/"});
  EXPECT_EQ(r.status, 255);
  // rfind with position 0 can match only at the start, so this is a prefix test: the error must
  // open with these words, while the text after the status is left free.
  EXPECT_EQ(r.err.rfind("put /f/a.txt error: status=409", 0), 0u) << r.err;
  EXPECT_EQ(content("/f"), "old");
  // Neither refused target may leave anything behind: /m had a missing source, /x one argument too
  // many.
  EXPECT_FALSE(stored("/m"));
  EXPECT_FALSE(stored("/x"));
}

TEST_F(Upload, EmptyFileSendsZeroLengthAndShowsNoBar) {
  const std::string e = local("empty", "");
  // Runs on a terminal, because on a pipe the bar would be missing anyway and its absence would
  // prove nothing.
  auto r = e2e::runOnPty({e2e::teskPath(), "put", e, "/e"}, tesk_->env(), false, {}, true);
  EXPECT_EQ(r.status, 0) << r.tty;
  EXPECT_EQ(r.tty.find('%'), std::string::npos) << r.tty;
  EXPECT_EQ(r.tty, "");
  ASSERT_TRUE(stored("/e"));
  EXPECT_EQ(content("/e"), "");
  auto log = emu_->logSinceMark();
  // Guards the back() calls below, which are undefined on an empty log. They also require the PUT
  // to be the last request, with nothing sent after it.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().value("method", ""), "PUT");
  EXPECT_EQ(loggedHeader(log.back(), "Content-Length"), "0");
}

TEST_F(Upload, ProgressBarOnATerminalOnly) {
  const std::string f = local("f.bin", std::string(3 * kMiB, 'p'));
  auto r = e2e::runOnPty({e2e::teskPath(), "put", f, "/dir/f.bin"}, tesk_->env(), false, {}, true);
  EXPECT_EQ(r.status, 0) << r.tty;
  EXPECT_NE(r.tty.find("/dir/f.bin"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("100%"), std::string::npos) << r.tty;
  // The finished bar must show the full size on both sides of the slash: 3 * kMiB bytes sent of 3
  // * kMiB.
  EXPECT_NE(r.tty.find("3.0 MiB/3.0 MiB"), std::string::npos) << r.tty;
  EXPECT_EQ(r.tty.back(), '\n');  // the finished bar ends its line (the terminal shows \r\n)
  EXPECT_EQ(content("/dir/f.bin"), std::string(3 * kMiB, 'p'));
  // On a pipe: nothing of it.
  auto piped = tesk({"put", f, "/dir/g.bin"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  // Quiet on a terminal: the two logger lines and no bar.
  auto quiet = e2e::runOnPty({e2e::teskPath(), "-q", "put", f, "/dir/h.bin"}, tesk_->env(), false, {}, true);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.tty.find('%'), std::string::npos) << quiet.tty;
}

// The second logger line tells how the upload ended.
TEST_F(Upload, QuietLogsAFailedUploadAsFailed) {
  const std::string a = local("a.txt", "alpha");
  emu_->addFault("PUT:/" + kUser.bucket + "/refused.txt:403");
  auto r = tesk({"-q", "put", a, "/refused.txt"});
  EXPECT_EQ(r.status, 255);
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  // A search rather than a full match, since more text may follow the status. The pattern fixes
  // the order: the Start line, the Failed line, then the error itself.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^" + stamp + "file: /refused.txt, Start\n" + stamp +
                                                  "file: /refused.txt, Failed\nput /refused.txt error: status=403")))
      << r.err;
  EXPECT_EQ(r.err.find("Done"), std::string::npos) << r.err;
}

TEST_F(Upload, QuietLogsAndGoesResumableFromOneHundredMiB) {
  const std::string exact = src_.file("exact"), less = src_.file("less");
  // The two sizes sit on either side of the limit: 100 MiB must go in parts, and one byte less
  // must go as a single PUT.
  makeSized(exact, 100 * kMiB);
  makeSized(less, 100 * kMiB - 1);

  auto r = tesk({"-q", "put", exact, "/exact"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // "YYYY/MM/DD HH:MM:SS file: /exact, Start" and the same with Done.
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_TRUE(std::regex_match(r.err, std::regex(stamp + "file: /exact, Start\n" + stamp + "file: /exact, Done\n")))
      << r.err;
  int parts = 0, plain = 0;
  for (const auto& e : emu_->logSinceMark()) {
    if (e.value("method", "") != "PUT") continue;
    // The stage header tells the kinds of PUT apart: "upload" is a part, no header is a plain
    // upload, and a PUT with another stage value is left out of both counts.
    const std::string stage = loggedHeader(e, "X-Nimbra-Multi-Stage");
    if (stage == "upload") {
      ++parts;
      EXPECT_EQ(e.value("req_bytes", 0), 10 * kMiB);
    } else if (stage.empty()) {
      ++plain;
    }
  }
  // 100 MiB in parts of 10 MiB makes exactly ten, with no shorter part at the end, which is why
  // each one can be held to the same size above.
  EXPECT_EQ(parts, 10);
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(std::filesystem::file_size(object("/exact")), uint64_t(100 * kMiB));

  // Without a new mark the ten parts of the first upload would be counted again for the second
  // file.
  emu_->mark();
  r = tesk({"-q", "put", less, "/less"});
  ASSERT_EQ(r.status, 0) << r.err;
  parts = plain = 0;
  for (const auto& e : emu_->logSinceMark()) {
    if (e.value("method", "") != "PUT") continue;
    // Stricter than the first loop: a PUT with whatever stage value counts as a part here, so the
    // file below the limit must show no trace of a resumable upload.
    if (loggedHeader(e, "X-Nimbra-Multi-Stage").empty()) ++plain;
    else ++parts;
  }
  EXPECT_EQ(parts, 0);
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(std::filesystem::file_size(object("/less")), uint64_t(100 * kMiB - 1));
}

TEST_F(Upload, DirectoryTargets) {
  TempDir tree;
  const std::string dir = tree.file("dir");
  ::mkdir(dir.c_str(), 0755);
  ::mkdir((dir + "/sub").c_str(), 0755);
  ::mkdir((dir + "/empty").c_str(), 0755);
  testsupport::writeFile(dir + "/a.txt", "a");
  testsupport::writeFile(dir + "/sub/b.txt", "b");
  testsupport::writeFile(dir + "/back\\slash", "kept");

  // Making /r first decides the layout: a directory put into an existing target keeps its own
  // name, so a.txt arrives as /r/dir/a.txt.
  ASSERT_EQ(tesk({"mkdir", "/r"}).status, 0);
  auto r = tesk({"put", "-w", "3", dir, "/r"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(content("/r/dir/a.txt"), "a");
  EXPECT_EQ(content("/r/dir/sub/b.txt"), "b");
  // No file below it would bring this directory into being, so it exists remotely only if it was
  // created for its own sake.
  EXPECT_TRUE(isRemoteDir("/r/dir/empty"));
  // Only "/" separates on this system: the name keeps its backslash.
  EXPECT_EQ(content("/r/dir/back\\slash"), "kept");

  // An absent target takes the directory's content, and is created itself.
  emu_->mark();
  r = tesk({"put", dir + "/", "/new"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(content("/new/a.txt"), "a");
  EXPECT_EQ(content("/new/sub/b.txt"), "b");
  auto reqs = sent();
  // Looks for the request that creates /new itself, since the stored files alone would not show
  // that it was sent.
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "POST /testbucket/new"), reqs.end());
}

TEST_F(Upload, DirectoryEntryFailuresAreReportedAndTheRestFinishes) {
  TempDir tree;
  const std::string dir = tree.file("dir");
  ::mkdir(dir.c_str(), 0755);
  for (const char* n : {"a", "b", "c", "d"}) testsupport::writeFile(dir + "/" + n, n);
  ::mkdir((dir + "/sub").c_str(), 0755);
  testsupport::writeFile(dir + "/sub/e", "e");
  // A link back to an ancestor: skipped and reported once, not followed.
  ASSERT_EQ(::symlink("..", (dir + "/sub/loop").c_str()), 0);
  // A FIFO would block its reader until some writer came: refused instead.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  emu_->addFault("PUT:/testbucket/r/b:503:0");

  // /r does not exist yet, so the content of dir lands directly in it and dir/b becomes /r/b, the
  // path the fault above names.
  auto r = tesk({"put", "-w", "2", dir, "/r"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("put " + dir + "/b: "), std::string::npos) << r.err;
  const std::string loopLine = "put " + dir + "/sub/loop: ";
  const size_t at = r.err.find(loopLine);
  EXPECT_NE(at, std::string::npos) << r.err;
  // Searching again from one past the first hit proves that the line appears once. If there was no
  // hit, at + 1 wraps to 0 and the search merely repeats from the start.
  EXPECT_EQ(r.err.find(loopLine, at + 1), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("put " + dir + "/fifo: open " + dir + "/fifo: not a regular file\n"), std::string::npos) << r.err;
  for (const char* n : {"/r/a", "/r/c", "/r/d", "/r/sub/e"}) EXPECT_TRUE(stored(n)) << n;
  EXPECT_FALSE(stored("/r/fifo"));
  EXPECT_FALSE(stored("/r/b"));
  EXPECT_FALSE(stored("/r/sub/loop"));
}

// Names of what the service holds below a remote directory.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Cuts dir and the slash after it, so dir must come without a trailing slash. With dir "/s/t",
    // the directory "/s/t/sub" becomes "sub/" and the file "/s/t/ok" becomes "ok".
    out.push_back(e.path().string().substr(dir.size() + 1) + (e.is_directory() ? "/" : ""));
  }
  // Directory iteration has no defined order, so the names are sorted to compare with a fixed
  // list. A dir that doesn't exist throws from the iterator instead of giving an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Upload, NamesThatAreNotUTF8AreNotSent) {
  // Listings carry names as UTF-8 text: such a name would come back as
  // another one ("lat\ufffd.txt").
  const std::string bad = local("lat\xe9.txt", "Latin-1");
  auto r = tesk({"put", bad, "/d/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "put " + bad + ": name is not valid UTF-8\n");
  // The refusal comes before the target directory is made, so not even /d may exist.
  EXPECT_FALSE(stored("/d"));

  TempDir tree;
  const std::string dir = tree.file("dir");
  ::mkdir(dir.c_str(), 0755);
  testsupport::writeFile(dir + "/ok", "ok");
  testsupport::writeFile(dir + "/bad\xe9", "b");
  ::mkdir((dir + "/sub\xff").c_str(), 0755);
  testsupport::writeFile(dir + "/sub\xff/inner", "i");
  r = tesk({"put", dir, "/t"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("put " + dir + "/bad\xe9: name is not valid UTF-8\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("put " + dir + "/sub\xff: name is not valid UTF-8\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("inner"), std::string::npos) << r.err;  // said once, for the directory
  // Comparing the whole list, not just looking for "ok", also rules out a directory or file stored
  // under an altered name.
  EXPECT_EQ(namesIn(object("/t")), std::vector<std::string>{"ok"});

  // Bad names among several sources don't stop the good one: "fine" is stored, and each bad source
  // gets one line, in argument order.
  r = tesk({"upload", "--remote", "/u", local("fine", "f"), bad, dir + "/sub\xff"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "put " + bad + ": name is not valid UTF-8\nput " + dir + "/sub\xff: name is not valid UTF-8\n");
  EXPECT_EQ(namesIn(object("/u")), std::vector<std::string>{"fine"});
}

TEST_F(Upload, UploadSendsDirectoriesFirstThenFiles) {
  const std::string f1 = local("f1", "one"), f2 = local("f2", "two");
  TempDir tree;
  const std::string dir = tree.file("dir");
  ::mkdir(dir.c_str(), 0755);
  testsupport::writeFile(dir + "/x", "x");
  testsupport::writeFile(dir + "/y", "y");

  auto r = tesk({"upload", "--remote", "/up", f1, f2, dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(content("/up/f1"), "one");
  EXPECT_EQ(content("/up/f2"), "two");
  EXPECT_EQ(content("/up/dir/x"), "x");
  EXPECT_EQ(content("/up/dir/y"), "y");
  size_t lastDir = 0, firstFile = SIZE_MAX;
  auto reqs = sent();
  for (size_t i = 0; i < reqs.size(); ++i) {
    // Matches the directory and the files in it alike, so f1 and f2 may start only after
    // everything for dir is sent. With the directory's requests at 0 to 2 and f1 at 3, lastDir is
    // 2 and firstFile is 3.
    if (reqs[i].find("/testbucket/up/dir") != std::string::npos) lastDir = i;
    if (reqs[i] == "PUT /testbucket/up/f1" || reqs[i] == "PUT /testbucket/up/f2") firstFile = std::min(firstFile, i);
  }
  EXPECT_LT(lastDir, firstFile) << testing::PrintToString(reqs);

  // Only the option: nothing to do, and no failure.
  emu_->mark();
  r = tesk({"upload", "--remote", "/up"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Other requests are allowed here, such as a look at the target; only a PUT would mean that
  // something was uploaded.
  for (const auto& q : sent()) EXPECT_EQ(q.rfind("PUT", 0), std::string::npos) << q;
}

TEST_F(Upload, UploadRefusalsAndFailures) {
  const std::string f1 = local("f1", "one"), f2 = local("f2", "two"), f3 = local("f3", "three");
  emu_->putObject(kUser.bucket, "file", "old");
  auto r = tesk({"upload", "--remote", "/file", f1});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "upload: /file: Not a directory\n");

  // A source that cannot be examined stops everything before sending.
  emu_->mark();
  // The good file comes first on purpose of the check: if sources were examined one at a time
  // while sending, /u/f1 would already be stored when the second one fails.
  r = tesk({"upload", "--remote", "/u", f1, src_.file("nope")});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "stat " + src_.file("nope") + ": No such file or directory\n");
  EXPECT_FALSE(stored("/u/f1"));

  // A failed file is reported, the others are stored, the status tells.
  emu_->addFault("PUT:/testbucket/u/f2:503:0");
  // A worker stops after a failure, so with two of them the one that meets f2 drops out and the
  // other still sends what remains.
  r = tesk({"upload", "-w", "2", "--remote", "/u", f1, f2, f3});
  EXPECT_EQ(r.status, 255);
  // The two spaces after "error:" belong to the message and must match exactly.
  EXPECT_NE(r.err.find("putFileWithProgress error:  put /u/f2 error: status=503"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(stored("/u/f1"));
  EXPECT_TRUE(stored("/u/f3"));
  EXPECT_FALSE(stored("/u/f2"));
}

TEST_F(Upload, UploadEndsWhenEveryWorkerHasStopped) {
  // With a single worker, the failure of g0 leaves nobody to send g1 to g7, which gives the 7 of 8
  // in the last line.
  std::vector<std::string> args = {"upload", "-w", "1", "--remote", "/w"};
  for (int i = 0; i < 8; ++i) args.push_back(local("g" + std::to_string(i), "data"));
  emu_->addFault("PUT:/testbucket/w/g0:503:0");
  // A run that waited for ever is killed at the run's time limit, which
  // fails the test.
  auto r = tesk(args);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("putFileWithProgress error:  put /w/g0 error: status=503"), std::string::npos) << r.err;
  // The files nobody was left to send are named, not dropped in silence.
  for (int i = 1; i < 8; ++i) {
    const std::string g = "g" + std::to_string(i);
    EXPECT_NE(r.err.find("put " + src_.file(g) + ": not uploaded: every worker stopped after a failure"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(stored("/w/" + g));
  }
  // The last line counts them.
  const std::string last = "upload: 7 of 8 files were not sent: every worker stopped after a failure\n";
  // Without this check the subtraction below would wrap around on a shorter output, and substr
  // would throw.
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
}

// Whether some process has path open (so it has examined it already).
bool openedByAnyone(const std::string& path) {
  // Walks the descriptor links of the processes under /proc and compares their targets with path.
  // The kernel gives resolved absolute names there, so path must be in that form too. Without
  // /proc the answer is false.
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* p = ::readdir(proc)) {
    // Entries that don't start with a digit are not processes. After a hit the loop merely runs
    // through the remaining entries.
    if (found || !std::isdigit(static_cast<unsigned char>(p->d_name[0]))) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    // A process may have ended since it was listed, or may belong to another user; either way it
    // is skipped.
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[4096];
      ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      // readlink adds no terminating zero, so the string is built from the returned length.
      // Entries that are not links, such as "." and "..", give -1 and are passed over.
      if (n > 0 && std::string(target, size_t(n)) == path) found = true;
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

TEST_F(Upload, AFileThatGrowsDuringItsUploadFailsAndStoresNothing) {
  const std::string f = src_.file("growing");
  // At 32 MiB the file stays under the limit for resumable uploads, so it goes as one PUT with one
  // declared length.
  makeSized(f, 32 * kMiB);
  emu_->putObject(kUser.bucket, "grown", "the previous version");
  // The service waits before reading the body, so the upload is still going
  // when the file grows.
  emu_->addFault("PUT:/testbucket/grown:delay=1500");
  // The command runs on its own thread so that this one can change the file meanwhile. The
  // lambda's reference to f stays valid even if an assertion ends the test early, because a future
  // from std::async waits for its task when destroyed.
  auto run = std::async(std::launch::async, [&] { return tesk({"put", f, "/grown"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Growing the file before it was examined would just make the new size the declared one. The
  // deadline keeps the test from polling for ever if the file is never seen open.
  while (!openedByAnyone(f) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    // The inner block closes the stream and so flushes it before the wait below. The file grows
    // from 33554432 to 33554436 bytes, four more than were declared.
    std::ofstream grow(f, std::ios::app | std::ios::binary);
    grow << "more";
  }
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = run.get();
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("request body is longer than its declared length"), std::string::npos) << r.err;
  // A plain comparison inside EXPECT_TRUE keeps a failure short, where EXPECT_EQ would print up to
  // 32 MiB of content.
  EXPECT_TRUE(content("/grown") == "the previous version") << "the previous version was replaced";
}

TEST_F(Upload, WebSources) {
  TempDir www;
  testsupport::writeFile(www.file("page.txt"), "from the web");
  // Restarts the emulator with www as its web directory. This must come before url() is read and
  // before /w is made, as both belong to the emulator now running.
  start({"--www", www.path()});
  ASSERT_EQ(tesk({"mkdir", "/w"}).status, 0);
  const std::string base = emu_->url() + "/_www/";

  // The query is no part of the file name: "page.txt?x=1" is stored in the existing directory /w
  // as page.txt.
  auto r = tesk({"put", base + "page.txt?x=1", "/w"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(content("/w/page.txt"), "from the web");
  r = tesk({"put", base + "page.txt", "/named"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(content("/named"), "from the web");

  // An error page is not the file.
  r = tesk({"put", base + "missing.txt", "/w/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "http Get " + base + "missing.txt error: status=404\n");
  EXPECT_FALSE(stored("/w/missing.txt"));

  // No length in either answer: refused, nothing stored.
  rawtest::RawServer noLength([](const rawtest::RawRequest& q) {
    rawtest::RawReply rep;
    // Both answers leave out Content-Length, so neither HEAD nor GET can supply it. The body of
    // the GET ends where the connection closes, which is valid HTTP but tells no size in advance.
    rep.bytes = q.method == "HEAD" ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                                   : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nbody without a length";
    rep.close = true;
    return rep;
  });
  r = tesk({"put", noLength.url("/nolen.txt"), "/w/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "get http file Content-Length error: response headers not has Content-Length\n");
  EXPECT_FALSE(stored("/w/nolen.txt"));
}

}  // namespace
