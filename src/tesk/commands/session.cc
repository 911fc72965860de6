// The session commands: login, logout, sessions and switch.
#include <string>

#include "tesk/front/command.h"
#include "tesk/ops/ops.h"

namespace tesk {

namespace {

// The whole argument list is passed on, empty or not, and no argCount is set; the usage line shows
// all three values as one optional group.
void loginAction(Context& ctx) { ops::Login(ctx.Args()); }

void logoutAction(Context&) { ops::Logout(); }

void sessionsAction(Context&) { ops::Sessions(); }

// A missing name is passed as an empty string, so ops::Switch has to handle that case.
void switchAction(Context& ctx) { ops::Switch(ctx.Args().empty() ? "" : ctx.Args()[0]); }

}  // namespace

Command NewLoginCommand() {
  return Command{
      .name = "login",
      .usage = "Log in to Nimbra",
      .argsUsage = "[service-name operator password]",
      .before = CreateInitCheckFunc(false, false),
      .action = loginAction,
      .options = {},
  };
}

// Takes no arguments, and its action ignores the context altogether.
Command NewLogoutCommand() {
  return Command{
      .name = "logout",
      .usage = "Log out of your Nimbra account",
      .argsUsage = "",
      .argCount = {0, 0},
      .before = CreateInitCheckFunc(false, false),
      .action = logoutAction,
      .options = {},
  };
}

Command NewListSessionsCommand() {
  return Command{
      .name = "sessions",
      .usage = "List all sessions",
      .argsUsage = "",
      .argCount = {0, 0},
      .before = CreateInitCheckFunc(false, false),
      .action = sessionsAction,
      .options = {},
  };
}

// The second flag of the pre-check is true here and false for login, logout and sessions; keep
// that difference when copying one of these descriptions. The lower argument bound is 0 although
// the usage shows the name as required, so the empty case reaches the action.
Command NewSwitchSessionCommand() {
  return Command{
      .name = "switch",
      .usage = "Switch to specific session",
      .argsUsage = "<service-name>",
      .argCount = {0, 1},
      .before = CreateInitCheckFunc(false, true),
      .action = switchAction,
      .options = {},
  };
}

}  // namespace tesk
