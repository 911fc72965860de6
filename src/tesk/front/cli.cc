// The thin layer over CLI11. The command line it accepts: options written
// with one or two dashes, values that may begin with "-" or "+", options
// after positional arguments, global options only before the sub-command's
// name. Each token is rewritten into one canonical form ("--name" or
// "--name=value") and CLI11 then does the real parsing and typing, one level
// at a time.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "common/ascii.h"
#include "common/rate_limit.h"
#include "tesk/front/app.h"
#include "tesk/front/complete.h"
#include "tesk/front/console.h"
#include "tesk/front/debug.h"
#include "tesk/front/help_text.h"
#include "tesk/front/terminal.h"

namespace tesk {

namespace {

const char* const kCompletionFlag = "--generate-bash-completion";

// An option as the rewriter sees it: its names and the kind of its value.
struct Known {
  std::string canonical;  // the name CLI11 knows it by
  bool takesValue = false;
  OptionKind kind = OptionKind::Switch;
};

using KnownSet = std::map<std::string, Known>;

// Strips one or two leading dashes and splits at the first "=".
void splitToken(const std::string& tok, std::string* name, std::optional<std::string>* value) {
  size_t start = (tok.size() > 1 && tok[1] == '-') ? 2 : 1;
  std::string body = tok.substr(start);
  auto eq = body.find('=');
  if (eq == std::string::npos) {
    *name = body;
    value->reset();
  } else {
    *name = body.substr(0, eq);
    *value = body.substr(eq + 1);
  }
}

bool looksLikeOption(const std::string& tok) { return tok.size() > 1 && tok[0] == '-'; }

// The truth values such command lines accept; anything else, the empty
// text included, is a bad value.
std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// A whole number with an optional sign, in decimal or with a 0x, 0o, 0b or
// leading 0 base prefix, that fits 64 bits. Sets *why to "parse error" or
// "value out of range" when it is not one.
std::optional<int64_t> parseInt(const std::string& v, std::string* why) {
  *why = "parse error";
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  unsigned base = 10;
  if (v.size() - i > 1 && v[i] == '0') {
    char p = v[i + 1];
    if (p == 'x' || p == 'X') base = 16, i += 2;
    else if (p == 'o' || p == 'O') base = 8, i += 2;
    else if (p == 'b' || p == 'B') base = 2, i += 2;
    else base = 8, i += 1;
  }
  if (i >= v.size()) return std::nullopt;
  // The magnitude may reach 2^63 for the most negative value.
  const uint64_t limit = (uint64_t(1) << 63) - (negative ? 0 : 1);
  uint64_t n = 0;
  bool overflow = false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0')
                 : c >= 'a' && c <= 'z' ? unsigned(c - 'a' + 10)
                 : c >= 'A' && c <= 'Z' ? unsigned(c - 'A' + 10)
                                        : 99;
    if (d >= base) return std::nullopt;
    if (overflow) continue;
    if (n > (limit - d) / base) overflow = true;
    else n = n * base + d;
  }
  if (overflow) {
    *why = "value out of range";
    return std::nullopt;
  }
  return negative ? static_cast<int64_t>(uint64_t(0) - n) : static_cast<int64_t>(n);
}

// The value in the one form CLI11 reads without surprises, or a usage error.
std::optional<std::string> canonicalValue(const Known& k, const std::string& typed, const std::string& value,
                                          std::string* err) {
  std::string why;
  switch (k.kind) {
    case OptionKind::Switch:
      if (auto b = parseBool(value)) return std::string(*b ? "true" : "false");
      *err = "invalid boolean value " + common::quoted(value) + " for -" + typed + ": parse error";
      return std::nullopt;
    case OptionKind::Int:
      if (auto n = parseInt(value, &why)) return std::to_string(*n);
      *err = "invalid value " + common::quoted(value) + " for flag -" + typed + ": " + why;
      return std::nullopt;
    case OptionKind::String:
    case OptionKind::List:
      break;
  }
  return value;
}

// The value stays attached so that CLI11 never mistakes one that begins
// with "-" for an option; an empty value must stand apart, as CLI11 reads
// "--name=" as a missing value.
void pushValue(std::vector<std::string>* out, const std::string& name, const std::string& value) {
  if (value.empty()) {
    out->push_back("--" + name);
    out->push_back("");
  } else {
    out->push_back("--" + name + "=" + value);
  }
}

// Rewrites one option token (and the value after it, when the option takes
// one and none is attached). Returns the number of tokens consumed; an
// unknown option or a missing value sets *err in the words users of such
// command lines know.
size_t rewriteOption(const std::vector<std::string>& toks, size_t i, const KnownSet& known,
                     std::vector<std::string>* out, std::string* err,
                     std::vector<std::pair<std::string, std::string>>* listed = nullptr) {
  std::string name;
  std::optional<std::string> value;
  splitToken(toks[i], &name, &value);
  auto it = known.find(name);
  if (it == known.end()) {
    if (err->empty()) *err = "flag provided but not defined: -" + name;
    return 1;
  }
  const Known& k = it->second;
  size_t used = 1;
  if (k.takesValue && !value) {
    if (i + 1 >= toks.size()) {
      if (err->empty()) *err = "flag needs an argument: -" + name;
      return 1;
    }
    value = toks[i + 1];
    used = 2;
  }
  if (!value) {
    out->push_back("--" + k.canonical);
    return used;
  }
  // The order among several list options matters, so their values bypass
  // the parser.
  if (k.kind == OptionKind::List && listed) {
    listed->emplace_back(k.canonical, *value);
    return used;
  }
  std::string bad;
  auto canon = canonicalValue(k, name, *value, &bad);
  if (!canon) {
    if (err->empty()) *err = bad;
    return used;
  }
  if (k.takesValue) {
    pushValue(out, k.canonical, *canon);
  } else {
    out->push_back("--" + k.canonical + "=" + *canon);
  }
  return used;
}

std::string cliErrorText(const CLI::Error& e) { return e.what(); }

// A command line that cannot run: its message on standard error.
int usageError(const std::string& command, const std::string& why) {
  detail::writeErr(usageErrorText(command, why));
  return kUsageStatus;
}

// Why this many arguments cannot do for cmd (its description's count), or
// "". login and auth take any: they ask for what a count other than three
// leaves out.
std::string argumentCountError(const Command& cmd, size_t given) {
  const ArgCount& r = cmd.argCount;
  // No argument at all is the pre-check's to judge (an option may do).
  if (given > r.most || (given > 0 && given < r.least)) {
    const size_t n = given > r.most ? r.most : r.least;
    std::string want = n == 0 ? "no arguments" : std::to_string(n) + (n == 1 ? " argument" : " arguments");
    if (given > r.most && r.most > 0 && r.least != r.most) want = "at most " + want;
    return cmd.name + " takes " + want + ", " + std::to_string(given) + " given" + (given > r.most ? r.hint : "");
  }
  return "";
}

// The names of the program's own options: written after a command, they
// are not that command's.
bool globalOption(const std::string& name) {
  return name == "q" || name == "quiet" || name == "auth" || name == "bwlimit" || name == "v" || name == "version" ||
         name == "debug";
}

// ---- the parsed sub-command as hooks and actions see it ----

class ParsedContext : public Context {
 public:
  ParsedContext(const App& app, const Command& cmd) : app_(app), cmd_(cmd) {}

  const std::vector<std::string>& Args() const override { return args; }
  int NumFlags() const override { return numFlags; }
  bool Bool(const std::string& name) const override {
    auto it = bools.find(name);
    return it != bools.end() && it->second;
  }
  int64_t Int(const std::string& name) const override {
    auto it = ints.find(name);
    return it == ints.end() ? 0 : it->second;
  }
  std::string String(const std::string& name) const override {
    auto it = strings.find(name);
    return it == strings.end() ? std::string() : it->second;
  }
  const std::vector<std::pair<std::string, std::string>>& Listed() const override { return listed; }
  std::string CommandName() const override { return cmd_.name; }
  bool Quiet() const override { return quiet; }
  void ShowHelp() const override;

  std::vector<std::string> args;
  int numFlags = 0;
  std::map<std::string, bool> bools;
  std::map<std::string, int64_t> ints;
  std::map<std::string, std::string> strings;
  std::vector<std::pair<std::string, std::string>> listed;
  bool quiet = false;

 private:
  const App& app_;
  const Command& cmd_;
};

void ParsedContext::ShowHelp() const { Print(commandHelp(app_, cmd_)); }

const Command* findCommand(const App& app, const std::string& name) {
  for (const auto& c : app.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

int noHelpTopic(const std::string& name) {
  PrintError("No help topic for '%v'", name);
  return 3;
}

// ---- one sub-command ----

// A completion request for the last word of toks, an argument: remote
// candidates with status 0 where the argument is a remote path, otherwise
// nothing and status 1 (the shell completes local paths).
int completeArgument(const Command& cmd, const std::vector<std::string>& toks) {
  size_t position = 0;
  bool optionsEnded = false;
  for (size_t i = 0; i + 1 < toks.size(); ++i) {
    if (!optionsEnded && toks[i] == "--") {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || !looksLikeOption(toks[i])) {
      ++position;
      continue;
    }
    std::string flag;
    std::optional<std::string> value;
    splitToken(toks[i], &flag, &value);
    for (const auto& o : cmd.options) {
      const auto [name, alias] = optionNames(o);
      if ((flag == name || flag == alias) && o.kind != OptionKind::Switch && !value) ++i;  // its value
    }
  }
  if (!cmd.remoteArgs.includes(position)) return 1;
  PrintRemoteCompletions(toks.back());
  return 0;
}

int runCommand(const App& app, const Command& cmd, const std::vector<std::string>& toks, bool completion,
               bool quiet) {
  if (completion) {
    if (!toks.empty() && !looksLikeOption(toks.back())) return completeArgument(cmd, toks);
    std::string out;
    for (const auto& o : cmd.options) {
      const auto [name, alias] = optionNames(o);
      out += (name.size() == 1 ? "-" : "--") + name + "\n";
      if (!alias.empty()) out += "-" + alias + "\n";
    }
    if (!out.empty()) Print(out);
    return 0;
  }

  KnownSet known;
  for (const auto& o : cmd.options) {
    const auto [name, alias] = optionNames(o);
    known[name] = {name, o.kind != OptionKind::Switch, o.kind};
    if (!alias.empty()) known[alias] = known[name];
  }
  for (const char* h : {"help", "h"}) {
    if (!known.count(h)) known[h] = {"help", false, OptionKind::Switch};
  }

  // Everything that looks like an option before "--" is one, also after
  // positional arguments.
  std::vector<std::string> rewritten;
  std::vector<std::pair<std::string, std::string>> listed;
  std::string usageErr;
  for (size_t i = 0; i < toks.size();) {
    if (toks[i] == "--") {
      rewritten.insert(rewritten.end(), toks.begin() + static_cast<long>(i), toks.end());
      break;
    }
    if (looksLikeOption(toks[i])) {
      i += rewriteOption(toks, i, known, &rewritten, &usageErr, &listed);
    } else {
      rewritten.push_back(toks[i++]);
    }
  }

  ParsedContext ctx(app, cmd);
  CLI::App cli(cmd.usage, cmd.name);
  cli.set_help_flag();
  std::map<std::string, bool> bools;
  std::map<std::string, int64_t> ints;
  std::map<std::string, std::string> strings;
  std::vector<CLI::Option*> given;
  for (const auto& o : cmd.options) {
    CLI::Option* opt = nullptr;
    const std::string name = optionNames(o).first;
    switch (o.kind) {
      case OptionKind::Switch:
        bools[name] = false;
        opt = cli.add_flag("--" + name, bools[name], o.usage);
        break;
      case OptionKind::Int:
        ints[name] = o.defaultValue.empty() ? 0 : std::stoll(o.defaultValue);
        opt = cli.add_option("--" + name, ints[name], o.usage);
        break;
      case OptionKind::String:
        strings[name] = o.defaultValue;
        opt = cli.add_option("--" + name, strings[name], o.usage);
        break;
      case OptionKind::List:
        break;
    }
    if (!opt) continue;
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    given.push_back(opt);
  }
  bool help = false;
  CLI::Option* helpOpt = nullptr;
  if (!bools.count("help")) {
    helpOpt = cli.add_flag("--help", help, "show help");
    helpOpt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  std::vector<std::string> positional;
  cli.add_option("args", positional)->take_all();

  try {
    if (usageErr.empty()) {
      std::vector<std::string> reversed(rewritten.rbegin(), rewritten.rend());
      cli.parse(reversed);
    }
  } catch (const CLI::Error& e) {
    usageErr = cliErrorText(e);
  }
  if (!usageErr.empty()) {
    // A global option after the command's name says where it belongs.
    for (const auto& tok : toks) {
      if (tok == "--") break;
      std::string name;
      std::optional<std::string> value;
      if (!looksLikeOption(tok)) continue;
      splitToken(tok, &name, &value);
      if (known.count(name) || !globalOption(name)) continue;
      if (usageErr == "flag provided but not defined: -" + name) {
        usageErr += " (-" + name + " is an option of tesk itself: it goes before the command, as in tesk -" + name +
                    " " + cmd.name + " ...)";
      }
      break;
    }
    return usageError(cmd.name, usageErr);
  }

  if (help) {
    Print(commandHelp(app, cmd));
    return 0;
  }
  if (std::string why = argumentCountError(cmd, positional.size()); !why.empty()) {
    return usageError(cmd.name, why);
  }

  ctx.args = positional;
  ctx.bools = bools;
  ctx.ints = ints;
  ctx.strings = strings;
  for (auto* opt : given) {
    if (opt->count() > 0) ++ctx.numFlags;
  }
  ctx.numFlags += int(listed.size());
  ctx.listed = std::move(listed);
  ctx.quiet = quiet;

  if (cmd.before) {
    if (auto exit = cmd.before(ctx)) {
      if (!exit->message.empty()) detail::writeErr(exit->message);
      return exit->status;
    }
  }
  if (cmd.action) cmd.action(ctx);
  return 0;
}

}  // namespace

std::string usageErrorText(const std::string& command, const std::string& why) {
  if (command.empty()) return "Incorrect Usage. " + why + "\nRun 'tesk help' for usage.";
  return "Incorrect Usage: " + why + "\nRun 'tesk help " + command + "' for usage.";
}

int RunApp(const App& app, const std::vector<std::string>& argv) {
  std::vector<std::string> toks(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());

  // The completion request is the last word of the line.
  bool completion = false;
  if (!toks.empty() && (toks.back() == kCompletionFlag || toks.back() == kCompletionFlag + 1)) {
    completion = true;
    toks.pop_back();
  }

  // Global options stand before the sub-command's name.
  KnownSet known = {{"quiet", {"quiet", false}},
                    {"q", {"quiet", false}},
                    {"auth", {"auth", true, OptionKind::String}},
                    {"bwlimit", {"bwlimit", true, OptionKind::String}},
                    {"help", {"help", false}},
                    {"h", {"help", false}},
                    {"version", {"version", false}},
                    {"v", {"version", false}}};
  std::vector<std::string> globals;
  std::string usageErr;
  // --debug shows every request, --debug=headers their headers too; its
  // value is optional, so it is read here rather than by the parser.
  std::optional<std::string> debug;
  size_t i = 0;
  while (i < toks.size() && looksLikeOption(toks[i])) {
    if (toks[i] == "--") {
      ++i;
      break;
    }
    std::string flag;
    std::optional<std::string> value;
    splitToken(toks[i], &flag, &value);
    if (flag == "debug") {
      const std::string given = value.value_or("");
      if (given != "" && given != "headers" && usageErr.empty()) {
        usageErr = "invalid value " + common::quoted(given) + " for flag -debug: give none, or headers";
      }
      debug = given;
      ++i;
      continue;
    }
    i += rewriteOption(toks, i, known, &globals, &usageErr);
  }
  if (!debug) {
    // TESK_DEBUG=1 (or any value but 0), TESK_DEBUG=headers.
    const char* fromEnv = std::getenv("TESK_DEBUG");
    if (fromEnv && *fromEnv && std::string(fromEnv) != "0") debug = std::string(fromEnv) == "headers" ? "headers" : "";
  }
  std::vector<std::string> rest(toks.begin() + static_cast<long>(i), toks.end());

  CLI::App cli(app.usage, app.name);
  cli.set_help_flag();
  bool quiet = false, help = false, version = false;
  std::string auth, bwlimit;
  cli.add_flag("--quiet", quiet)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--auth", auth)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--bwlimit", bwlimit)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_flag("--help", help)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_flag("--version", version)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  try {
    if (usageErr.empty()) {
      std::vector<std::string> reversed(globals.rbegin(), globals.rend());
      cli.parse(reversed);
    }
  } catch (const CLI::Error& e) {
    usageErr = cliErrorText(e);
  }
  std::optional<int64_t> rate = 0;
  if (usageErr.empty() && cli.count("--bwlimit") > 0) {
    rate = common::parseByteRate(bwlimit);
    if (!rate) {
      usageErr = "invalid value " + common::quoted(bwlimit) +
                 " for flag -bwlimit: not a rate (bytes per second, with K, M or G after the number)";
    }
  }
  if (!usageErr.empty()) return usageError("", usageErr);

  if (completion && rest.empty()) {
    std::string out;
    for (const auto& c : app.commands) out += c.name + "\n";
    out += "help\nh\n";
    Print(out);
    return 0;
  }
  if (help) {
    Print(appHelp(app));
    return 0;
  }
  if (version) {
    Print("%s version %s", app.name, app.version);
    return 0;
  }

  const std::string name = rest.empty() ? std::string() : rest[0];
  const Command* cmd = name.empty() ? nullptr : findCommand(app, name);

  // The global-option hook; a completion request only lists names.
  if (!completion) {
    // A service address that cannot be meant is refused before anything.
    if (const std::string why = endpointProblem(); !why.empty() && cmd) {
      detail::writeErr(why);
      return kUsageStatus;
    }
    if (quiet) IsVerbose = false;
    if (debug) showRequests(*debug == "headers");
    limitBandwidth(*rate);
    // The secret need not be in the argument list, which every local user
    // can read: TESK_AUTH stands in for an option not given, and "-" takes
    // the auth string from the next line of standard input.
    bool authFromEnv = false;
    if (cli.count("--auth") == 0) {
      if (const char* fromEnv = std::getenv("TESK_AUTH"); fromEnv && *fromEnv) auth = fromEnv, authFromEnv = true;
    }
    if (auth == "-") {
      auto line = readLine(STDIN_FILENO);
      if (line.err || line.value.empty())
        PrintErrorAndExit("%s: no auth string on standard input", cmd ? cmd->name : std::string("auth"));
      auth = line.value;
    }
    if (!auth.empty()) authStep(auth, cmd ? cmd->name : std::string(), authFromEnv);
  }

  if (name.empty()) {
    Print(appHelp(app));
    return 0;
  }
  if (name == "help" || name == "h") {
    if (completion) return 0;
    std::string topic;
    for (size_t k = 1; k < rest.size(); ++k) {
      if (!looksLikeOption(rest[k])) {
        topic = rest[k];
        break;
      }
      std::string flag;
      std::optional<std::string> value;
      splitToken(rest[k], &flag, &value);
      if (flag == "help" || flag == "h") {
        Print(helpCommandHelp(app));
        return 0;
      }
    }
    if (topic.empty()) {
      Print(appHelp(app));
      return 0;
    }
    if (topic == "help" || topic == "h") {
      Print(helpCommandHelp(app));
      return 0;
    }
    const Command* t = findCommand(app, topic);
    if (!t) return noHelpTopic(topic);
    Print(commandHelp(app, *t));
    return 0;
  }
  if (!cmd) return noHelpTopic(name);
  return runCommand(app, *cmd, std::vector<std::string>(rest.begin() + 1, rest.end()), completion, quiet);
}

}  // namespace tesk
