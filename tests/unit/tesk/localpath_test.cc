#include "tesk/localpath.h"

#include <gtest/gtest.h>

TEST(ConfinedJoin, NamesThatStayInsideAndNamesThatLeave) {
  struct Case {
    std::string dir, name;
    bool ok;
    std::string joined;
  } cases[] = {
      {"out", "a.txt", true, "out/a.txt"},
      {"out/", "sub/a.txt", true, "out/sub/a.txt"},
      {"./", "a.txt", true, "a.txt"},
      {"/", "a", true, "/a"},
      {"/tmp/x/../y", "b", true, "/tmp/y/b"},
      {"out", "..a", true, "out/..a"},
      {"out", "a..", true, "out/a.."},
      {"out", "../a.txt", false, ""},
      {"out", "sub/../../a.txt", false, ""},
      {"out", "sub/..", false, ""},
      {"out", "/etc/passwd", false, ""},
      {"out", "", false, ""},
      {"out", ".", false, ""},
      {"out", "..", false, ""},
      {"out", "a//b", false, ""},
      {"out", "a/", false, ""},
      {"./", "../x", false, ""},
      {"/", "..", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " + " + c.name);
    std::string out = "untouched";
    EXPECT_EQ(tesk::confinedJoin(c.dir, c.name, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.joined : "untouched");
  }
}
