// The synchronisation database commands: get-db and clean-db.
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/ops.h"

namespace tesk {

namespace {

void getDBAction(Context& ctx) {
  const auto& args = ctx.Args();
  // The indexing below needs both arguments, so this call must not return. The text printed
  // doubles as a short usage line.
  if (args.size() != 2) PrintErrorAndExit("get-db local remote");
  ops::GetDB(args[0], args[1]);
}

// Works as getDBAction does, with the same order of arguments, local first and remote second;
// swapping them would look up the wrong pair.
void cleanDBAction(Context& ctx) {
  const auto& args = ctx.Args();
  if (args.size() != 2) PrintErrorAndExit("clean-db local remote");
  ops::CleanDB(args[0], args[1]);
}

}  // namespace

Command NewGetDBCommand() {
  return Command{
      .name = "get-db",
      .usage = "get db value",
      .argsUsage = "<local-path> <remote-path>",
      .argCount = {2, 2},
      .before = CreateInitCheckFunc(true, true),
      .action = getDBAction,
      .options = {},
  };
}

// The two arguments are prefixes here, where get-db takes paths, so one call can concern more than
// a single entry.
Command NewCleanDBCommand() {
  return Command{
      .name = "clean-db",
      .usage = "clean db by local_prefx and remote_prefix",
      .argsUsage = "<local-prefix> <remote-prefix>",
      .argCount = {2, 2},
      .before = CreateInitCheckFunc(true, true),
      .action = cleanDBAction,
      .options = {},
  };
}

}  // namespace tesk
