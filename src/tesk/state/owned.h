// Checks of what the program keeps in the profile directory, which other
// users may be able to write to: state is used only when it is the user's
// own, as ssh checks ~/.ssh before it reads a key.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"

namespace tesk {

// path is a directory, not a link, owned by the user running the program,
// that neither its group nor others may write to. A missing path passes.
// Otherwise the error names the path and what is wrong: "PATH: is a
// symbolic link", "PATH: not a directory", "PATH: owned by uid N",
// "PATH: writable by its group", "PATH: writable by others".
common::Error checkOwnDir(const std::string& path);

// The file at path, when there is one, is a regular file owned by the user.
// A link is followed only when the link too is the user's (a link kept in a
// dotfiles repository); one that someone else planted is refused. Errors as
// for checkOwnDir.
common::Error checkOwnFile(const std::string& path);

// What st (of path, already opened) breaks of checkOwnFile's rule; none
// when it is a regular file owned by the user.
common::Error ownFileProblem(const std::string& path, const struct stat& st);

}  // namespace tesk
