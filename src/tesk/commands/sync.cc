#include "tesk/commands/pending.h"

namespace tesk {

Command NewSyncCommand() {
  return Command{
      .name = "sync",
      .usage = "Sync local directory to Nimbra",
      .argsUsage = "<local-path> [remote-path]",
      .before = CreateInitCheckFunc(true, true),
      .action = commands::notAvailable("sync"),
      .options =
          {
              {"w", OptionKind::Int, "5", "max concurrent threads"},
              {"delete", OptionKind::Switch, "", "delete extraneous files from last sync"},
              {"strong", OptionKind::Switch, "", "strong consistency"},
          },
  };
}

}  // namespace tesk
