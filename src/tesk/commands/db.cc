#include "tesk/commands/pending.h"

namespace tesk {

Command NewGetDBCommand() {
  return Command{
      .name = "get-db",
      .usage = "get db value",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, true),
      .action = commands::notAvailable("get-db"),
      .options = {},
  };
}

Command NewCleanDBCommand() {
  return Command{
      .name = "clean-db",
      .usage = "clean db by local_prefx and remote_prefix",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, true),
      .action = commands::notAvailable("clean-db"),
      .options = {},
  };
}

}  // namespace tesk
