// The session summary command: info.
#include "tesk/front/command.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// The context is left unnamed because the command has neither options nor arguments to read.
void infoAction(Context&) { session->Info(); }

}  // namespace

// The count {0, 0} states that no argument is accepted.
Command NewInfoCommand() {
  return Command{
      .name = "info",
      .usage = "Current session information",
      .argsUsage = "",
      .argCount = {0, 0},
      .before = CreateInitCheckFunc(true, false),
      .action = infoAction,
      .options = {},
  };
}

}  // namespace tesk
