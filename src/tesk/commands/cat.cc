// cat: objects' bytes to standard output.
#include "tesk/front/command.h"
#include "tesk/commands/options.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

void catAction(Context& ctx) {
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  session->Cat(ctx.Args(), int(w));
}

}  // namespace

Command NewCatCommand() {
  return Command{
      .name = "cat",
      .usage = "Write objects to standard output",
      .argsUsage = "<remote-path>...",
      .before = CreateInitCheckFunc(true, true),
      .action = catAction,
      .options = {{"w", OptionKind::Int, "5", "connections for the ranges of a large object (1-10)"}},
  };
}

}  // namespace tesk
