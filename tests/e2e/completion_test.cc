// The bash completion against the emulator: remote paths where an argument
// is one (one listing request of the directory typed, directories first),
// local paths elsewhere, nothing when there is no session or no answer. Runs
// the installed script's function the way bash calls it.
#include <gtest/gtest.h>

#include "e2e/fixture.h"
#include "unit/nimbra/raw_server.h"

namespace {

using Words = std::vector<std::string>;

class Completion : public e2e::Fixture {
 protected:
  void SetUp() override {
    e2e::Fixture::SetUp();
    put("top.txt");
    put("d/alpha.txt");
    put("d/alpha-dir/x");
    put("d/beta");
    put("d/sp ace");
    ASSERT_EQ(tesk({"mkdir", "d/bin"}).status, 0);
    testsupport::writeFile(local_.file("local.txt"), "l");
    testsupport::writeFile(local_.file("lone"), "l");
  }

  // COMPREPLY after completing the last of words (the line after "tesk"),
  // in the order the function gave it.
  // A loaded machine (sanitizers, parallel tests) may take more than the
  // default bound for an answer that does come.
  Words complete(const e2e::Tesk& profile, Words words, const char* timeout = "30") {
    words.insert(words.begin(), e2e::teskPath());
    Words argv = {"/bin/bash", "--norc", "--noprofile", "-c",
                  ". \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _tesk; "
                  "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done",
                  "_", TESK_COMPLETION_SCRIPT};
    argv.insert(argv.end(), words.begin(), words.end());
    testsupport::RunOptions opts;
    opts.env = profile.env();
    opts.env["TESK_COMPLETION_TIMEOUT"] = timeout ? std::optional<std::string>(timeout) : std::nullopt;
    opts.cwd = local_.path();
    opts.timeout_seconds = 30;
    auto r = testsupport::run(argv, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    Words got;
    for (size_t pos = 0; pos < r.out.size();) {
      size_t nl = r.out.find('\n', pos);
      got.push_back(r.out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return got;
  }
  Words complete(Words words) { return complete(*tesk_, std::move(words)); }

  testsupport::TempDir local_;
};

TEST_F(Completion, RemoteArgumentsCompleteFromTheService) {
  struct Case {
    Words line;
    Words want;
  };
  const Case cases[] = {
      {{"ls", ""}, {"d/", "top.txt"}},
      {{"ls", "d/"}, {"d/alpha-dir/", "d/bin/", "d/alpha.txt", "d/beta", "d/sp\\ ace"}},
      {{"ls", "d/al"}, {"d/alpha-dir/", "d/alpha.txt"}},
      {{"tree", "/d/b"}, {"/d/bin/", "/d/beta"}},
      {{"cd", "d/alpha-"}, {"d/alpha-dir/"}},
      {{"mkdir", "d/bi"}, {"d/bin/"}},
      {{"rm", "-d", "d/sp"}, {"d/sp\\ ace"}},
      {{"get", "d/be"}, {"d/beta"}},
      {{"get", "-w", "3", "d/be"}, {"d/beta"}},  // an option's value is not an argument
      {{"get", "--mtime=2", "d/be"}, {"d/beta"}},
      {{"put", "local.txt", "d/be"}, {"d/beta"}},
      {{"sync", "-w", "2", "dir", "/d/alpha-dir/"}, {"/d/alpha-dir/x"}},
      {{"mv", "d/be"}, {"d/beta"}},  // every argument of mv, cp and du is remote
      {{"cp", "d/beta", "d/alpha-"}, {"d/alpha-dir/"}},
      {{"du", "-d", "1", "d/bi"}, {"d/bin/"}},
      {{"check", "lone", "d/be"}, {"d/beta"}},
      {{"cat", "top.txt", "-w", "2", "d/be"}, {"d/beta"}},  // every argument of cat too
      {{"put", "-", "d/be"}, {"d/beta"}},                   // standard input to a remote path
      {{"--bwlimit", "1M", "ls", "d/bi"}, {"d/bin/"}},       // a global option's value is no command
      {{"ls", "d/zz"}, {}},
      {{"ls", "missing/"}, {}},  // the listing fails: nothing
      // Local arguments keep completing local paths.
      {{"get", "d/beta", "lo"}, {"local.txt", "lone"}},
      {{"put", "lo"}, {"local.txt", "lone"}},
      {{"sync", "local."}, {"local.txt"}},
      {{"upload", "lon"}, {"lone"}},
      {{"check", "lon"}, {"lone"}},
      // Options and command names as before.
      {{"ls", "--js"}, {"--json"}},
      {{"tre"}, {"tree"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(c.line), c.want) << testing::PrintToString(c.line);
  }
}

// The word is passed as the shell will pass it, its quoting taken off; a
// name that begins with "-" never becomes an option; a name with a NUL byte
// is never offered.
TEST_F(Completion, QuotedWordsDashesAndNulBytes) {
  put("q/sp ace/in.txt");
  put("q/-a");
  EXPECT_EQ(complete({"ls", "q/sp\\ ace/"}), (Words{"q/sp\\ ace/in.txt"}));
  EXPECT_EQ(complete({"ls", "'q/sp ace/"}), (Words{"q/sp\\ ace/in.txt"}));
  EXPECT_EQ(complete({"ls", "\"q/sp ace/i"}), (Words{"q/sp\\ ace/in.txt"}));
  ASSERT_EQ(tesk({"cd", "q"}).status, 0);
  EXPECT_EQ(complete({"rm", ""}), (Words{"sp\\ ace/", "./-a"}));
  EXPECT_EQ(complete({"rm", "./-"}), (Words{"./-a"}));

  rawtest::RawServer srv([](const rawtest::RawRequest& q) {
    if (q.target.find("?usage") != std::string::npos) return rawtest::reply(200, "OK", "0");
    return rawtest::reply(200, "OK",
                          R"({"files":[{"name":"x\u0000y","type":"text/plain","length":1,"last_modified":1},)"
                          R"({"name":"xz","type":"text/plain","length":1,"last_modified":1}],)"
                          R"("iter":"g2gCZAAEbmV4dGQAA2VvZg"})");
  });
  e2e::Tesk hostile(srv.url());
  ASSERT_EQ(hostile({"login", "tb", "op", "password1"}).status, 0);
  EXPECT_EQ(complete(hostile, {"ls", "x"}), (Words{"xz"}));
}

TEST_F(Completion, RelativeToTheWorkingDirectoryWithOneListingRequest) {
  ASSERT_EQ(tesk({"cd", "d"}).status, 0);
  emu_->mark();
  EXPECT_EQ(complete({"ls", "al"}), (Words{"alpha-dir/", "alpha.txt"}));
  EXPECT_EQ(e2e::requests(settledLog()), (Words{"GET /testbucket/d"}));
  emu_->mark();
  EXPECT_EQ(complete({"get", "alpha-dir/"}), (Words{"alpha-dir/x"}));
  EXPECT_EQ(e2e::requests(settledLog()), (Words{"GET /testbucket/d/alpha-dir"}));
}

TEST_F(Completion, AtMostAThousandEntries) {
  for (int i = 0; i < 1010; ++i) put("many/f" + std::to_string(10000 + i), "x");
  emu_->mark();
  auto got = complete({"ls", "many/"});
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "many/f10000");
  EXPECT_EQ(e2e::requests(settledLog()).size(), 1u);
}

TEST_F(Completion, NothingWithoutASessionOrAnAnswer) {
  e2e::Tesk nobody(emu_->url());
  emu_->mark();
  EXPECT_EQ(complete(nobody, {"ls", "d/"}), Words{});
  EXPECT_EQ(e2e::requests(settledLog()), Words{});

  // A service that does not answer within the bound, the default one and
  // one set.
  emu_->addFault("GET:/testbucket/d:delay=8000:0");
  EXPECT_EQ(complete(*tesk_, {"ls", "d/"}, nullptr), Words{});
  EXPECT_EQ(complete(*tesk_, {"ls", "d/"}, "1"), Words{});
  emu_->clearFaults();
  emu_->addFault("GET:/testbucket/d:500:0");
  EXPECT_EQ(complete({"ls", "d/"}), Words{});
}

}  // namespace
