// The synchronisation database commands: get-db and clean-db.
#include "tesk/command.h"
#include "tesk/console.h"
#include "tesk/db.h"

namespace tesk {

namespace {

// Both paths are used exactly as typed: records are keyed by the texts sync
// was given, not by where they point.
void getDBAction(Context& ctx) {
  const auto& args = ctx.Args();
  if (args.size() != 2) PrintErrorAndExit("get-db local remote");
  if (auto err = initDB()) PrintErrorAndExit("get-db: init database: %v", err);
  auto value = getDBValue(args[0], args[1]);
  if (value.err) PrintErrorAndExit("get-db: %v", value.err);
  Print("%s", value.value ? encodeDBValue(*value.value, "  ") : std::string("null"));
}

void cleanDBAction(Context& ctx) {
  const auto& args = ctx.Args();
  if (args.size() != 2) PrintErrorAndExit("clean-db local remote");
  if (auto err = initDB()) PrintErrorAndExit("clean-db: init database: %v", err);
  delDBValues(args[0], args[1]);
}

}  // namespace

Command NewGetDBCommand() {
  return Command{
      .name = "get-db",
      .usage = "get db value",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, true),
      .action = getDBAction,
      .options = {},
  };
}

Command NewCleanDBCommand() {
  return Command{
      .name = "clean-db",
      .usage = "clean db by local_prefx and remote_prefix",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, true),
      .action = cleanDBAction,
      .options = {},
  };
}

}  // namespace tesk
