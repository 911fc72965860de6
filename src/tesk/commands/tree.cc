/*
 * Lists a remote directory as a tree, by turning the command line into TreeOptions and handing
 * them to the session with the path.
 */
#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/ops/tree.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// Without an argument the session's current directory is listed. Color and json are passed on
// independently; nothing here makes them exclusive.
void treeAction(Context& ctx) {
  const TreeOptions opts{.run = commands::runOptions(ctx), .color = ctx.Bool("color"), .json = ctx.Bool("json")};
  session->Tree(ctx.Args().empty() ? session->CWD : ctx.Args()[0], opts);
}

}  // namespace

// Declares no rule or dry-run options, so those parts of the run options stay empty or false.
Command NewTreeCommand() {
  return Command{
      .name = "tree",
      .usage = "List contents of directories in a tree-like format",
      .argsUsage = "<remote-path>",
      .remoteArgs = RemoteArgs::every(),
      .argCount = {0, 1},
      .before = CreateInitCheckFunc(true, false),
      .action = treeAction,
      .options = {{"color", OptionKind::Switch, "", "colorful output"},
                  {"json", OptionKind::Switch, "", commands::kJsonUsage}},
  };
}

}  // namespace tesk
