// sync: one-way synchronisation of a local directory to the bucket.
#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/sync.h"
#include "tesk/state/config.h"
#include "tesk/state/db.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// Gathers everything before the single Sync call, so a bad worker count or rule ends the run with
// nothing synchronised.
void syncAction(Context& ctx) {
  const auto& args = ctx.Args();
  const std::string local = args.empty() ? std::string() : args[0];
  // Without a second argument the target is the session's current directory, so session must be
  // set before the action runs.
  const std::string remote = args.size() >= 2 ? args[1] : session->CWD;
  const int64_t workers = ctx.Int("w");
  commands::checkWorkers(workers);
  SyncOptions opts{.run = commands::runOptions(ctx), .deleteVanished = ctx.Bool("delete"), .strong = ctx.Bool("strong")};
  // The worker count is the one run option that runOptions leaves to its caller.
  opts.run.workers = int(workers);
  session->Sync(local, remote, opts);
}

}  // namespace

// The pre-check is a wrapper: the database test comes first, then the usual check, which is built
// once with the description and captured by value.
Command NewSyncCommand() {
  return Command{
      .name = "sync",
      .usage = "Sync local directory to Nimbra",
      .argsUsage = "<local-path> [remote-path]",
      .remoteArgs = RemoteArgs::at({1}),
      .argCount = {0, 2},
      .before = [check = CreateInitCheckFunc(true, true)](Context& ctx) -> std::optional<ExitError> {
        // A database that someone else may change ends the run before any
        // request.
        if (!ctx.Args().empty()) {
          // Skipped when there are no arguments, in which case only the usual check decides. An
          // error converts to true, so the block runs on failure.
          if (common::Error err = checkDBDir()) {
            Print("db %v %s", err, getDBName());  // as initDB says it
            // Returning here means the captured check is not run, and the caller gets the status
            // -1 with the message.
            return ExitError{-1, "sync: init database: " + err.text()};
          }
        }
        // Its result is returned unchanged, so a refusal there counts just as one from the
        // database test.
        return check(ctx);
      },
      .action = syncAction,
      .options =
          {
              {"w", OptionKind::Int, "5", "max concurrent threads (1-10)"},
              {"delete", OptionKind::Switch, "", "delete extraneous files from last sync"},
              {"strong", OptionKind::Switch, "", "strong consistency"},
              commands::kExcludeOption,
              commands::kIncludeOption,
              commands::kExcludeFromOption,
              commands::kIncludeFromOption,
              commands::kDryRunOption,
          },
  };
}

}  // namespace tesk
