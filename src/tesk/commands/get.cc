#include "tesk/commands/pending.h"

namespace tesk {

Command NewGetCommand() {
  return Command{
      .name = "get",
      .usage = "Get directory or file",
      .argsUsage = "[-c] <remote-path> [save-path]",
      .before = CreateInitCheckFunc(true, true),
      .action = commands::notAvailable("get"),
      .options =
          {
              {"w", OptionKind::Int, "5", "max concurrent threads (1-10)"},
              {"c", OptionKind::Switch, "", "continue download, Resume Broken Download"},
              {"mtime", OptionKind::String, "", commands::kMtimeUsage},
              {"start", OptionKind::String, "", "file download range starting location"},
              {"end", OptionKind::String, "", "file download range ending location"},
          },
  };
}

}  // namespace tesk
