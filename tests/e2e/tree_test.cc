// tree against the emulator: the drawing line by line, depth-first order of
// a large tree, counts, and failures.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "e2e/fixture.h"

namespace {

using Tree = e2e::Fixture;

// Uploads small and large trees to the emulator, runs the tree command and compares its output
// with drawings written out by hand or built in step with the uploads. Entries come in name order
// with directories and files mixed, and the closing line counts what lies below the root. The
// later tests cover paths that can't be opened, a listing that fails halfway, and colour on a
// terminal.
TEST_F(Tree, DrawingsLineByLine) {
  put("a/b/c.txt");
  put("a/d.txt");
  put("one/f");
  put("p/x/y/z.txt");
  put("p/x/w.txt");
  put("p/q.txt");
  put("p/v/u.txt");
  put("pct/100%s%d");
  ASSERT_EQ(tesk({"mkdir", "e"}).status, 0);
  struct Case {
    std::string arg, out;
  } cases[] = {
      {"/a", "/a\n|-- b\n!   `-- c.txt\n`-- d.txt\n\n1 directories, 2 files\n"},
      {"e", "/e\n\n0 directories, 0 files\n"},
      {"one/", "/one/\n`-- f\n\n0 directories, 1 files\n"},
      {"/p",
       "/p\n"
       "|-- q.txt\n"
       "|-- v\n"
       "!   `-- u.txt\n"
       "`-- x\n"
       "    |-- w.txt\n"
       "    `-- y\n"
       "        `-- z.txt\n"
       "\n3 directories, 4 files\n"},
      {"pct", "/pct\n`-- 100%s%d\n\n0 directories, 1 files\n"},
  };
  // Below an entry that has later siblings the indent is "!" and three blanks, below a last one
  // four blanks. The root is not counted: /p has v, x and y as directories and q.txt, u.txt, w.txt
  // and z.txt as files, so 3 and 4. The name with %s%d has to come out unchanged.
  for (const auto& c : cases) {
    auto r = tesk({"tree", c.arg});
    EXPECT_EQ(r.status, 0) << c.arg << r.err;
    EXPECT_EQ(r.err, "") << c.arg;
    EXPECT_EQ(r.out, c.out) << c.arg;
  }
  // Without an argument, the working directory.
  ASSERT_EQ(tesk({"cd", "a"}).status, 0);
  EXPECT_EQ(tesk({"tree"}).out, cases[0].out);
}

TEST_F(Tree, NotADirectory) {
  put("file");
  // A file and a missing path get the same message, which shows the absolute path even for a
  // relative argument.
  for (auto [arg, path] : {std::pair{"file", "/file"}, std::pair{"/missing/x", "/missing/x"}}) {
    auto r = tesk({"tree", arg});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(path) + " [error opening dir]\n");
  }
}

TEST_F(Tree, LargeTreeInDepthFirstOrder) {
  // 20 directories of 10 subdirectories of 9 files, and a file beside each
  // directory level: 2,240 entries, more than a listing page at every level.
  std::string want = "/big\n";
  int dirs = 0, files = 0;
  // Numbers are padded to two digits so that name order is also number order: d02 comes before
  // d10.
  const auto name = [](char kind, int i) { return std::string(1, kind) + (i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < 20; ++i) {
    const std::string d = name('d', i);
    want += "|-- " + d + "\n";
    ++dirs;
    for (int j = 0; j < 10; ++j) {
      const std::string s = name('s', j);
      // No subdirectory is the last entry, because z sorts after s09; for the same reason zz
      // closes the root after d19.
      want += "!   |-- " + s + "\n";
      ++dirs;
      for (int k = 0; k < 9; ++k) {
        put("big/" + d + "/" + s + "/" + name('f', k));
        want += std::string("!   !   ") + (k == 8 ? "`-- " : "|-- ") + name('f', k) + "\n";
        ++files;
      }
    }
    put("big/" + d + "/z");
    want += "!   `-- z\n";
    ++files;
  }
  put("big/zz");
  want += "`-- zz\n";
  ++files;
  want += "\n" + std::to_string(dirs) + " directories, " + std::to_string(files) + " files\n";
  // The loops give 20 + 200 = 220 directories and 1800 + 20 + 1 = 1821 files, 2041 in all.
  ASSERT_GE(dirs + files, 2000);
  auto r = tesk({"tree", "big"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, want);
}

TEST_F(Tree, AFailedListingBelowTheRootIsReportedAndTheDrawingGoesOn) {
  put("t/a/1");
  put("t/b/2");
  put("t/b/3");
  put("t/c");
  // A refusal that a second try would meet again (a 5xx is tried again).
  emu_->addFault("GET:/testbucket/t/b:403");
  auto r = tesk({"tree", "t"});
  EXPECT_EQ(r.status, 255);
  // b is still drawn and counted, but its files 2 and 3 are missing from the drawing and the
  // count.
  EXPECT_EQ(r.out, "/t\n|-- a\n!   `-- 1\n|-- b\n`-- c\n\n2 directories, 2 files\n");
  EXPECT_EQ(r.err.rfind("tree /t/b: list error: status=403", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(Tree, ColourAtEveryDepthOnATerminal) {
  put("c/d1/d2/f");
  auto r = e2e::runOnPty({e2e::teskPath(), "tree", "--color", "/c"}, tesk_->env(), true, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.tty.find("`-- \x1b[34md1\x1b[0m"), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("    `-- \x1b[34md2\x1b[0m"), std::string::npos) << r.tty;
  // The file name has no colour codes, and the terminal turns the line end into \r\n.
  EXPECT_NE(r.tty.find("        `-- f\r\n"), std::string::npos) << r.tty;
}

}  // namespace
