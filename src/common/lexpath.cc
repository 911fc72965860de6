/*
 * Paths are rewritten purely as text, and clean is the step that join, dir and rel lean on, while
 * base only trims slashes and cuts. clean first tries a scan that builds no element list, and
 * rebuilds the path only when that scan finds something to change. No state is kept between calls,
 * and each result is a new string.
 */
#include "common/lexpath.h"

#include <vector>

namespace common::lexpath {

namespace {

// True when clean would give the path back as it is: no empty, "." or ".."
// element and no trailing slash. Paths are mostly built clean, and telling
// so is much cheaper than taking them apart (a sync joins several per file).
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  // A leading slash is skipped so that it is not taken for an empty element; "/a//b" still fails
  // at the gap between its two slashes.
  for (size_t i = path[0] == '/' ? 1 : 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string clean(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels only a named element: "a/../../b" pops a, keeps the second ".." and gives
      // "../b". Popping a kept ".." would turn "../.." into ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> elems) {
  std::string s;
  bool any = false;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (any) s += '/';
    s += e;
    any = true;
  }
  if (!any) return "";
  return clean(s);
}

std::string dir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut so that dir("/a") cleans "/" and not the empty text, which would
  // give ".".
  std::string_view d = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return clean(d);
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string rel(std::string_view root, std::string_view path) {
  const std::string r = clean(root), p = clean(path);
  if (p == r) return "";
  // This root already ends in the separator, so the test below would look for a second slash and
  // miss.
  if (r == "/") return p[0] == '/' ? p.substr(1) : p;
  // The slash after the prefix keeps "/ab" from counting as below "/a".
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/') return p.substr(r.size() + 1);
  return p;
}

}  // namespace common::lexpath
