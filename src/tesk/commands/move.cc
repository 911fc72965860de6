// mv and cp: objects moved or copied on the service.
#include <string>
#include <vector>

#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/move.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// The sources and the target of mv or cp; fewer than two arguments end the
// run before any request.
void serverTransferAction(Context& ctx, bool move) {
  // Shared by both commands, with move as the only difference between them. Neither description
  // sets argCount, so the lower bound is enforced here.
  const auto& args = ctx.Args();
  // refuseUsage does not return, so everything below can rely on at least two arguments. With the
  // single argument a, the reason reads "missing destination after a".
  if (args.size() < 2) commands::refuseUsage(ctx, "missing destination after " + (args.empty() ? "" : args[0]));
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  MoveOptions opts{.run = commands::runOptions(ctx)};
  // runOptions leaves the worker count alone, so it is set afterwards. The check has already held
  // w to 1-10, so narrowing to int loses nothing.
  opts.run.workers = int(w);
  // The last argument is the target and the rest are sources: a b dir gives srcs {a, b} and target
  // dir.
  const std::vector<std::string> srcs(args.begin(), args.end() - 1);
  if (move) {
    session->Mv(srcs, args.back(), opts);
  } else {
    session->Cp(srcs, args.back(), opts);
  }
}

// One list for both commands, so an option added here reaches mv and cp alike.
std::vector<OptionSpec> serverTransferOptions() {
  return {{"w", OptionKind::Int, "5", "max concurrent requests (1-10)"}, commands::kExcludeOption,
          commands::kIncludeOption, commands::kExcludeFromOption, commands::kIncludeFromOption,
          commands::kDryRunOption};
}

}  // namespace

// The lambda captures nothing; it only fixes move to true.
Command NewMvCommand() {
  return Command{
      .name = "mv",
      .usage = "Move directories or files on the service",
      .argsUsage = "<remote-path>... <remote-target>",
      .remoteArgs = RemoteArgs::every(),
      .before = CreateInitCheckFunc(true, true),
      .action = [](Context& ctx) { serverTransferAction(ctx, true); },
      .options = serverTransferOptions(),
  };
}

Command NewCpCommand() {
  return Command{
      .name = "cp",
      .usage = "Copy directories or files on the service",
      .argsUsage = "<remote-path>... <remote-target>",
      .remoteArgs = RemoteArgs::every(),
      .before = CreateInitCheckFunc(true, true),
      .action = [](Context& ctx) { serverTransferAction(ctx, false); },
      .options = serverTransferOptions(),
  };
}

}  // namespace tesk
