// The CDN cache command: purge.
#include "tesk/front/command.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// Arguments and list file are both handed on, so one call can carry either or both; without -list
// the second value is empty.
void purgeAction(Context& ctx) { session->Purge(ctx.Args(), ctx.String("list")); }

}  // namespace

// No argCount is given, since the usage allows any number of URLs.
Command NewPurgeCommand() {
  return Command{
      .name = "purge",
      .usage = "refresh CDN cache",
      .argsUsage = "[-list file] [url...]",
      .before = CreateInitCheckFunc(true, true),
      .action = purgeAction,
      .options = {{"list", OptionKind::String, "", "file which contains urls"}},
  };
}

}  // namespace tesk
