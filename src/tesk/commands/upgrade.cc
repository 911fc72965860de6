// The upgrade command.
#include "tesk/front/command.h"
#include "tesk/ops/ops.h"

namespace tesk {

namespace {

void upgradeAction(Context&) { ops::Upgrade(); }

}  // namespace

// No pre-check: upgrading needs neither a configuration nor a session.
Command NewUpgradeCommand() {
  return Command{
      .name = "upgrade",
      .usage = "upgrade tesk to latest version",
      .argsUsage = "",
      .argCount = {0, 0},
      .before = nullptr,
      .action = upgradeAction,
      .options = {},
  };
}

}  // namespace tesk
