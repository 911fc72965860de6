// The session summary command: info.
#include "tesk/command.h"
#include "tesk/config.h"
#include "tesk/session.h"

namespace tesk {

namespace {

void infoAction(Context&) { session->Info(); }

}  // namespace

// needLogin is true because infoAction reports on the current session; needArgs is false because
// the action reads nothing from the command line.
Command NewInfoCommand() {
  return Command{
      .name = "info",
      .usage = "Current session information",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, false),
      .action = infoAction,
      .options = {},
  };
}

}  // namespace tesk
