#include "tesk/commands/pending.h"

namespace tesk {

Command NewLsCommand() {
  return Command{
      .name = "ls",
      .usage = "List directory or file",
      .argsUsage = "<remote-path>",
      .before = CreateInitCheckFunc(true, false),
      .action = commands::notAvailable("ls"),
      .options =
          {
              {"r", OptionKind::Switch, "", "reverse order"},
              {"d", OptionKind::Switch, "", "only show directory"},
              {"color", OptionKind::Switch, "", "colorful output"},
              {"c", OptionKind::Int, "0", "max items to list"},
              {"mtime", OptionKind::String, "", commands::kMtimeUsage},
          },
  };
}

}  // namespace tesk
