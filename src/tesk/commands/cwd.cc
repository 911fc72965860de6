// The working-directory commands: cd, pwd and mkdir.
#include <string>

#include "tesk/front/command.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// Without an argument the session goes to the root "/", not to a home directory. The test for an
// empty list also keeps the index from reading past its end.
void cdAction(Context& ctx) { session->Cd(ctx.Args().empty() ? "/" : ctx.Args()[0]); }

void pwdAction(Context&) { session->Pwd(); }

void mkdirAction(Context& ctx) { session->Mkdir(ctx.Args()); }

}  // namespace

// The count {0, 1} is what allows a bare cd, although the usage text shows a path.
Command NewCdCommand() {
  return Command{
      .name = "cd",
      .usage = "Change directory",
      .argsUsage = "<remote-path>",
      .remoteArgs = RemoteArgs::every(),
      .argCount = {0, 1},
      .before = CreateInitCheckFunc(true, false),
      .action = cdAction,
      .options = {},
  };
}

Command NewPwdCommand() {
  return Command{
      .name = "pwd",
      .usage = "Print working directory",
      .argsUsage = "",
      .argCount = {0, 0},
      .before = CreateInitCheckFunc(true, false),
      .action = pwdAction,
      .options = {},
  };
}

// Without an argCount the number of directories is not limited here, and the action passes the
// list on whole, an empty one included.
Command NewMkdirCommand() {
  return Command{
      .name = "mkdir",
      .usage = "Make directory",
      .argsUsage = "<remote-dir>",
      .remoteArgs = RemoteArgs::every(),
      .before = CreateInitCheckFunc(true, true),
      .action = mkdirAction,
      .options = {},
  };
}

}  // namespace tesk
