// The processing task command: post.
#include "tesk/front/command.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// The values go by position as app, notify, task, which is not the order of the usage line. An
// option left out arrives as an empty string, its default.
void postAction(Context& ctx) { session->PostTask(ctx.String("app"), ctx.String("notify"), ctx.String("task")); }

}  // namespace

// Input comes from the named options alone, hence the argument count of zero.
Command NewPostCommand() {
  return Command{
      .name = "post",
      .usage = "Post async process task",
      .argsUsage = "-app name -task file [-notify url]",
      .argCount = {0, 0},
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

}  // namespace tesk
