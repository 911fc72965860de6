/*
 * Lists a remote path by turning the command's options into an LsOptions and handing it to the
 * current session. The path is split into a directory and a pattern first, and the pattern joins
 * the time and type filters in the same match settings.
 */
#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/ls.h"
#include "tesk/ops/match.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

void lsAction(Context& ctx) {
  LsOptions opts{.run = commands::runOptions(ctx)};
  // Without -d the item type keeps its default, so the listing is not narrowed by type.
  if (ctx.Bool("d")) opts.match.ItemType = 1;
  // The session's working directory stands in for a missing argument and goes through the same
  // split as a typed path.
  auto split = splitWildcard(ctx.Args().empty() ? session->CWD : ctx.Args()[0]);
  opts.match.Wildcard = split.wildcard;
  if (auto err = parseMTime(ctx.String("mtime"), opts.match)) {
    commands::BadValueAndExit("ls %s: parse mtime: %v", split.path, err);
  }
  // The default of 0 reaches Ls as it is when no limit is given.
  opts.count = ctx.Int("c");
  opts.reverse = ctx.Bool("r");
  opts.color = ctx.Bool("color");
  opts.json = ctx.Bool("json");
  session->Ls(split.path, opts);
}

}  // namespace

Command NewLsCommand() {
  return Command{
      .name = "ls",
      .usage = "List directory or file",
      .argsUsage = "<remote-path>",
      .remoteArgs = RemoteArgs::every(),
      .argCount = {0, 1},
      .before = CreateInitCheckFunc(true, false),
      .action = lsAction,
      .options =
          {
              {"r", OptionKind::Switch, "", "reverse order"},
              {"d", OptionKind::Switch, "", "only show directory"},
              {"color", OptionKind::Switch, "", "colorful output"},
              {"c", OptionKind::Int, "0", "max items to list"},
              {"mtime", OptionKind::String, "", commands::kMtimeUsage},
              {"json", OptionKind::Switch, "", commands::kJsonUsage},
          },
  };
}

}  // namespace tesk
