/*
 * Checks the command-line front end at three levels: parsing and dispatch in-process, the table of
 * real commands, and the built program run as a child process. The in-process tests mostly go
 * through runApp, which hands a small made-up app to tesk::RunApp and captures both output
 * streams; that app's hook and action copy what they were given into a global, which the test then
 * compares. Because of that global, results must be read before the next run. The child-process
 * tests use a temporary profile directory and loopback endpoints, so they depend on neither a
 * user's login nor a network service.
 */
#include "tesk/front/app.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "capture.h"
#include "support/test_support.h"
#include "tesk/front/console.h"

namespace {

using tesktest::FdCapture;

// What the hook and the action of the test command saw.
struct Seen {
  // The defaults mark "never reached": numFlags, c and w start at -1, while a parsed command line
  // without options gives 0, 0 and 5. A run that stops early therefore cannot look like one that
  // saw the default values.
  bool before = false, action = false;
  std::vector<std::string> args;
  int numFlags = -1;
  bool r = false;
  int64_t c = -1, w = -1;
  std::string mtime, remote, name;
};

// Global because the lambdas in testApp capture nothing and need somewhere to write. runApp
// replaces it at the start of a run.
Seen seen;
// Returned by the hook of "one". Empty lets the action run; a value stops the command, whatever
// its status. runApp does not clear it, so a test that sets it must reset it, or later runs of
// "one" stop in the hook too.
std::optional<tesk::ExitError> beforeResult;

// Called from the hook and again from the action of "one". After a full run the fields hold what
// the action saw; after a stopped run they hold what the hook saw. The option names are those
// declared by "one", and the action of "two" sets its flag without calling this.
void record(tesk::Context& ctx) {
  seen.args = ctx.Args();
  seen.numFlags = ctx.NumFlags();
  seen.r = ctx.Bool("r");
  seen.c = ctx.Int("c");
  seen.w = ctx.Int("w");
  seen.mtime = ctx.String("mtime");
  seen.remote = ctx.String("remote");
  seen.name = ctx.CommandName();
}

tesk::App testApp() {
  tesk::App app;
  app.name = "tesk";
  app.usage = "a tool for driving Nimbra Storage";
  app.version = "v9 test/arch compiler";
  app.author = "A <a@example.com>";
  tesk::Command one{
      .name = "one",
      .usage = "First command",
      .argsUsage = "<remote-path>",
      .before =
          [](tesk::Context& ctx) {
            // Set before beforeResult is returned, so a run that the hook stops still shows that
            // the hook was reached.
            seen.before = true;
            record(ctx);
            return beforeResult;
          },
      .action =
          [](tesk::Context& ctx) {
            seen.action = true;
            record(ctx);
          },
      .options =
          {
              {"r", tesk::OptionKind::Switch, "", "reverse order"},
              {"c", tesk::OptionKind::Int, "0", "max items to list"},
              {"w", tesk::OptionKind::Int, "5", "max concurrent threads"},
              {"mtime", tesk::OptionKind::String, "", "modified n*24 hours ago"},
              {"remote", tesk::OptionKind::String, "./", "remote path"},
          },
  };
  // Covers the command without a pre-check: the hook is null and there are no options, so RunApp
  // has to go straight to the action.
  tesk::Command two{.name = "two", .usage = "Second command", .argsUsage = "", .before = nullptr,
                    .action = [](tesk::Context&) { seen.action = true; }, .options = {}};
  // The order matters: the completion and help tests expect "one" to be listed ahead of "two".
  app.commands = {one, two};
  return app;
}

struct AppRun {
  int status;
  std::string out, err;
};

// Takes the words after the program name and puts "tesk" in front itself. An empty vector thus
// stands for a bare "tesk".
AppRun runApp(std::vector<std::string> args) {
  seen = Seen{};
  // The flag belongs to the process, and a run with -q turns it off. Setting it here keeps one
  // quiet run from affecting the next.
  tesk::IsVerbose = true;
  args.insert(args.begin(), "tesk");
  FdCapture err(STDERR_FILENO);
  FdCapture out(STDOUT_FILENO);
  int status = tesk::RunApp(testApp(), args);
  // Braced initialisers are evaluated left to right, so standard output is finished before
  // standard error, the reverse of the order in which the captures began.
  return {status, out.finish(), err.finish()};
}

// The brackets keep the borders between arguments visible: {"a", "b"} gives "[a][b]", a single
// empty argument gives "[]", and no arguments give "". Plain concatenation could not tell {"ab"}
// from {"a", "b"}.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += "[" + x + "]";
  return s;
}

// A row states the values of all the options, not just the one it sets, so it also proves that the
// others kept their defaults: c 0, w 5, mtime empty, remote "./". An option that needs a value
// takes the next word even when that starts with a dash, as in "-c -3", while a switch takes a
// value only through "=", so in "-r --remote /up" the second option is still parsed.
TEST(RunApp, OptionSyntax) {
  struct Case {
    std::vector<std::string> argv;
    std::string args;
    // Counts the options that were set, not how often: "-w 2 -w 7" is 1. Setting an option to its
    // default or to false still counts, so "-r=1 -c=0" is 2 and "-r=F" is 1.
    int numFlags;
    bool r;
    // The rows reach both ends of the 64-bit range. The lower end, -9223372036854775808, has no
    // positive counterpart in int64_t, so a parser that read the digits first and negated them
    // afterwards would overflow there.
    int64_t c, w;
    std::string mtime, remote;
  } cases[] = {
      {{"one"}, "", 0, false, 0, 5, "", "./"},
      {{"one", "-mtime", "+3", "x"}, "[x]", 1, false, 0, 5, "+3", "./"},
      {{"one", "--mtime", "+3"}, "", 1, false, 0, 5, "+3", "./"},
      {{"one", "-mtime", "-3"}, "", 1, false, 0, 5, "-3", "./"},
      {{"one", "--mtime=-3"}, "", 1, false, 0, 5, "-3", "./"},
      {{"one", "-w=3"}, "", 1, false, 0, 3, "", "./"},
      {{"one", "-w", "3"}, "", 1, false, 0, 3, "", "./"},
      {{"one", "--w", "3"}, "", 1, false, 0, 3, "", "./"},
      {{"one", "-c", "-3"}, "", 1, false, -3, 5, "", "./"},
      {{"one", "-c", "+3"}, "", 1, false, 3, 5, "", "./"},
      {{"one", "-c=9223372036854775807"}, "", 1, false, INT64_MAX, 5, "", "./"},
      {{"one", "-c=-9223372036854775808"}, "", 1, false, INT64_MIN, 5, "", "./"},
      {{"one", "-r=1", "-c=0"}, "", 2, true, 0, 5, "", "./"},
      {{"one", "-r=F"}, "", 1, false, 0, 5, "", "./"},
      // options after positional arguments
      {{"one", "a", "-c", "4", "b", "-r", "--remote", "/up"}, "[a][b]", 3, true, 4, 5, "", "/up"},
      {{"one", "-r=false"}, "", 1, false, 0, 5, "", "./"},
      {{"one", "-r=true", "x"}, "[x]", 1, true, 0, 5, "", "./"},
      // the last of a repeated option wins
      {{"one", "-w", "2", "-w", "7"}, "", 1, false, 0, 7, "", "./"},
      // "--" ends the options; a lone "-" is an argument
      {{"one", "--", "-r", "-w"}, "[-r][-w]", 0, false, 0, 5, "", "./"},
      {{"one", "-", "-r"}, "[-]", 1, true, 0, 5, "", "./"},
      {{"one", "--remote", ""}, "", 1, false, 0, 5, "", ""},
  };
  for (const auto& k : cases) {
    std::string label;
    for (const auto& a : k.argv) label += a + " ";
    AppRun r = runApp(k.argv);
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, "") << label;
    // Fatal, because without both calls the fields below would still hold the defaults of a fresh
    // Seen and the comparisons would only add noise. It leaves the whole test, so later rows are
    // not tried.
    ASSERT_TRUE(seen.before && seen.action) << label << r.out;
    EXPECT_EQ(seen.name, "one");
    EXPECT_EQ(join(seen.args), k.args) << label;
    EXPECT_EQ(seen.numFlags, k.numFlags) << label;
    EXPECT_EQ(seen.r, k.r) << label;
    EXPECT_EQ(seen.c, k.c) << label;
    EXPECT_EQ(seen.w, k.w) << label;
    EXPECT_EQ(seen.mtime, k.mtime) << label;
    EXPECT_EQ(seen.remote, k.remote) << label;
  }
}

// A command line that cannot run ends with status 2: the reason and a
// pointer to the help on standard error, nothing on standard output.
TEST(RunApp, UsageErrorsEndWithStatusTwoAndAPointerToTheHelp) {
  // The pointer depends on where parsing failed. A bad option after the command's name points to
  // that command's help; one before it points to the general help. The prefix differs as well:
  // "Incorrect Usage:" for the command, "Incorrect Usage." for the global options.
  const std::string one = "\nRun 'tesk help one' for usage.\n", global = "\nRun 'tesk help' for usage.\n";
  struct Case {
    std::vector<std::string> argv;
    // Compared as a prefix, so a row may stop early where the rest of the wording does not matter.
    // Messages name the option with one dash however it was typed: "--auth" is reported as
    // "-auth". Letters are not bundled either: "-rw" is looked up as one name and not found.
    std::string wantStart;
    std::string wantPointer;
  } cases[] = {
      // a global option after the command's name
      {{"one", "-q"}, "Incorrect Usage: flag provided but not defined: -q (-q is an option of tesk itself: it goes "
                      "before the command, as in tesk -q one ...)\n", one},
      {{"one", "x", "--quiet"}, "Incorrect Usage: flag provided but not defined: -quiet (-quiet is an option", one},
      {{"one", "--auth", "x"}, "Incorrect Usage: flag provided but not defined: -auth (-auth is an option", one},
      {{"one", "-w"}, "Incorrect Usage: flag needs an argument: -w\n", one},
      {{"one", "-w", "many"}, "Incorrect Usage: ", one},
      {{"one", "-rw", "3"}, "Incorrect Usage: flag provided but not defined: -rw", one},
      // bad values: empty, out of range, not a number, not a truth value
      {{"one", "-w="}, "Incorrect Usage: invalid value \"\" for flag -w: parse error\n", one},
      {{"one", "-c", "99999999999999999999"},
       "Incorrect Usage: invalid value \"99999999999999999999\" for flag -c: value out of range\n", one},
      {{"one", "-c=-99999999999999999999"}, "Incorrect Usage: invalid value \"-99999999999999999999\" for flag -c: value out of range", one},
      {{"one", "-w", "3.5"}, "Incorrect Usage: invalid value \"3.5\" for flag -w: parse error", one},
      {{"one", "-w", " 3"}, "Incorrect Usage: invalid value \" 3\" for flag -w: parse error", one},
      {{"one", "-r="}, "Incorrect Usage: invalid boolean value \"\" for -r: parse error\n", one},
      {{"one", "-r=yes"}, "Incorrect Usage: invalid boolean value \"yes\" for -r: parse error", one},
      {{"-q=maybe", "one"}, "Incorrect Usage. invalid boolean value \"maybe\" for -q: parse error\n", global},
      {{"--nosuch", "one"}, "Incorrect Usage. flag provided but not defined: -nosuch\n", global},
      {{"--auth"}, "Incorrect Usage. flag needs an argument: -auth\n", global},
  };
  for (const auto& k : cases) {
    AppRun r = runApp(k.argv);
    EXPECT_EQ(r.status, 2) << k.argv[0];
    // rfind with position 0 can only match at the very start, which makes this a "starts with"
    // test that does not scan the rest of the text. The same idiom is used further down.
    EXPECT_EQ(r.err.rfind(k.wantStart, 0), 0u) << r.err;
    // An "ends with" test: the distance from the last match to the end must equal the pointer's
    // own length. With 100 characters of output and the 32-character pointer for "one", the match
    // has to be at 68. A missing pointer makes rfind return npos, and the unsigned subtraction
    // then wraps to 101.
    EXPECT_EQ(r.err.size() - r.err.rfind(k.wantPointer), k.wantPointer.size()) << r.err;
    // The newline that ends the reason is also the first character of the pointer, so two newlines
    // in total mean two lines, with no help text printed after them.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(seen.before || seen.action);
  }
}

TEST(RunApp, GlobalQuietOptionBeforeTheSubCommand) {
  for (std::string q : {"-q", "--q", "-quiet", "--quiet", "--quiet=true"}) {
    AppRun r = runApp({q, "one"});
    EXPECT_EQ(r.status, 0) << q;
    EXPECT_TRUE(seen.action) << q;
    // runApp set the flag to true just before, so a false here comes from the option in this run.
    EXPECT_FALSE(tesk::IsVerbose.load()) << q;
  }
  runApp({"one"});
  EXPECT_TRUE(tesk::IsVerbose.load());
  // Leaves the flag on for tests that call tesk::RunApp directly and so skip the reset in runApp.
  tesk::IsVerbose = true;
}

TEST(RunApp, HelpVersionAndCompletion) {
  struct Case {
    std::vector<std::string> argv;
    // The completion rows show how names are spelled: one letter gets one dash, longer names get
    // two. "help" and "h" are not in testApp; RunApp adds them after the registered commands.
    std::string want;  // exact standard output
  } cases[] = {
      {{"-v"}, "tesk version v9 test/arch compiler\n"},
      {{"--version"}, "tesk version v9 test/arch compiler\n"},
      {{"--generate-bash-completion"}, "one\ntwo\nhelp\nh\n"},
      {{"one", "--generate-bash-completion"}, "-r\n-c\n-w\n--mtime\n--remote\n"},
  };
  for (const auto& k : cases) {
    AppRun r = runApp(k.argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, k.want) << k.argv[0];
    EXPECT_FALSE(seen.before || seen.action);
  }

  const std::string appHelpStart = "NAME:\n   tesk - a tool for driving Nimbra Storage\n";
  // An empty command line, or one with nothing but a global option such as -q, is a request for
  // the general help and succeeds with status 0.
  for (auto argv : std::vector<std::vector<std::string>>{{}, {"help"}, {"h"}, {"-h"}, {"--help"}, {"-q"}}) {
    AppRun r = runApp(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(appHelpStart, 0), 0u) << r.out;
    // The newline and indent tie the match to an entry in the command list, so the same word
    // inside running text does not count.
    auto one = r.out.find("\n   one ");
    auto two = r.out.find("\n   two ");
    auto help = r.out.find("\n   help, h ");
    EXPECT_NE(r.out.find(" First command\n"), std::string::npos);
    // npos is the largest size_t, so a missing "one" or "two" already fails its "<" comparison. A
    // missing "help" would pass as larger than "two", which is why it is tested by itself.
    EXPECT_TRUE(one < two && two < help && help != std::string::npos) << r.out;
    EXPECT_NE(r.out.find("v9 test/arch compiler"), std::string::npos);
    EXPECT_NE(r.out.find("A <a@example.com>"), std::string::npos);
    EXPECT_NE(r.out.find("--quiet, -q"), std::string::npos);
    EXPECT_NE(r.out.find("--auth value"), std::string::npos);
  }

  // A sub-command's help: its options and argument usage, shown before the
  // pre-check runs.
  for (auto argv : std::vector<std::vector<std::string>>{{"help", "one"}, {"one", "-h"}, {"one", "x", "--help"}}) {
    AppRun r = runApp(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("NAME:\n   tesk one - First command\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("tesk one [command options] <remote-path>"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-w value"), std::string::npos) << r.out;
    // Help prints a number's default bare and a string's default in quotes, as the check for "./"
    // below shows.
    EXPECT_NE(r.out.find("max concurrent threads (default: 5)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--remote value"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("remote path (default: \"./\")"), std::string::npos) << r.out;
    EXPECT_FALSE(seen.before || seen.action);
  }
}

// Repeatable options keep every value in command-line order, also across
// two of them; "long, x" gives a long name its one-letter form.
TEST(RunApp, ListOptionsAndShortForms) {
  bool dry = false;
  int flags = -1;
  std::vector<std::pair<std::string, std::string>> listed;
  // Built once and run for all the rows, unlike runApp, which makes a new app per call. The action
  // below captures the three locals above by reference, so they have to stay alive as long as the
  // app is run.
  tesk::App app = testApp();
  app.commands.push_back(tesk::Command{
      .name = "three",
      .usage = "Third command",
      .argsUsage = "",
      .before = nullptr,
      .action =
          [&](tesk::Context& ctx) {
            // Asked for by the long name even when the command line used -n: both spellings set
            // one option. In "-dry-run=true --n=false" the later one wins, and the two count as
            // one flag.
            dry = ctx.Bool("dry-run");
            // List options count by occurrence, unlike the others: "--ex *.o -in=*.c -ex -b --in="
            // gives 4 although just two options are involved.
            flags = ctx.NumFlags();
            // Pairs of option name and value, in the order typed. This keeps the interleaving of
            // "ex" and "in", which a separate list per option would lose. An empty value, as from
            // "--in=", is kept as a pair too.
            listed = ctx.Listed();
          },
      .options = {{"dry-run, n", tesk::OptionKind::Switch, "", "change nothing"},
                  {"ex", tesk::OptionKind::List, "", "leave out"},
                  {"in", tesk::OptionKind::List, "", "take"}},
  });
  using Listed = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::vector<std::string> argv;
    bool dry;
    int flags;
    Listed listed;
  } cases[] = {
      {{"three"}, false, 0, {}},
      {{"three", "-n"}, true, 1, {}},
      {{"three", "--dry-run"}, true, 1, {}},
      {{"three", "-dry-run=true", "--n=false"}, false, 1, {}},
      {{"three", "--ex", "*.o", "-in=*.c", "x", "-ex", "-b", "--in="},
       false,
       4,
       {{"ex", "*.o"}, {"in", "*.c"}, {"ex", "-b"}, {"in", ""}}},
      {{"three", "-n", "--", "--ex", "a"}, true, 1, {}},
  };
  for (const auto& k : cases) {
    std::string label;
    for (const auto& a : k.argv) label += a + " ";
    std::vector<std::string> argv = k.argv;
    // runApp would use a plain testApp() without "three", so the program name is added and RunApp
    // called here directly.
    argv.insert(argv.begin(), "tesk");
    // Starts the row with an empty list, so the pairs compared below come from this run alone.
    listed.clear();
    FdCapture out(STDOUT_FILENO);
    EXPECT_EQ(tesk::RunApp(app, argv), 0) << label;
    EXPECT_EQ(out.finish(), "") << label;
    EXPECT_EQ(dry, k.dry) << label;
    EXPECT_EQ(flags, k.flags) << label;
    EXPECT_EQ(listed, k.listed) << label;
  }

  FdCapture out(STDOUT_FILENO);
  tesk::RunApp(app, {"tesk", "help", "three"});
  const std::string help = out.finish();
  EXPECT_NE(help.find("--dry-run, -n  "), std::string::npos) << help;
  EXPECT_NE(help.find("--ex value     leave out (repeatable)"), std::string::npos) << help;
  FdCapture names(STDOUT_FILENO);
  tesk::RunApp(app, {"tesk", "three", "--generate-bash-completion"});
  // Completion offers both spellings of "dry-run, n", on lines of their own and with the long one
  // first.
  EXPECT_EQ(names.finish(), "--dry-run\n-n\n--ex\n--in\n");
}

TEST(RunApp, UnknownSubCommand) {
  // The name reported is the first word after any global options, so "-q nosuch x" complains about
  // "nosuch". Status 3 and a single line without a pointer to the help set this apart from the
  // usage errors, which end with 2.
  for (auto argv : std::vector<std::vector<std::string>>{{"nosuch"}, {"-q", "nosuch", "x"}, {"help", "nosuch"}}) {
    AppRun r = runApp(argv);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No help topic for 'nosuch'\n");
  }
}

TEST(RunApp, ExitErrorOfTheHookStopsTheAction) {
  struct Case {
    tesk::ExitError exit;
    // A message gets a newline added, but an empty one prints nothing at all. The "100% wrong" row
    // shows that the text is written as it stands and not used as a printf format.
    std::string wantErr;
  } cases[] = {
      {{-1, "log in to Nimbra first"}, "log in to Nimbra first\n"},
      {{0, ""}, ""},
      {{2, "100% wrong"}, "100% wrong\n"},
  };
  for (const auto& k : cases) {
    beforeResult = k.exit;
    AppRun r = runApp({"one", "x"});
    // Reset before the expectations, so the hook is back to letting commands through whatever they
    // report.
    beforeResult.reset();
    // The status comes back unchanged, -1 included. The {0, ""} row shows that the presence of an
    // ExitError stops the action, not a non-zero status.
    EXPECT_EQ(r.status, k.exit.status);
    EXPECT_EQ(r.err, k.wantErr);
    EXPECT_TRUE(seen.before);
    EXPECT_FALSE(seen.action);
  }
  // No hook at all: the action runs.
  AppRun r = runApp({"two"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(seen.action);
}

// ---- the real registry ----

std::string describe(const tesk::Command& c) {
  // Flattens a command into one comparable line: name, usage, argument usage, then "check" or
  // "none" for the hook, then name:kind:default:usage per option. The option c of "ls" becomes
  // "|c:int:0:max items to list"; an empty default shows as "::". It tells whether there is a
  // hook, not which one.
  std::string s = c.name + "|" + c.usage + "|" + c.argsUsage + "|" + (c.before ? "check" : "none");
  for (const auto& o : c.options) {
    const char* kind = o.kind == tesk::OptionKind::Switch ? "switch"
                       : o.kind == tesk::OptionKind::Int  ? "int"
                       : o.kind == tesk::OptionKind::List ? "list"
                                                          : "string";
    s += "|" + o.name + ":" + kind + ":" + o.defaultValue + ":" + o.usage;
  }
  return s;
}

TEST(CreateTeskApp, Registry) {
  const std::string mt = "file's data was last modified n*24 hours ago, same as linux find command.";
  const std::string json =
      "one JSON object a line per entry (name, path, type, size, time, content_type, md5), nothing else";
  // The option fragments shared by several commands start with their own bar, so they can be
  // appended to an entry as they are. The two texts above, mt and json, are bare usage strings and
  // go after an option's last colon.
  const std::string rules = "|exclude:list::leave out entries that match the pattern"
                            "|include:list::take entries that match the pattern (only them, when no --exclude is given)"
                            "|exclude-from:list::read --exclude rules from a file, one a line"
                            "|include-from:list::read --include rules from a file, one a line";
  const std::string dry = "|dry-run, n:switch::show what would be done, without changing anything";
  const std::string checksum = "|checksum:switch::send the MD5 of each file, so the service refuses bytes changed on the way";
  const std::vector<std::string> want = {
      "login|Log in to Nimbra|[service-name operator password]|check",
      "logout|Log out of your Nimbra account||check",
      "sessions|List all sessions||check",
      "switch|Switch to specific session|<service-name>|check",
      "info|Current session information||check",
      "cd|Change directory|<remote-path>|check",
      "pwd|Print working directory||check",
      "mkdir|Make directory|<remote-dir>|check",
      "ls|List directory or file|<remote-path>|check|r:switch::reverse order|d:switch::only show directory"
      "|color:switch::colorful output|c:int:0:max items to list|mtime:string::" + mt + "|json:switch::" + json,
      "tree|List contents of directories in a tree-like format|<remote-path>|check|color:switch::colorful output"
      "|json:switch::" + json,
      "get|Get directory or file|[-c] <remote-path> [save-path | -]|check|w:int:5:max concurrent threads (1-10)"
      "|c:switch::continue download, Resume Broken Download|mtime:string::" + mt +
          "|start:string::file download range starting location|end:string::file download range ending location"
          "|checksum:switch::check each file's bytes against the MD5 the service holds for it"
          "|delete:switch::after a directory get, remove local entries below the target that the service does not hold" +
          rules + dry,
      "put|Put directory or file|<local-path | -> [remote-path]|check|w:int:5:max concurrent threads (1-10)" + rules + checksum + dry,
      "upload|upload multiple directory or file or http url|[local-path...] [url...] [--remote remote-path]|check"
      "|w:int:5:max concurrent threads (1-10)|remote:string:./:remote path" + rules + checksum + dry,
      "rm|Remove directory or file|<remote-path>|check|d:switch::only remove directories"
      "|a:switch::remove files, directories and their contents recursively, never prompt"
      "|async:switch::remove asynchronously|mtime:string::" + mt + dry,
      "sync|Sync local directory to Nimbra|<local-path> [remote-path]|check|w:int:5:max concurrent threads (1-10)"
      "|delete:switch::delete extraneous files from last sync|strong:switch::strong consistency" + rules + dry,
      "auth|Generate auth string|[service-name operator password]|none",
      "post|Post async process task|-app name -task file [-notify url]|check|app:string::app name|notify:string::notify url|task:string::task file",
      "purge|refresh CDN cache|[-list file] [url...]|check|list:string::file which contains urls",
      "get-db|get db value|<local-path> <remote-path>|check",
      "clean-db|clean db by local_prefx and remote_prefix|<local-prefix> <remote-prefix>|check",
      "upgrade|upgrade tesk to latest version||none",
      "mv|Move directories or files on the service|<remote-path>... <remote-target>|check"
      "|w:int:5:max concurrent requests (1-10)" + rules + dry,
      "cp|Copy directories or files on the service|<remote-path>... <remote-target>|check"
      "|w:int:5:max concurrent requests (1-10)" + rules + dry,
      "du|Bytes and files per directory|[remote-path]|check|summarize, s:switch::the total only"
      "|human-readable, h:switch::sizes as info prints them (1.5MB)"
      "|max-depth, d:int:-1:print directories down to this depth only (-1: all)"
      "|json:switch::one JSON object a line per directory (path, bytes, files, dirs)"
      "|w:int:5:max concurrent listings (1-10)" + rules,
      "check|Compare a local tree with a remote one|<local-path> <remote-path>|check"
      "|w:int:5:max concurrent digests (1-10)|size-only:switch::compare sizes only, no MD5" + rules,
      "cat|Write objects to standard output|<remote-path>...|check"
      "|w:int:5:connections for the ranges of a large object (1-10)",
      "mount|Mount a remote directory as a local file system|<remote-dir> <mountpoint>|check"
      "|read-only:switch::refuse every change (EROFS)"
      "|allow-other:switch::let other users reach the mount (needs user_allow_other)"
      "|dir-cache-time:string:60s:how long listings and attributes are trusted"
      "|cache-dir:string::where written files are staged (default: .tesk.mount in the profile directory)"
      "|cache-mem:string:256M:memory for blocks read, least recently used dropped first"
      "|cache-max-size:string:10G:most bytes of existing files copied in for writing"
      "|w:int:5:connections for read-ahead and for the parts of large uploads (1-10)"
      "|debug:switch::a line on standard error per file system call and per request",
  };
  tesk::App app = tesk::CreateTeskApp();
  EXPECT_EQ(app.name, "tesk");
  EXPECT_EQ(app.usage, "a tool for driving Nimbra Storage");
  EXPECT_EQ(app.version.rfind("v0.3.8 linux/amd64 ", 0), 0u) << app.version;
  // Something has to follow the platform, but its wording is left open.
  EXPECT_GT(app.version.size(), std::string("v0.3.8 linux/amd64 ").size());
  EXPECT_FALSE(app.author.empty());
  // These, in this order; a command added since may stand anywhere among them.
  size_t at = 0;
  for (const auto& w : want) {
    // In the format of describe, the text before the first bar is the command's name.
    const std::string name = w.substr(0, w.find('|'));
    while (at < app.commands.size() && app.commands[at].name != name) ++at;
    // Reaching the end means the name is not at or after the current position. This has to be
    // fatal, because the next line indexes with at. Since at never moves back, a command
    // registered too early is reported the same way as one that is absent.
    ASSERT_LT(at, app.commands.size()) << name << " missing or out of order";
    EXPECT_EQ(describe(app.commands[at]), w);
    // Steps past the match, so the next name is searched for behind it. With login, extra, logout
    // registered, login matches at 0, extra is skipped, and logout matches at 2.
    ++at;
  }
  std::set<std::string> names;
  for (const auto& c : app.commands) {
    EXPECT_TRUE(c.action) << c.name;
    EXPECT_FALSE(c.usage.empty()) << c.name;
    // insert reports false when the name is already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(names.insert(c.name).second) << c.name << " registered twice";
  }
}

// ---- the built program ----

testsupport::RunResult tesk(std::vector<std::string> args, const std::string& profile) {
  // Runs the built program with the given words after its path. Both home variables point to the
  // caller's temporary profile, so the outcome does not depend on a configuration in the real home
  // directory.
  args.insert(args.begin(), testsupport::binDir() + "/tesk");
  testsupport::RunOptions opts;
  opts.env["USERPROFILE"] = profile;
  opts.env["HOME"] = profile;
  // Whatever runs stays on this machine: nothing listens on port 1.
  opts.env["TESK_ENDPOINT"] = "http://127.0.0.1:1";
  opts.env["TESK_PURGE_ENDPOINT"] = "http://127.0.0.1:1/purge/";
  opts.env["TESK_VERSION_URL"] = "http://127.0.0.1:1/VERSION";
  opts.env["TESK_DOWNLOAD_URL"] = "http://127.0.0.1:1";
  opts.timeout_seconds = 30;
  return testsupport::run(args, opts);
}

TEST(TeskBinary, CommandLine) {
  // Shared by the blocks below. The "ls" check relies on no configuration file having been written
  // to it.
  testsupport::TempDir profile;
  {
    auto r = tesk({"--version"}, profile.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("tesk version v0.3.8 linux/amd64 ", 0), 0u) << r.out;
  }
  const std::vector<std::string> order = {"login", "logout", "sessions", "switch", "info",   "cd",       "pwd",
                                          "mkdir", "ls",     "tree",     "get",    "put",    "upload",   "rm",
                                          "sync",  "auth",   "post",     "purge",  "get-db", "clean-db", "upgrade",
                                          "mv",    "cp",     "du",       "check",    "mount"};
  for (auto argv : std::vector<std::vector<std::string>>{{}, {"help"}}) {
    auto r = tesk(argv, profile.path());
    EXPECT_EQ(r.status, 0);
    size_t at = r.out.find("COMMANDS:");
    ASSERT_NE(at, std::string::npos) << r.out;
    for (const auto& name : order) {
      // The search starts at the previous match, so finding the names proves their order too,
      // while other commands may stand in between. The trailing space keeps "get" from matching
      // the entry of "get-db".
      size_t next = r.out.find("\n   " + name + " ", at);
      EXPECT_NE(next, std::string::npos) << name;
      // After a miss this is npos, and searching from npos finds nothing, so the remaining names
      // fail as well. The first name reported is the one to look at.
      at = next;
    }
    EXPECT_NE(r.out.find("\n   help, h", at), std::string::npos);
  }
  {
    auto r = tesk({"nosuch"}, profile.path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "No help topic for 'nosuch'\n");
  }
  {
    // Parses, then fails in the pre-check: no configuration file.
    auto r = tesk({"-q", "ls"}, profile.path());
    // The system keeps the low eight bits of an exit status, so a -1 reaches the parent as 255.
    // The message still appears although -q was given.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "open " + profile.file(".tesk.cfg") + ": No such file or directory\n"
                     "run \"tesk login\" first, or set TESK_AUTH\n");
  }
  {
    auto r = tesk({"ls", "-q"}, profile.path());
    // Status 2 instead of 255 in the same empty profile shows that options are parsed before the
    // pre-check looks for the configuration.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "Incorrect Usage: flag provided but not defined: -q (-q is an option of tesk itself: it goes before "
              "the command, as in tesk -q ls ...)\nRun 'tesk help ls' for usage.\n");
    EXPECT_EQ(r.out, "");
  }
  {
    auto r = tesk({"help", "get"}, profile.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("tesk get [command options] [-c] <remote-path> [save-path | -]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--start value"), std::string::npos) << r.out;
  }
  {
    // A completion request lists the options without running the global
    // hook, so a bad auth string is never decoded nor a session started.
    auto r = tesk({"-q", "--auth", "bogus", "ls", "--generate-bash-completion"}, profile.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-r\n-d\n--color\n-c\n--mtime\n--json\n");
    EXPECT_EQ(r.err, "");
  }
  {
    // Runs without a session: the first thing it does is fetch VERSION.
    auto r = tesk({"upgrade"}, profile.path());
    EXPECT_EQ(r.status, 255);
    // Just the start is compared, because what follows is the reason the connection failed.
    EXPECT_EQ(r.err.rfind("Find Latest Version: GetVersion: Get \"http://127.0.0.1:1/VERSION\": ", 0), 0u) << r.err;
  }
}

// Missing and extra arguments end like a bad option, before anything runs:
// no configuration is needed to be told so.
TEST(TeskBinary, ArgumentCountsThatCannotDoEndWithStatusTwo) {
  testsupport::TempDir profile;
  struct Case {
    std::vector<std::string> args;
    // The middle of the message; the loop adds the fixed text around it. Options are not counted
    // as arguments, so "rm -a a b" has 2. In the misspelled --exlcude row three words follow the
    // option, one more than "put" takes, yet the unknown option is what gets reported.
    std::string why;
  } cases[] = {
      {{"get", "a", "b", "c"}, "get takes at most 2 arguments, 3 given"},
      {{"put", "a", "b", "c"}, "put takes at most 2 arguments, 3 given: use the upload command for multiple files"},
      {{"cd", "a", "b"}, "cd takes at most 1 argument, 2 given"},
      {{"sync", "a", "b", "c"}, "sync takes at most 2 arguments, 3 given"},
      {{"ls", "a", "b"}, "ls takes at most 1 argument, 2 given"},
      {{"rm", "-a", "a", "b"}, "rm takes at most 1 argument, 2 given"},
      {{"pwd", "x"}, "pwd takes no arguments, 1 given"},
      {{"get-db", "one"}, "get-db takes 2 arguments, 1 given"},
      {{"clean-db", "a", "b", "c"}, "clean-db takes 2 arguments, 3 given"},
      {{"sync"}, "sync needs an argument or an option"},
      {{"get"}, "get needs an argument or an option"},
      {{"put", "--exlcude", "*.o", "src", "/code"}, "flag provided but not defined: -exlcude"},
  };
  for (const auto& c : cases) {
    // Adds the command's name to any failure in the loop body.
    SCOPED_TRACE(c.args[0]);
    auto r = tesk(c.args, profile.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Incorrect Usage: " + c.why + "\nRun 'tesk help " + c.args[0] + "' for usage.\n");
  }
  // Help that is asked for is no error.
  for (const std::vector<std::string>& asked : {std::vector<std::string>{"help", "sync"}, {"sync", "-h"}, {"get", "--help"}}) {
    // "sync" alone is an error above, but "sync -h" succeeds: the request for help is answered
    // before the arguments are counted.
    auto r = tesk(asked, profile.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("USAGE:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace

// No dump of the process's memory by any route: no core file, and not
// dumpable, which a core_pattern piping to a program also obeys.
TEST(KeepMemoryPrivate, NoCoreAndNotDumpable) {
  // Run in a child because the settings apply to the whole process, and an unprivileged process
  // cannot raise its hard core limit again once it is lowered. The test runner itself stays as it
  // was.
  const pid_t child = ::fork();
  if (child == 0) {
    tesk::keepMemoryPrivate();
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    // The hard limit is checked too, since a soft limit of 0 could be raised again up to it. The
    // exit status carries the verdict, because a failed expectation in the child would not be
    // recorded in the parent. _exit ends the child here without exit handlers and without a second
    // flush of buffers copied by fork.
    _exit(core.rlim_cur == 0 && core.rlim_max == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first; a child killed
  // by a signal fails the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
