// The download command.
#include <string>

#include "tesk/commands/options.h"
#include "tesk/front/command.h"
#include "tesk/front/console.h"
#include "tesk/ops/get.h"
#include "tesk/ops/match.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// Turns the arguments into one of three session calls: bytes to standard output, a name range, or
// a plain get. The combinations that cannot work together are refused before any of them starts.
void getAction(Context& ctx) {
  const auto& args = ctx.Args();
  std::string remote = args.empty() ? "" : args[0];
  // A missing save path means the current local directory.
  const std::string local = args.size() > 1 ? args[1] : "./";

  GetOptions opts;
  MatchConfig& mc = opts.match;
  // From here on remote holds only the path part; the pattern travels separately in the match
  // settings, and the messages below show the path without it.
  WildcardSplit split = splitWildcard(remote);
  remote = split.path;
  mc.Wildcard = split.wildcard;
  if (!ctx.String("start").empty()) mc.Start = ctx.String("start");
  if (!ctx.String("end").empty()) mc.End = ctx.String("end");
  // The filter is parsed straight into the match settings, so a bad value has to end the command
  // before they are used.
  if (common::Error err = parseMTime(ctx.String("mtime"), mc)) {
    commands::BadValueAndExit("get %s: parse mtime: %v", remote, err);
  }
  const int64_t w = ctx.Int("w");
  commands::checkWorkers(w);
  // This assignment replaces the whole run structure, so the worker count has to be set after it
  // or it would be lost.
  opts.run = commands::runOptions(ctx);
  opts.run.workers = int(w);
  opts.cont = ctx.Bool("c");
  opts.deleteExtra = ctx.Bool("delete");
  // A name range or a pattern fetches part of a directory: the rest is not
  // extraneous.
  if (opts.deleteExtra && (!mc.Start.empty() || !mc.End.empty() || !mc.Wildcard.empty())) {
    // Deleting goes by what the get covers: with --start b, local files named a and below would
    // look like leftovers although the service still holds them.
    commands::refuseUsage(ctx, "--delete cannot be used with a name range or a pattern");
  }

  if (local == "-") {
    // One file's bytes, nothing else, to standard output.
    if (!mc.Start.empty() || !mc.End.empty() || !mc.Wildcard.empty() || ctx.Bool("c")) {
      // The same three match settings as above are refused here, along with -c, because several
      // files would run together in one stream and a stream has no earlier part to resume from.
      PrintErrorAndExit("get %s -: standard output takes one file: no -c, name range or pattern", remote);
    }
    session->GetToStdout(remote, opts);
  } else if (!mc.Start.empty() || !mc.End.empty()) {
    // Either bound alone is enough to come here. A pattern given along with it is not dropped, as
    // it goes on inside opts.
    session->GetStartBetweenEndFiles(remote, local, opts);
  } else {
    session->Get(remote, local, opts);
  }
}

}  // namespace

// Only argument 0 is marked as remote; the second is a local path or "-". That dash is compared as
// a whole word, so "./-" still names a file.
Command NewGetCommand() {
  return Command{
      .name = "get",
      .usage = "Get directory or file",
      .argsUsage = "[-c] <remote-path> [save-path | -]",
      .remoteArgs = RemoteArgs::at({0}),
      .argCount = {0, 2},
      .before = CreateInitCheckFunc(true, true),
      .action = getAction,
      .options =
          {
              {"w", OptionKind::Int, "5", "max concurrent threads (1-10)"},
              {"c", OptionKind::Switch, "", "continue download, Resume Broken Download"},
              {"mtime", OptionKind::String, "", commands::kMtimeUsage},
              {"start", OptionKind::String, "", "file download range starting location"},
              {"end", OptionKind::String, "", "file download range ending location"},
              {"checksum", OptionKind::Switch, "",
               "check each file's bytes against the MD5 the service holds for it"},
              {"delete", OptionKind::Switch, "",
               "after a directory get, remove local entries below the target that the service does not hold"},
              commands::kExcludeOption,
              commands::kIncludeOption,
              commands::kExcludeFromOption,
              commands::kIncludeFromOption,
              commands::kDryRunOption,
          },
  };
}

}  // namespace tesk
