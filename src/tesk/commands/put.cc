// The upload commands: put and upload.
#include "tesk/command.h"
#include "tesk/commands/options.h"
#include "tesk/config.h"
#include "tesk/session.h"

namespace tesk {

namespace {

const char* const kChecksumUsage = "send the MD5 of each file, so the service refuses bytes changed on the way";

void putAction(Context& ctx) {
  const auto& args = ctx.Args();
  if (args.size() > 2) {
    Print("Use the upload command instead of the put command for multiple file uploads");
    return;
  }
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  commands::applyFilterOptions(ctx);
  session->uploads.checksum = ctx.Bool("checksum");
  commands::applyDryRunOption(ctx);
  session->Put(args.empty() ? "" : args[0], args.size() > 1 ? args[1] : "./", int(w));
}

void uploadAction(Context& ctx) {
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  commands::applyFilterOptions(ctx);
  session->uploads.checksum = ctx.Bool("checksum");
  commands::applyDryRunOption(ctx);
  session->Upload(ctx.Args(), ctx.String("remote"), int(w));
}

}  // namespace

Command NewPutCommand() {
  return Command{
      .name = "put",
      .usage = "Put directory or file",
      .argsUsage = "<local-path> [remote-path]",
      .before = CreateInitCheckFunc(true, true),
      .action = putAction,
      .options = {{"w", OptionKind::Int, "5", "max concurrent threads"},
                  commands::kExcludeOption,
                  commands::kIncludeOption,
                  {"checksum", OptionKind::Switch, "", kChecksumUsage},
                  commands::kDryRunOption},
  };
}

Command NewUploadCommand() {
  return Command{
      .name = "upload",
      .usage = "upload multiple directory or file or http url",
      .argsUsage = "[local-path...] [url...] [--remote remote-path]",
      .before = CreateInitCheckFunc(true, true),
      .action = uploadAction,
      .options =
          {
              {"w", OptionKind::Int, "5", "max concurrent threads"},
              {"remote", OptionKind::String, "./", "remote path"},
              commands::kExcludeOption,
              commands::kIncludeOption,
              {"checksum", OptionKind::Switch, "", kChecksumUsage},
              commands::kDryRunOption,
          },
  };
}

}  // namespace tesk
