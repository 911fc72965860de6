// check: a local tree compared with a remote one.
#include <string>

#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/check.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

void checkAction(Context& ctx) {
  const auto& args = ctx.Args();
  const int64_t w = ctx.Int("w");
  // Checked before the narrowing to int below, so that an oversized count is judged by its real
  // value.
  commands::checkWorkers(w);
  CheckOptions opts{.run = commands::runOptions(ctx), .sizeOnly = ctx.Bool("size-only")};
  opts.run.workers = int(w);
  // Both arguments are indexed without a size test, which relies on the argCount of {2, 2} in the
  // command's definition. Loosening that count needs a test here.
  session->Check(args[0], args[1], opts);
}

}  // namespace

// The positions given to RemoteArgs::at count from zero, so {1} marks the second argument as the
// remote one; the first is a local path.
Command NewCheckCommand() {
  return Command{
      .name = "check",
      .usage = "Compare a local tree with a remote one",
      .argsUsage = "<local-path> <remote-path>",
      .remoteArgs = RemoteArgs::at({1}),
      .argCount = {2, 2},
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
