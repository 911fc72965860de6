/*
 * Removes remote entries chosen by a path, an optional wildcard, an entry type and an age. The
 * argument is split into path and wildcard first, then the options narrow the match, and the
 * finished RmOptions goes to the session in one call. A bad mtime ends the run before that call.
 */
#include <string>

#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/match.h"
#include "tesk/ops/rm.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

void rmAction(Context& ctx) {
  auto split = splitWildcard(ctx.Args().empty() ? "" : ctx.Args()[0]);
  RmOptions opts;
  MatchConfig& match = opts.match;
  match.Wildcard = split.wildcard;
  // Later assignments win: neither switch leaves 2, -d gives 1, and -a gives 0 even when -d is
  // also present.
  match.ItemType = 2;
  if (ctx.Bool("d")) match.ItemType = 1;
  if (ctx.Bool("a")) match.ItemType = 0;
  // parseMTime writes into match, which is a reference into opts, so its result needs no copying
  // back.
  if (auto err = parseMTime(ctx.String("mtime"), match)) commands::BadValueAndExit("rm %s: parse mtime: %v", split.path, err);
  // rm declares no rule options, so the filter stays empty here.
  opts.run = commands::runOptions(ctx);
  opts.async = ctx.Bool("async");
  session->Rm(split.path, opts);
}

}  // namespace

Command NewRmCommand() {
  return Command{
      .name = "rm",
      .usage = "Remove directory or file",
      .argsUsage = "<remote-path>",
      .remoteArgs = RemoteArgs::every(),
      .argCount = {0, 1},
      .before = CreateInitCheckFunc(true, true),
      .action = rmAction,
      .options =
          {
              {"d", OptionKind::Switch, "", "only remove directories"},
              {"a", OptionKind::Switch, "", "remove files, directories and their contents recursively, never prompt"},
              {"async", OptionKind::Switch, "", "remove asynchronously"},
              {"mtime", OptionKind::String, "", commands::kMtimeUsage},
              commands::kDryRunOption,
          },
  };
}

}  // namespace tesk
