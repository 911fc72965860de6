// The session commands: login, logout, sessions, switch, info and auth.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tesk/command.h"
#include "tesk/config.h"
#include "tesk/console.h"
#include "tesk/session.h"
#include "tesk/terminal.h"

namespace tesk {

namespace {

// A prompt stays on the line of the answer, so it bypasses Print's line feed.
void prompt(int fd, const std::string& text) {
  // The question must be seen before the answer is awaited.
  FlushOutput();
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Asks for bucket, operator and password, prompting on promptFd. The
// password is read without echo on a terminal, else it is the next line of
// standard input (so scripts need not put it in the argument list). A
// failed or empty password read ends the run before any request.
void askCredentials(const std::string& command, int promptFd, std::string* bucket, std::string* op,
                    std::string* password) {
  // A failed read leaves its field empty; the login check reports it.
  prompt(promptFd, "ServiceName: ");
  *bucket = readWord(STDIN_FILENO).value;
  prompt(promptFd, "Operator: ");
  *op = readWord(STDIN_FILENO).value;
  prompt(promptFd, "Password: ");
  auto pw = readPassword(STDIN_FILENO);
  prompt(promptFd, "\n");  // the typed line feed was not echoed
  if (pw.err) PrintErrorAndExit("%s: read password: %v", command, pw.err);
  if (pw.value.empty()) PrintErrorAndExit("%s: the password is empty", command);
  *password = pw.value;
}

void loginAction(Context& ctx) {
  auto s = std::make_shared<Session>();
  s->CWD = "/";
  session = s;
  const auto& args = ctx.Args();
  if (args.size() == 3) {
    s->Bucket = args[0];
    s->Operator = args[1];
    s->Password = args[2];
  } else {
    askCredentials("login", STDOUT_FILENO, &s->Bucket, &s->Operator, &s->Password);
  }
  if (auto err = checkCredentials("login", s->Bucket, s->Operator, s->Password)) PrintErrorAndExit("%v", err);
  if (auto err = s->Init()) PrintErrorAndExit("login failed: %v", err);
  Print("Welcome to %s, %s!", s->Bucket, s->Operator);
  // Into the list as stored now: a login or cd of another run since this
  // one started is kept.
  updateConfigFile([&](Config& stored) {
    stored.Insert(s);
    return true;
  });
}

bool hasStoredCurrent() {
  return session && config && config->SessionId >= 0 && size_t(config->SessionId) < config->Sessions.size();
}

void logoutAction(Context&) {
  if (!hasStoredCurrent()) PrintErrorAndExit("nothing to do");
  std::string op = session->Operator;
  std::string bucket = session->Bucket;
  updateConfigFile([&](Config& stored) {
    const int i = stored.IndexOf(*session);
    if (i < 0) return false;  // already logged out by another run
    if (i == stored.SessionId) {
      stored.PopCurrent();
    } else {
      // Another run made another session current since: it stays current.
      stored.Sessions.erase(stored.Sessions.begin() + i);
      if (stored.SessionId > i) --stored.SessionId;
    }
    return true;
  });
  Print("Goodbye %s/%s ~~", op, bucket);
}

void sessionsAction(Context&) {
  if (!config) return;
  const bool colour = ::isatty(STDOUT_FILENO) == 1;
  for (size_t i = 0; i < config->Sessions.size(); ++i) {
    const std::string& bucket = config->Sessions[i]->Bucket;
    if (int(i) == config->SessionId) {
      Print("> %s", colour ? "\x1b[33m" + bucket + "\x1b[0m" : bucket);
    } else {
      Print("  %s", bucket);
    }
  }
}

void switchAction(Context& ctx) {
  std::string name = ctx.Args().empty() ? "" : ctx.Args()[0];
  std::shared_ptr<Session> chosen;
  if (config) {
    updateConfigFile([&](Config& stored) {
      for (size_t i = 0; i < stored.Sessions.size(); ++i) {
        // The first entry of that bucket wins; the operator is not compared.
        if (!stored.Sessions[i] || stored.Sessions[i]->Bucket != name) continue;
        chosen = stored.Sessions[i];
        stored.SessionId = int(i);
        return true;
      }
      return false;
    });
  }
  if (!chosen) PrintErrorAndExit("switch %s: No such session", name);
  session = chosen;
  Print("Welcome to %s, %s!", chosen->Bucket, chosen->Operator);
}

void infoAction(Context&) { session->Info(); }

void authAction(Context& ctx) {
  std::vector<std::string> args = ctx.Args();
  if (args.empty()) {
    // Prompts go to standard error: standard output is the auth string alone.
    args.resize(3);
    askCredentials("auth", STDERR_FILENO, &args[0], &args[1], &args[2]);
  }
  if (args.size() != 3) PrintErrorAndExit("auth: invalid parameters");
  if (auto err = checkCredentials("auth", args[0], args[1], args[2])) PrintErrorAndExit("%v", err);
  auto auth = makeAuthStr(args[0], args[1], args[2]);
  if (auth.err) PrintErrorAndExit("auth: %v", auth.err);
  Print(auth.value);
}

}  // namespace

Command NewLoginCommand() {
  return Command{
      .name = "login",
      .usage = "Log in to Nimbra",
      .argsUsage = "",
      .before = CreateInitCheckFunc(false, false),
      .action = loginAction,
      .options = {},
  };
}

Command NewLogoutCommand() {
  return Command{
      .name = "logout",
      .usage = "Log out of your Nimbra account",
      .argsUsage = "",
      .before = CreateInitCheckFunc(false, false),
      .action = logoutAction,
      .options = {},
  };
}

Command NewListSessionsCommand() {
  return Command{
      .name = "sessions",
      .usage = "List all sessions",
      .argsUsage = "",
      .before = CreateInitCheckFunc(false, false),
      .action = sessionsAction,
      .options = {},
  };
}

Command NewSwitchSessionCommand() {
  return Command{
      .name = "switch",
      .usage = "Switch to specific session",
      .argsUsage = "",
      .before = CreateInitCheckFunc(false, true),
      .action = switchAction,
      .options = {},
  };
}

Command NewInfoCommand() {
  return Command{
      .name = "info",
      .usage = "Current session information",
      .argsUsage = "",
      .before = CreateInitCheckFunc(true, false),
      .action = infoAction,
      .options = {},
  };
}

Command NewAuthCommand() {
  // No pre-check: the configuration file is never read.
  return Command{
      .name = "auth",
      .usage = "Generate auth string",
      .argsUsage = "",
      .before = nullptr,
      .action = authAction,
      .options = {},
  };
}

}  // namespace tesk
