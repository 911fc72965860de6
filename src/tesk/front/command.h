// Sub-command descriptions: the thin layer of our own over the command-line
// parser. Each family file under commands/ builds its descriptions with a
// New<Name>Command constructor; app.cc registers them in order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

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

// Built by naming every field, in this order, as
//   return Command{.name = ..., .usage = ..., .argsUsage = ..., .before = ...,
//                  .action = ..., .options = ...};
struct Command {
  std::string name;
  std::string usage;
  std::string argsUsage;
  BeforeHook before;  // the pre-check; empty for none
  Action action;
  std::vector<OptionSpec> options;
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

// Constructors, in registry order.
Command NewLoginCommand();
Command NewLogoutCommand();
Command NewListSessionsCommand();
Command NewSwitchSessionCommand();
Command NewInfoCommand();
Command NewCdCommand();
Command NewPwdCommand();
Command NewMkdirCommand();
Command NewLsCommand();
Command NewTreeCommand();
Command NewGetCommand();
Command NewCatCommand();
Command NewPutCommand();
Command NewUploadCommand();
Command NewRmCommand();
Command NewSyncCommand();
Command NewAuthCommand();
Command NewPostCommand();
Command NewPurgeCommand();
Command NewGetDBCommand();
Command NewCleanDBCommand();
Command NewUpgradeCommand();
Command NewMvCommand();
Command NewCpCommand();
Command NewDuCommand();
Command NewCheckCommand();
Command NewMountCommand();

}  // namespace tesk
