/*
 * Turns rule texts into FaultRule values and decides which fault, if any, a request meets.
 * parseFaultRule finds the action and count from the right end of the text and leaves the middle
 * as the glob. FaultTable keeps rules in the order they were added, and take uses globMatch to
 * pick the first that fits, so an earlier broad rule hides a later narrow one.
 */
#include "faults.h"

#include "codec.h"

namespace emu {

static std::optional<Fault> parseAction(const std::string& a) {
  Fault f;
  if (a == "reset") {
    f.kind = Fault::Reset;
    return f;
  }
  if (a == "corrupt") {
    f.kind = Fault::Corrupt;
    return f;
  }
  if (a == "hold") {
    f.kind = Fault::Hold;
    return f;
  }
  auto num = [](const std::string& s) -> std::optional<int> {
    auto v = parseInt(s);
    // The upper limit keeps the value within an int.
    if (!v || *v < 0 || *v > 1000000000) return std::nullopt;
    return int(*v);
  };
  // The actions that take a number after "=".
  static const struct {
    const char* prefix;
    Fault::Kind kind;
  } kValued[] = {{"cut=", Fault::Cut}, {"flip=", Fault::Flip}, {"delay=", Fault::Delay}};
  for (const auto& k : kValued) {
    const std::string prefix = k.prefix;
    if (a.rfind(prefix, 0) != 0) continue;
    auto v = num(a.substr(prefix.size()));
    if (!v) return std::nullopt;
    f.kind = k.kind;
    f.value = *v;
    return f;
  }
  auto v = num(a);
  // The length test refuses spellings such as "+404" or "0404", which parseInt would read as 404.
  if (!v || *v < 100 || *v > 599 || a.size() != 3) return std::nullopt;
  f.kind = Fault::Status;
  f.value = *v;
  return f;
}

std::optional<FaultRule> parseFaultRule(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  auto parts = split(t, ':');
  if (parts.size() < 3 || parts[0].empty()) return std::nullopt;
  FaultRule r;
  r.method = parts[0] == "*" ? "*" : [&] {
    std::string m = parts[0];
    for (auto& c : m) c = char(std::toupper(static_cast<unsigned char>(c)));
    return m;
  }();
  size_t actionAt = parts.size() - 1;
  // A last number is a count only when an action stands before it. "GET:/a:503:2" hits twice with
  // 503, while "GET:/a:b:503" has the glob "/a:b". "GET:/a:404:503" is read as 404 with a count of
  // 503.
  if (parts.size() >= 4 && parseInt(parts.back()) && parseAction(parts[parts.size() - 2])) {
    auto c = parseInt(parts.back());
    if (*c < 0) return std::nullopt;
    r.remaining = int(*c);
    actionAt = parts.size() - 2;
  }
  auto f = parseAction(parts[actionAt]);
  if (!f) return std::nullopt;
  r.fault = *f;
  std::string glob;
  // Puts back the colons that split removed from within the glob.
  for (size_t i = 1; i < actionAt; ++i) {
    if (i > 1) glob += ':';
    glob += parts[i];
  }
  if (glob.empty()) return std::nullopt;
  r.glob = glob;
  return r;
}

bool globMatch(const std::string& g, const std::string& s) {
  size_t gi = 0, si = 0, star = std::string::npos, mark = 0;
  while (si < s.size()) {
    if (gi < g.size() && (g[gi] == '?' || g[gi] == s[si])) {
      ++gi;
      ++si;
    } else if (gi < g.size() && g[gi] == '*') {
      star = gi++;
      mark = si;
    } else if (star != std::string::npos) {
      // On a mismatch the latest star takes one more byte and matching resumes after it. With
      // "*ab" on "aab", the second "a" fails against "b", so the star takes the first "a" and "ab"
      // then fits.
      gi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (gi < g.size() && g[gi] == '*') ++gi;
  return gi == g.size();
}

void FaultTable::add(const FaultRule& r) {
  std::lock_guard l(mu_);
  rules_.push_back(r);
}

void FaultTable::clear() {
  std::lock_guard l(mu_);
  rules_.clear();
}

std::optional<Fault> FaultTable::take(const std::string& method, const std::vector<std::string>& paths) {
  // Search and countdown share one lock, so two requests cannot both use up a rule's last hit.
  std::lock_guard l(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    bool hit = false;
    for (auto& p : paths) hit = hit || globMatch(it->glob, p);
    if (!hit) continue;
    Fault f = it->fault;
    // A rule with 0 remaining is not counted down and stays. Erasing invalidates the iterator, so
    // the fault is copied beforehand and the loop is left at once.
    if (it->remaining > 0 && --it->remaining == 0) rules_.erase(it);
    return f;
  }
  return std::nullopt;
}

}  // namespace emu
