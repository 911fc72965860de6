// The configuration file and auth strings. The first byte picks what the
// rest is: 0 the file as stored, 1 the JSON document inside the file
// (encoded here the way the program stores it), 2 an auth string, 3 the
// JSON inside an auth string.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "nimbra/encoding.h"
#include "tesk/state/config.h"

namespace {

const std::string& profileDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tesk-fuzz-config-XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
    setenv("USERPROFILE", d.c_str(), 1);
    return d;
  }();
  return dir;
}

std::string encode(const std::string& doc) { return tesk::hashEncode(nimbra::base64ToStr(doc)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string dir = profileDir();
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  tesk::resetConfigState();
  switch (data[0] % 4) {
    case 0:
    case 1: {
      std::string content = data[0] % 4 == 0 ? rest : encode(rest);
      FILE* f = fopen((dir + "/.tesk.cfg").c_str(), "wb");
      if (!f) return 0;
      fwrite(content.data(), 1, content.size(), f);
      fclose(f);
      (void)tesk::readConfigFromFile(data[0] & 0x10);
      break;
    }
    case 2:
      (void)tesk::authStrToConfig(rest);
      break;
    default:
      (void)tesk::authStrToConfig(encode(rest));
  }
  tesk::resetConfigState();
  return 0;
}
