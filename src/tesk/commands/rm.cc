#include "tesk/commands/pending.h"

namespace tesk {

Command NewRmCommand() {
  return Command{
      .name = "rm",
      .usage = "Remove directory or file",
      .argsUsage = "<remote-path>",
      .before = CreateInitCheckFunc(true, true),
      .action = commands::notAvailable("rm"),
      .options =
          {
              {"d", OptionKind::Switch, "", "only remove directories"},
              {"a", OptionKind::Switch, "", "remove files, directories and their contents recursively, never prompt"},
              {"async", OptionKind::Switch, "", "remove asynchronously"},
              {"mtime", OptionKind::String, "", commands::kMtimeUsage},
          },
  };
}

}  // namespace tesk
