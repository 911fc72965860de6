// The configuration file: the stored sessions and which one is current.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tesk {

class Session;

struct Config {
  int SessionId = -1;                             // "user_idx"
  std::vector<std::shared_ptr<Session>> Sessions;  // "users"

  // Replaces the entry with the same bucket and operator, or appends; the
  // session becomes current.
  void Insert(std::shared_ptr<Session> session);
  // Removes the current entry; SessionId becomes 0.
  void PopCurrent();
  // The entry with the session's bucket and operator: the current one when
  // it has them, else the first; -1 when none has.
  int IndexOf(const Session& s) const;
};

// Process-wide state: the loaded configuration (null until loaded or created)
// and the current session (null when none).
extern std::shared_ptr<Config> config;
extern std::shared_ptr<Session> session;

// USERPROFILE (when set and not empty, else HOME) joined with ".tesk.cfg";
// computed once.
std::string getConfigName();
common::Error readConfigFromFile(bool needLogin);
// A failure ends the process with "save config: %v".
void saveConfigToFile();
// A read-modify-write of the file under the profile's lock (flock on
// ".tesk.cfg.lock" beside it), so that commands run at the same time keep
// each other's changes: the stored configuration is read afresh (a missing
// file is an empty one), change edits it and says whether to write it, and
// what was written becomes the loaded configuration. change must not wait on
// anything but memory. A failure ends the process with "save config: %v".
void updateConfigFile(const std::function<bool(Config&)>& change);
// Decodes an auth string into the current session (working directory "/").
common::Error authStrToConfig(const std::string& auth);
// Encodes bucket, operator and password as an auth string.
std::string encodeAuthStr(const std::string& bucket, const std::string& op, const std::string& password);
// Refuses a bucket, operator or password that is not valid UTF-8:
// "COMMAND: the password is not valid UTF-8 text; nothing was saved".
common::Error checkCredentials(const std::string& command, const std::string& bucket, const std::string& op,
                               const std::string& password);
// Decodes the configuration document into cfg: members the document lacks
// keep their values, unknown members are ignored, null counts as absent.
common::Error decodeConfig(const std::string& doc, Config& cfg);
// The self-inverse substitution over letters and digits.
std::string hashEncode(const std::string& text);

// For tests: forget the loaded configuration, the session and the cached path.
void resetConfigState();

}  // namespace tesk
