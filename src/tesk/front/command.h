// Sub-command descriptions: the thin layer of our own over the command-line
// parser. Each family file under commands/ builds its descriptions with a
// New<Name>Command constructor; app.cc registers them in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "tesk/commands/registry.h"

namespace tesk {

// List: a text option that may be given many times; every value is kept,
// in command-line order among all list options (Context::Listed).
enum class OptionKind { Switch, Int, String, List };

struct OptionSpec {
  // A long name, or one letter used as its own short form; "long, x" adds
  // the one-letter short form x to a long name (values are asked for by the
  // long name).
  std::string name;
  OptionKind kind = OptionKind::Switch;
  std::string defaultValue;  // "" for switches and empty strings, "5" for ints
  std::string usage;
};

// What a hook or an action sees of the parse.
class Context {
 public:
  virtual ~Context() = default;
  virtual const std::vector<std::string>& Args() const = 0;
  // Number of options given on the command line for this sub-command.
  virtual int NumFlags() const = 0;
  virtual bool Bool(const std::string& name) const = 0;
  virtual int64_t Int(const std::string& name) const = 0;
  virtual std::string String(const std::string& name) const = 0;
  // Each value of the list options, as (option name, value), in the order
  // the command line gave them.
  virtual const std::vector<std::pair<std::string, std::string>>& Listed() const {
    static const std::vector<std::pair<std::string, std::string>> none;
    return none;
  }
  virtual std::string CommandName() const = 0;
  // The global -q, --quiet: no success lines, no progress bars.
  virtual bool Quiet() const { return false; }
  // Writes the running sub-command's help to standard output.
  virtual void ShowHelp() const = 0;
};

// A hook's way to stop the run: the parser prints message (when not empty)
// and a line feed on standard error, then exits with status.
struct ExitError {
  int status = 0;
  std::string message;
};

// The status of a command line that cannot run: an unknown option, a bad
// value, missing or extra arguments.
inline constexpr int kUsageStatus = 2;
// Its message for command (empty: the program's own options): "Incorrect
// Usage" with the reason, then a line that tells where the help is.
std::string usageErrorText(const std::string& command, const std::string& why);

using Action = std::function<void(Context&)>;
using BeforeHook = std::function<std::optional<ExitError>(Context&)>;

// Which positional arguments of a command are remote paths: the shell
// completion lists the service's entries for them, local paths for the rest.
struct RemoteArgs {
  static RemoteArgs every() { return {true, {}}; }
  static RemoteArgs at(std::vector<size_t> positions) { return {false, std::move(positions)}; }
  bool includes(size_t position) const {
    return all || std::find(positions.begin(), positions.end(), position) != positions.end();
  }

  bool all = false;
  std::vector<size_t> positions{};  // from 0
};

// How many positional arguments a command takes. More, or fewer than least
// when any is given (none at all is the pre-check's to judge: an option
// may do), is a usage error.
struct ArgCount {
  size_t least = 0;
  size_t most = SIZE_MAX;  // SIZE_MAX: no limit
  std::string hint{};      // added to the message of too many
};

// Everything about one command: the help, the completion and the parser
// read it. Built by naming every field, in this order, as
//   return Command{.name = ..., .usage = ..., .argsUsage = ..., .remoteArgs = ...,
//                  .argCount = ..., .before = ..., .action = ..., .options = ...};
// (.remoteArgs left out: no argument is remote; .argCount: any number). Registered with one line
// in commands/registry.h.
struct Command {
  std::string name{};
  std::string usage{};
  std::string argsUsage{};
  RemoteArgs remoteArgs{};
  ArgCount argCount{};
  BeforeHook before{};  // the pre-check; empty for none
  Action action{};
  std::vector<OptionSpec> options{};
};

// The auth step of the global-option hook: decodes a non-empty auth string
// into the current session and starts it; a failure ends the process with
// "%s: invalid auth string" (commandName, or "auth" when none is known yet),
// and a line that names TESK_AUTH when the string came from there.
void authStep(const std::string& auth, const std::string& commandName, bool fromEnvironment = false);

// Why TESK_ENDPOINT cannot name the service (a scheme other than http or
// https, no host), naming the setting; empty when it is unset or usable.
// A command is then refused before it runs, with the usage status.
std::string endpointProblem();

// The bandwidth step of the global-option hook (--bwlimit): every client
// and transfer the run makes from here on shares one budget of that many
// bytes per second.
void limitBandwidth(int64_t bytesPerSecond);

// The pre-check hook (needLogin, needArgs).
BeforeHook CreateInitCheckFunc(bool needLogin, bool needArgs);
common::Error InitAndCheck(bool needLogin, bool needArgs, Context& ctx);

// The description of each command, New<Name>Command(), as the registry
// names them.
#define TESK_DECLARE_COMMAND(Name) Command New##Name##Command();
TESK_COMMANDS(TESK_DECLARE_COMMAND)
#undef TESK_DECLARE_COMMAND

}  // namespace tesk
