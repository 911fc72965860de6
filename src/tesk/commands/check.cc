// check: a local tree compared with a remote one.
#include <string>

#include "tesk/front/command.h"
#include "tesk/commands/options.h"
#include "tesk/state/config.h"
#include "tesk/front/console.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

void checkAction(Context& ctx) {
  const auto& args = ctx.Args();
  if (args.size() != 2) commands::refuseUsage(ctx, "needs a local path and a remote path");
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  commands::applyFilterOptions(ctx);
  session->Check(args[0], args[1], ctx.Bool("size-only"), int(w));
}

}  // namespace

Command NewCheckCommand() {
  return Command{
      .name = "check",
      .usage = "Compare a local tree with a remote one",
      .argsUsage = "<local-path> <remote-path>",
      .before = CreateInitCheckFunc(true, true),
      .action = checkAction,
      .options =
          {
              {"w", OptionKind::Int, "5", "max concurrent digests (1-10)"},
              {"size-only", OptionKind::Switch, "", "compare sizes only, no MD5"},
              commands::kExcludeOption,
              commands::kIncludeOption,
              commands::kExcludeFromOption,
              commands::kIncludeFromOption,
          },
  };
}

}  // namespace tesk
