// Command line of nimbra-emulator.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace emu {

struct User {
  std::string bucket, op, password;
  std::string passwordMd5;  // what every signature is keyed with
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string root;
  std::vector<User> users;
  std::vector<std::pair<std::string, std::string>> secrets;  // bucket, form secret
  std::string logPath;
  std::vector<std::string> faults;
  std::string www;
  std::vector<std::string> purgeAllow;
  bool noAuth = false;
  std::string tlsCert, tlsKey;  // both set: serve HTTPS on the same port
};

// Parses argv; on failure returns nullopt and sets err to a usage message.
std::optional<Options> parseOptions(int argc, char** argv, std::string& err);

extern const char* kUsage;
extern const char* kHelp;  // --help: the usage and what each option does

}  // namespace emu
