// upload: many local files and trees under one remote directory.
#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/ops/put.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// Arguments go through whole and unsorted, local paths and URLs mixed, and an empty list is not
// refused here.
void uploadAction(Context& ctx) {
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  UploadOptions opts{.run = commands::runOptions(ctx)};
  // Follows the range check, so the cast cannot lose anything, and follows runOptions, which
  // leaves workers unset.
  opts.run.workers = int(w);
  session->Upload(ctx.Args(), ctx.String("remote"), opts);
}

}  // namespace

// The target is the --remote option, "./" by default, because each positional argument is a
// source. That is also why there is neither an argCount nor a remoteArgs entry, unlike put, where
// the second argument is the target.
Command NewUploadCommand() {
  return Command{
      .name = "upload",
      .usage = "upload multiple directory or file or http url",
      .argsUsage = "[local-path...] [url...] [--remote remote-path]",
      .before = CreateInitCheckFunc(true, true),
      .action = uploadAction,
      .options =
          {
              {"w", OptionKind::Int, "5", "max concurrent threads (1-10)"},
              {"remote", OptionKind::String, "./", "remote path"},
              commands::kExcludeOption,
              commands::kIncludeOption,
              commands::kExcludeFromOption,
              commands::kIncludeFromOption,
              {"checksum", OptionKind::Switch, "", commands::kUploadChecksumUsage},
              commands::kDryRunOption,
          },
  };
}

}  // namespace tesk
