// du: sizes and file counts below a remote directory.
#include <string>

#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/du.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

void duAction(Context& ctx) {
  const auto& args = ctx.Args();
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  // Stays 64 bits wide until the lower bound is checked; -1 is the option's default and means
  // every depth.
  int64_t depth = ctx.Int("max-depth");
  if (depth < -1) commands::refuseUsage(ctx, "invalid depth " + std::to_string(depth));
  // Summarize wins over a given max-depth, so -s with -d 3 still gives depth 0, the total only. As
  // the check comes first, a depth of -2 is refused even when -s would have replaced it.
  if (ctx.Bool("summarize")) depth = 0;
  DuOptions opts{.run = commands::runOptions(ctx),
                 .maxDepth = int(depth),
                 .human = ctx.Bool("human-readable"),
                 .json = ctx.Bool("json")};
  opts.run.workers = int(w);
  // With no argument the path goes on as an empty string, so its meaning is left to Du.
  session->Du(args.empty() ? "" : args[0], opts);
}

}  // namespace

// An option declared with two names, such as "max-depth, d", is read in the action by its long
// name. Renaming one here means changing the matching lookup in duAction too.
Command NewDuCommand() {
  return Command{
      .name = "du",
      .usage = "Bytes and files per directory",
      .argsUsage = "[remote-path]",
      .remoteArgs = RemoteArgs::every(),
      .argCount = {0, 1},
      .before = CreateInitCheckFunc(true, false),
      .action = duAction,
      .options =
          {
              {"summarize, s", OptionKind::Switch, "", "the total only"},
              {"human-readable, h", OptionKind::Switch, "", "sizes as info prints them (1.5MB)"},
              {"max-depth, d", OptionKind::Int, "-1", "print directories down to this depth only (-1: all)"},
              {"json", OptionKind::Switch, "", "one JSON object a line per directory (path, bytes, files, dirs)"},
              {"w", OptionKind::Int, "5", "max concurrent listings (1-10)"},
              commands::kExcludeOption,
              commands::kIncludeOption,
              commands::kExcludeFromOption,
              commands::kIncludeFromOption,
          },
  };
}

}  // namespace tesk
