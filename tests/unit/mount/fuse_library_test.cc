// libfuse3 is opened at run time: a missing library, or one without the
// functions at the versions the mount is written for, is an error that
// says which; the installed one loads.
#include <string>

#include <gtest/gtest.h>

#include "mount/fuse_library.h"

namespace {

TEST(FuseLibrary, MissingLibraryOrFunctionsSayWhich) {
  struct Case {
    const char* library;
    std::string want;  // empty: it loads
  } cases[] = {
      {"libfuse3-absent.so.3",
       "mount: cannot load libfuse3-absent.so.3 (libfuse3-absent.so.3: cannot open shared object file: No such "
       "file or directory): the mount needs libfuse3 3.12 or later (Debian package libfuse3-3)"},
      // A library that is there but is not libfuse3 lacks every function.
      {"libz.so.1",
       "mount: libz.so.1 lacks fuse_new@FUSE_3.1, fuse_destroy@FUSE_3.0, fuse_mount@FUSE_3.0, "
       "fuse_unmount@FUSE_3.0, fuse_loop_mt@FUSE_3.12, fuse_loop_cfg_create@FUSE_3.12, "
       "fuse_loop_cfg_destroy@FUSE_3.12, fuse_loop_cfg_set_max_threads@FUSE_3.12, fuse_get_context@FUSE_3.0, "
       "fuse_get_session@FUSE_3.0, fuse_session_exit@FUSE_3.0, fuse_opt_free_args@FUSE_3.0: the mount needs "
       "libfuse3 3.12 or later"},
      {mount::kFuseLibrary, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mount::probeFuseLibrary(c.library).text(), c.want) << c.library;
  }
  EXPECT_EQ(mount::loadFuse().text(), "");
}

}  // namespace
