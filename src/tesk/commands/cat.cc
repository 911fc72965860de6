// cat: objects' bytes to standard output.
#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/ops/cat.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

void catAction(Context& ctx) {
  const int64_t w = ctx.Int("w");
  // The count is checked while still 64 bits wide; narrowed to int first, a huge number could wrap
  // into the accepted range.
  commands::checkWorkers(w);
  CatOptions opts{.run = commands::runOptions(ctx)};
  opts.run.workers = int(w);
  session->Cat(ctx.Args(), opts);
}

}  // namespace

// No argCount is set here: the action hands over the whole argument list, so one call can name
// several objects, written through the same run options.
Command NewCatCommand() {
  return Command{
      .name = "cat",
      .usage = "Write objects to standard output",
      .argsUsage = "<remote-path>...",
      .remoteArgs = RemoteArgs::every(),
      .before = CreateInitCheckFunc(true, true),
      .action = catAction,
      .options = {{"w", OptionKind::Int, "5", "connections for the ranges of a large object (1-10)"}},
  };
}

}  // namespace tesk
