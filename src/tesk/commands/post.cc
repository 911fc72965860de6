// The service task commands: post and purge.
#include "tesk/command.h"
#include "tesk/config.h"
#include "tesk/session.h"

namespace tesk {

namespace {

void postAction(Context& ctx) { session->PostTask(ctx.String("app"), ctx.String("notify"), ctx.String("task")); }

void purgeAction(Context& ctx) { session->Purge(ctx.Args(), ctx.String("list")); }

}  // namespace

Command NewPostCommand() {
  return Command{
      .name = "post",
      .usage = "Post async process task",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, true),
      .action = postAction,
      .options =
          {
              {"app", OptionKind::String, "", "app name"},
              {"notify", OptionKind::String, "", "notify url"},
              {"task", OptionKind::String, "", "task file"},
          },
  };
}

Command NewPurgeCommand() {
  return Command{
      .name = "purge",
      .usage = "refresh CDN cache",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, true),
      .action = purgeAction,
      .options = {{"list", OptionKind::String, "", "file which contains urls"}},
  };
}

}  // namespace tesk
