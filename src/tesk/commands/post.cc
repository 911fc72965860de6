#include "tesk/commands/pending.h"

namespace tesk {

Command NewPostCommand() {
  return Command{
      .name = "post",
      .usage = "Post async process task",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, true),
      .action = commands::notAvailable("post"),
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
      .action = commands::notAvailable("purge"),
      .options = {{"list", OptionKind::String, "", "file which contains urls"}},
  };
}

}  // namespace tesk
