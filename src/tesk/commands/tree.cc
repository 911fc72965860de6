/*
 * Builds the tree command, whose action copies the two output switches into the shared session and
 * then lists one remote directory.
 */
#include "tesk/command.h"
#include "tesk/commands/options.h"
#include "tesk/config.h"
#include "tesk/session.h"

namespace tesk {

namespace {

void treeAction(Context& ctx) {
  session->color = ctx.Bool("color");
  session->json = ctx.Bool("json");
  // Without an argument the session's working directory is listed; arguments after the first are
  // not read.
  session->Tree(ctx.Args().empty() ? session->CWD : ctx.Args()[0]);
}

}  // namespace

Command NewTreeCommand() {
  return Command{
      .name = "tree",
      .usage = "List contents of directories in a tree-like format",
      .argsUsage = "<remote-path>",
      .before = CreateInitCheckFunc(true, false),
      .action = treeAction,
      .options = {{"color", OptionKind::Switch, "", "colorful output"},
                  {"json", OptionKind::Switch, "", commands::kJsonUsage}},
  };
}

}  // namespace tesk
