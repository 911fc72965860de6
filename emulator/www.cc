// Plain read-only web files under "/_www/": web sources of uploads and the
// published files of self-upgrade.
#include "codec.h"
#include "service.h"

#include <sys/stat.h>

namespace emu {

void Service::www(Exchange& x) {
  const std::string& m = x.req.method;
  if (m != "GET" && m != "HEAD") return error(x, 405, "method not allowed");
  if (opts_.www.empty()) return error(x, 404, "not found");
  std::string rel = x.path.substr(5);  // keeps the leading "/"
  for (auto& seg : split(rel, '/'))
    if (seg == "..") return error(x, 400, "invalid path");
  std::string file = opts_.www + rel;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return error(x, 404, "not found");
  ObjectInfo oi;
  oi.exists = true;
  oi.size = st.st_size;
  oi.mtime = st.st_mtim.tv_sec;
  oi.contentType = Store::typeFromName(file);
  sendObject(x, oi, file, false);
}

}  // namespace emu
