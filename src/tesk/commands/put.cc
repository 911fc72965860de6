#include "tesk/commands/pending.h"

namespace tesk {

Command NewPutCommand() {
  return Command{
      .name = "put",
      .usage = "Put directory or file",
      .argsUsage = "<local-path> [remote-path]",
      .before = CreateInitCheckFunc(true, true),
      .action = commands::notAvailable("put"),
      .options = {{"w", OptionKind::Int, "5", "max concurrent threads"}},
  };
}

Command NewUploadCommand() {
  return Command{
      .name = "upload",
      .usage = "upload multiple directory or file or http url",
      .argsUsage = "[local-path...] [url...] [--remote remote-path]",
      .before = CreateInitCheckFunc(true, true),
      .action = commands::notAvailable("upload"),
      .options =
          {
              {"w", OptionKind::Int, "5", "max concurrent threads"},
              {"remote", OptionKind::String, "./", "remote path"},
          },
  };
}

}  // namespace tesk
