// The check of private state directories: what may be used, and what is
// refused before anything is read from or written into it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/state_dir.h"
#include "support/test_support.h"

namespace {

TEST(StateDir, MadePrivateAndRefusedWhenOthersCouldReachIt) {
  testsupport::TempDir t;
  // Neither a nor a/b exists yet, so the parents have to be made as well.
  const std::string fresh = t.file("a/b/state");
  ASSERT_FALSE(common::ensureStateDir(fresh)) << "a missing directory is made";
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(common::ensureStateDir(fresh)) << "an existing private one is used";

  // The mode is set by chmod because the umask can clear bits from the one given to mkdir, and the
  // expected message quotes exactly 0750.
  const std::string open = t.file("open");
  ::mkdir(open.c_str(), 0700);
  ::chmod(open.c_str(), 0750);
  // The link leads to the private directory accepted above, so only its being a link can cause the
  // refusal.
  const std::string link = t.file("link");
  ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
  const std::string file = t.file("file");
  testsupport::writeFile(file, "x");
  const struct {
    std::string path, why;
  } refused[] = {
      {open, "state directory " + open + " is open to other users (mode 0750; chmod 700 it); refused"},
      {link, "state directory " + link + " is a symbolic link; refused"},
      {file, "state directory " + file + " is not a directory; refused"},
  };
  for (const auto& c : refused) {
    common::Error err = common::ensureStateDir(c.path);
    // An error converts to true, so this stops before the text of a missing refusal is compared.
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.text(), c.why);
  }
}

}  // namespace
