#include "tesk/state/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/base64.h"
#include "common/io.h"
#include "common/lexpath.h"
#include "common/utf8.h"
#include "nimbra/json_member.h"
#include "tesk/front/console.h"
#include "tesk/front/xerrors.h"
#include "tesk/state/owned.h"
#include "tesk/state/session.h"

namespace tesk {

std::shared_ptr<Config> config;
std::shared_ptr<Session> session;

namespace {

const char* const kConfigFileName = ".tesk.cfg";

std::mutex configNameMutex;
std::optional<std::string> configName;

// Maps each letter and digit to its mirror in its own range (a<->z, A<->Z,
// 0<->9); everything else is kept. Applying it twice gives the input back.
char mirror(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>('a' + ('z' - c));
  if (c >= 'A' && c <= 'Z') return static_cast<char>('A' + ('Z' - c));
  if (c >= '0' && c <= '9') return static_cast<char>('0' + ('9' - c));
  return c;
}

}  // namespace

common::Error decodeConfig(const std::string& doc, Config& cfg) {
  const nimbra::JSONDecoder d("configuration file");
  nlohmann::json j;
  if (auto err = nimbra::parseJSON(doc, "configuration file", &j)) return err;
  if (j.is_null()) return {};
  if (auto err = d.object(j, false)) return err;
  if (auto err = d.member(j, "user_idx", &cfg.SessionId)) return err;
  const nlohmann::json* users = nullptr;
  if (auto err = d.array(j, "users", &users)) return err;
  if (!users) return {};
  for (const auto& u : *users) {
    if (!u.is_object()) return d.mismatch("users", "an object", u);
    auto s = std::make_shared<Session>();
    for (auto [key, field] : {std::pair<const char*, std::string*>{"bucket", &s->Bucket}, {"username", &s->Operator},
                              {"password", &s->Password}, {"cwd", &s->CWD}}) {
      if (auto err = d.member(u, key, field)) return err;
    }
    // The working directory is always absolute: "" and "a" are read as
    // "/" and "/a", so no request path is built from a relative one.
    if (s->CWD.empty() || s->CWD[0] != '/') s->CWD = common::lexpath::join({"/", s->CWD});
    cfg.Sessions.push_back(std::move(s));
  }
  return {};
}

namespace {

common::Result<std::string> encodeConfig(const Config& cfg) {
  nlohmann::ordered_json j;
  j["user_idx"] = cfg.SessionId;
  j["users"] = nlohmann::ordered_json::array();
  for (const auto& s : cfg.Sessions) {
    if (!s) continue;
    nlohmann::ordered_json u;
    u["bucket"] = s->Bucket;
    u["username"] = s->Operator;
    u["password"] = s->Password;
    u["cwd"] = s->CWD;
    j["users"].push_back(std::move(u));
  }
  try {
    return {j.dump(), {}};
  } catch (const std::exception&) {
    // Input is checked where it enters, so this is a guard, not a path.
    return {{}, common::newError("a stored text is not valid UTF-8")};
  }
}

// The file a chain of symbolic links ends at (which need not exist yet); a
// relative link is read from the directory that holds it.
common::Result<std::string> followLinks(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {cur, {}};
    std::string dest(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(cur.c_str(), dest.data(), dest.size());
    if (n < 0) return {{}, common::sysError("readlink", cur, errno)};
    dest.resize(size_t(n));
    if (dest.empty()) return {{}, common::sysError("readlink", cur, EINVAL)};
    // Not cleaned lexically: ".." after a link is the OS's business.
    if (dest[0] != '/') dest = common::lexpath::dir(cur) + "/" + dest;
    cur = dest;
  }
  return {{}, common::sysError("open", path, ELOOP)};
}

// Writes text to a new file beside path and renames it over path, so that a
// crash or a full disk leaves either the old file or the new one, never a
// truncated one. The result is readable and writable by its owner only.
common::Error writeFileAtomically(const std::string& linkPath, const std::string& text) {
  // Through symbolic links onto the file they name: a link kept in a
  // dotfiles repository stays a link.
  auto target = followLinks(linkPath);
  if (target.err) return target.err;
  const std::string& path = target.value;
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return common::sysError("open", path, errno);
  auto fail = [&](const char* op, int code) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return common::sysError(op, path, code);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (const int code = common::writeAll(fd, text.data(), text.size())) return fail("write", code);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmpl.c_str());
    return common::sysError("close", path, code);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmpl.c_str());
    return common::sysError("rename", path, code);
  }
  return {};
}

// The profile's lock, held while the result lives: an exclusive flock on a
// file beside the configuration file, so that a read-modify-write of one
// command never interleaves with another's. The lock file holds nothing and
// is never opened through a link.
common::Result<std::unique_ptr<common::File>> lockProfile(const std::string& cfgPath) {
  const std::string path = cfgPath + ".lock";
  auto f = common::File::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (f.err) return f;
  struct stat st{};
  if (::fstat(f.value->fd(), &st) != 0) return {nullptr, common::sysError("stat", path, errno)};
  // Another user's file there could hold the lock against every run.
  if (common::Error err = ownFileProblem(path, st)) return {nullptr, common::newError("lock " + err.text())};
  while (::flock(f.value->fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return {nullptr, common::sysError("lock", path, errno)};
  }
  return f;
}

common::Result<std::string> readText(const std::string& path) {
  auto f = common::File::openRead(path);
  if (f.err) return {{}, f.err};
  return common::readAll(*f.value);
}

// The stored configuration as it is now; a missing file is an empty one.
common::Error loadStored(const std::string& path, Config& cfg) {
  if (common::Error err = checkOwnFile(path)) return err;
  auto text = readText(path);
  if (text.err) return common::isNotExist(text.err) ? common::Error() : text.err;
  auto decoded = common::base64Decode(hashEncode(text.value));
  if (decoded.err) return decoded.err;
  return decodeConfig(decoded.value, cfg);
}

// Deletes a file found corrupt, unless another command replaced it since it
// was read (that one is good). The deletion's outcome is not reported.
void forgetCorrupt(const std::string& path, const std::string& content) {
  auto lock = lockProfile(path);
  if (lock.err) return;
  auto now = readText(path);
  if (!now.err && now.value == content) ::unlink(path.c_str());
}

// Ends the process with "save config: %v" on failure.
void writeConfig(const std::string& path, const Config& cfg) {
  auto doc = encodeConfig(cfg);
  if (doc.err) PrintErrorAndExit("save config: %v", doc.err);
  if (auto err = writeFileAtomically(path, hashEncode(common::base64Encode(doc.value)))) {
    PrintErrorAndExit("save config: %v", err);
  }
}

}  // namespace

std::string hashEncode(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = mirror(c);
  return out;
}

std::string getConfigName() {
  std::lock_guard<std::mutex> lock(configNameMutex);
  if (!configName) {
    const char* dir = std::getenv("USERPROFILE");
    if (!dir || !*dir) dir = std::getenv("HOME");
    if (!dir || !*dir) {
      configName = kConfigFileName;
    } else {
      configName = common::lexpath::join({dir, kConfigFileName});
    }
  }
  return *configName;
}

common::Error readConfigFromFile(bool needLogin) {
  const std::string path = getConfigName();

  // Sessions that someone else wrote are not the user's to use.
  if (common::Error err = checkOwnFile(path)) return err;
  std::string content;
  {
    common::Error err;
    auto f = common::File::openRead(path);
    if (f.err) {
      err = f.err;
    } else {
      auto all = common::readAll(*f.value);
      err = all.err;
      content = std::move(all.value);
    }
    // A file that could not be opened or read may be perfectly good (the
    // wrong account, a passing disk fault): it stays.
    if (err) {
      if (common::isNotExist(err) && !needLogin) return {};
      return err;
    }
  }

  auto decoded = common::base64Decode(hashEncode(content));
  if (decoded.err) {
    forgetCorrupt(path, content);
    return decoded.err;
  }

  config = std::make_shared<Config>();
  if (auto err = decodeConfig(decoded.value, *config)) {
    forgetCorrupt(path, content);
    return err;
  }

  if (config->SessionId >= 0 && static_cast<size_t>(config->SessionId) < config->Sessions.size()) {
    session = config->Sessions[static_cast<size_t>(config->SessionId)];
    return {};
  }
  if (needLogin) return xerrors::ErrLoginFirst;
  return {};
}

void saveConfigToFile() {
  const std::string path = getConfigName();
  // Nothing loaded: the session came from an auth string; the stored
  // sessions stay as they are.
  if (!config) return;
  auto lock = lockProfile(path);
  if (lock.err) PrintErrorAndExit("save config: %v", lock.err);
  writeConfig(path, *config);
}

void updateConfigFile(const std::function<bool(Config&)>& change) {
  const std::string path = getConfigName();
  auto lock = lockProfile(path);
  if (lock.err) PrintErrorAndExit("save config: %v", lock.err);
  auto stored = std::make_shared<Config>();
  // What cannot be read is not written over.
  if (auto err = loadStored(path, *stored)) PrintErrorAndExit("save config: %v", err);
  if (!change(*stored)) return;
  writeConfig(path, *stored);
  config = std::move(stored);
}

int Config::IndexOf(const Session& s) const {
  auto same = [&](size_t i) {
    return Sessions[i] && Sessions[i]->Bucket == s.Bucket && Sessions[i]->Operator == s.Operator;
  };
  if (SessionId >= 0 && size_t(SessionId) < Sessions.size() && same(size_t(SessionId))) return SessionId;
  for (size_t i = 0; i < Sessions.size(); ++i) {
    if (same(i)) return int(i);
  }
  return -1;
}

void Config::Insert(std::shared_ptr<Session> s) {
  for (size_t i = 0; i < Sessions.size(); ++i) {
    if (Sessions[i] && Sessions[i]->Bucket == s->Bucket && Sessions[i]->Operator == s->Operator) {
      Sessions[i] = std::move(s);
      SessionId = static_cast<int>(i);
      return;
    }
  }
  Sessions.push_back(std::move(s));
  SessionId = static_cast<int>(Sessions.size()) - 1;
}

void Config::PopCurrent() {
  if (SessionId == -1) SessionId = 0;
  if (SessionId >= 0 && static_cast<size_t>(SessionId) < Sessions.size()) {
    Sessions.erase(Sessions.begin() + SessionId);
  }
  SessionId = 0;
}

common::Error authStrToConfig(const std::string& auth) {
  auto decoded = common::base64Decode(hashEncode(auth));
  if (decoded.err) return decoded.err;
  const nimbra::JSONDecoder d("auth string");
  nlohmann::json j;
  if (auto err = nimbra::parseJSON(decoded.value, "auth string", &j)) return err;
  std::vector<std::string> parts;
  if (auto err = d.value(j, "", &parts)) return err;
  if (parts.size() != 3) return common::newError("invalid auth string");
  auto s = std::make_shared<Session>();
  s->Bucket = parts[0];
  s->Operator = parts[1];
  s->Password = parts[2];
  s->CWD = "/";
  session = std::move(s);
  return {};
}

std::string encodeAuthStr(const std::string& bucket, const std::string& op, const std::string& password) {
  nlohmann::json j = nlohmann::json::array({bucket, op, password});
  // The command checks its input; a text that is not UTF-8 is never replaced.
  return hashEncode(common::base64Encode(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore)));
}

common::Error checkCredentials(const std::string& command, const std::string& bucket, const std::string& op,
                               const std::string& password) {
  for (auto [what, text] : {std::pair<const char*, const std::string*>{"bucket", &bucket}, {"operator", &op},
                            {"password", &password}}) {
    if (!common::validUTF8(*text)) {
      return common::newError(command + ": the " + what + " is not valid UTF-8 text");
    }
  }
  return {};
}

void resetConfigState() {
  config.reset();
  session.reset();
  std::lock_guard<std::mutex> lock(configNameMutex);
  configName.reset();
}

}  // namespace tesk
