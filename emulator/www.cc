// Plain read-only web files under "/_www/": web sources of uploads and the
// published files of self-upgrade.
#include "codec.h"
#include "service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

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
  // A link is served only while it stays inside the directory.
  std::unique_ptr<char, decltype(&std::free)> top(::realpath(opts_.www.c_str(), nullptr), &std::free);
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(file.c_str(), nullptr), &std::free);
  const std::string t = top ? top.get() : "", r = real ? real.get() : "";
  if (t.empty() || r.size() <= t.size() || r.compare(0, t.size(), t) != 0 || r[t.size()] != '/') {
    return error(x, 403, "path leads out of the served directory");
  }
  ObjectInfo oi;
  oi.exists = true;
  oi.size = st.st_size;
  oi.mtime = st.st_mtim.tv_sec;
  oi.contentType = Store::typeFromName(file);
  sendObject(x, oi, file, false);
}

}  // namespace emu
