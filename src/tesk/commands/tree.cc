#include "tesk/commands/pending.h"

namespace tesk {

Command NewTreeCommand() {
  return Command{
      .name = "tree",
      .usage = "List contents of directories in a tree-like format",
      .argsUsage = "<remote-path>",
      .before = CreateInitCheckFunc(true, false),
      .action = commands::notAvailable("tree"),
      .options = {{"color", OptionKind::Switch, "", "colorful output"}},
  };
}

}  // namespace tesk
