// The session operations: login, logout, sessions and switch, and the
// credential prompts that login and auth share.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "tesk/display/live_lines.h"
#include "tesk/front/console.h"
#include "tesk/front/terminal.h"
#include "tesk/front/xerrors.h"
#include "tesk/ops/ops.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk::ops {

namespace {

// A prompt stays on the line of the answer, so it bypasses Print's line feed.
void prompt(int fd, const std::string& text) {
  // The question must be seen before the answer is awaited.
  FlushOutput();
  // A prompt that cannot be written is no failure: the read that follows decides.
  (void)common::writeAll(fd, text.data(), text.size());
}

bool hasStoredCurrent() {
  return session && config && config->SessionId >= 0 && size_t(config->SessionId) < config->Sessions.size();
}

}  // namespace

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

void Login(const std::vector<std::string>& args) {
  auto s = std::make_shared<Session>();
  s->CWD = "/";
  session = s;
  if (args.size() == 3) {
    s->Bucket = args[0];
    s->Operator = args[1];
    s->Password = args[2];
  } else {
    askCredentials("login", STDOUT_FILENO, &s->Bucket, &s->Operator, &s->Password);
  }
  if (auto err = checkCredentials("login", s->Bucket, s->Operator, s->Password)) PrintErrorAndExit("%v", err);
  if (auto err = s->Init()) PrintErrorAndExit("login failed: %v%s", err, xerrors::nextStep(err));
  Print("Welcome to %s, %s!", s->Bucket, s->Operator);
  // Into the list as stored now: a login or cd of another run since this
  // one started is kept.
  updateConfigFile([&](Config& stored) {
    stored.Insert(s);
    return true;
  });
}

void Logout() {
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

void Sessions() {
  if (!config) return;
  const bool colour = ::isatty(STDOUT_FILENO) == 1 && colourWanted();
  for (size_t i = 0; i < config->Sessions.size(); ++i) {
    const std::string& bucket = config->Sessions[i]->Bucket;
    if (int(i) == config->SessionId) {
      Print("> %s", colour ? "\x1b[33m" + bucket + "\x1b[0m" : bucket);
    } else {
      Print("  %s", bucket);
    }
  }
}

void Switch(const std::string& name) {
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

}  // namespace tesk::ops
