#include "tesk/localpath.h"

#include <string_view>

#include "common/lexpath.h"

namespace tesk {

namespace lp = common::lexpath;

bool confinedJoin(const std::string& dir, const std::string& name, std::string* out) {
  if (name.empty() || name[0] == '/') return false;
  size_t from = 0;
  for (;;) {
    const size_t slash = name.find('/', from);
    // The last element is checked too, even an empty one: "a/" yields "a" and then "", and is
    // rejected, as is "a//b".
    std::string_view elem(name.data() + from, (slash == std::string::npos ? name.size() : slash) - from);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  // The element rule already keeps the name inside; the prefix test states
  // the promise itself, whatever the directory looks like.
  const std::string root = lp::clean(dir);
  const std::string joined = lp::join({dir, name});
  // The closing slash stops a sibling from matching: for "/srv/x" the prefix is "/srv/x/", which
  // "/srv/xy" does not begin with. The root already ends in one, and "." leaves no prefix in the
  // joined path.
  const std::string prefix = root == "/" ? "/" : root == "." ? "" : root + "/";
  if (joined.size() <= prefix.size() || joined.compare(0, prefix.size(), prefix) != 0) return false;
  // An empty prefix matches everything, so climbing out is tested by itself; a name such as "..a"
  // still passes.
  if (prefix.empty() && (joined == ".." || joined.rfind("../", 0) == 0)) return false;
  *out = joined;
  return true;
}

}  // namespace tesk
