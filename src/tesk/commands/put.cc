// put: one local file or tree, or a web URL, to the bucket.
#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/ops/put.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// Missing arguments are replaced, not refused: no local path becomes an empty string, and no
// remote path becomes "./". Session's Put therefore has to deal with an empty source.
void putAction(Context& ctx) {
  const auto& args = ctx.Args();
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  PutOptions opts{.run = commands::runOptions(ctx)};
  // Set after runOptions, which does not fill in workers; w is within 1-10 by now, so the cast is
  // exact.
  opts.run.workers = int(w);
  session->Put(args.empty() ? "" : args[0], args.size() > 1 ? args[1] : "./", opts);
}

}  // namespace

// Indexes count from zero, so at({1}) marks the second argument, the remote path, and leaves the
// local one out. The third argCount value is text that points users with more than two arguments
// to upload.
Command NewPutCommand() {
  return Command{
      .name = "put",
      .usage = "Put directory or file",
      .argsUsage = "<local-path | -> [remote-path]",
      .remoteArgs = RemoteArgs::at({1}),
      .argCount = {0, 2, ": use the upload command for multiple files"},
      .before = CreateInitCheckFunc(true, true),
      .action = putAction,
      .options = {{"w", OptionKind::Int, "5", "max concurrent threads (1-10)"},
                  commands::kExcludeOption,
                  commands::kIncludeOption,
                  commands::kExcludeFromOption,
                  commands::kIncludeFromOption,
                  {"checksum", OptionKind::Switch, "", commands::kUploadChecksumUsage},
                  commands::kDryRunOption},
  };
}

}  // namespace tesk
