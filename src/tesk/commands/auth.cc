// The auth string command: auth.
#include "tesk/front/command.h"
#include "tesk/ops/ops.h"

namespace tesk {

namespace {

void authAction(Context& ctx) { ops::Auth(ctx.Args()); }

}  // namespace

Command NewAuthCommand() {
  // No pre-check: the configuration file is never read.
  return Command{
      .name = "auth",
      .usage = "Generate auth string",
      .argsUsage = "[service-name operator password]",
      .before = nullptr,
      .action = authAction,
      .options = {},
  };
}

}  // namespace tesk
