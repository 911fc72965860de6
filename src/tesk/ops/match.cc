#include "tesk/ops/match.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/lexpath.h"
#include "common/utf8.h"

namespace tesk {

namespace {

// The byte "*" and "?" never match: "\\" in the patterns of ls, rm and get,
// "/" in the rules of --include and --exclude.
constexpr char kSeparator = '\\';
constexpr char kRuleSeparator = '/';
constexpr uint32_t kBadRune = 0xFFFD;

// Decodes the UTF-8 character at s[i]; an invalid byte reads as one
// replacement character of width 1.
uint32_t decodeRune(std::string_view s, size_t i, size_t* width) {
  uint32_t r = kBadRune;
  const size_t n = common::utf8SequenceAt(s, i, &r);
  *width = n == 0 ? 1 : n;
  return r;
}

struct Token {
  // Globstar: "**" of a rule, any run that may cross the separator.
  enum Kind { Star, Globstar, Any, Literal, Class };
  explicit Token(Kind k) : kind(k) {}
  Kind kind;
  char byte = 0;  // Literal
  bool negated = false;  // Class
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // Class
};

// One end of a class range; nullopt for a malformed class.
std::optional<uint32_t> classRune(const std::string& p, size_t* i) {
  if (*i >= p.size() || p[*i] == '-' || p[*i] == ']') return std::nullopt;
  size_t w;
  uint32_t r = decodeRune(p, *i, &w);
  if (r == kBadRune && w == 1) return std::nullopt;
  *i += w;
  if (*i >= p.size()) return std::nullopt;  // unclosed
  return r;
}

// The pattern as tokens; nullopt when it is malformed. With globstar, "**"
// is a run of any bytes, the separator included.
std::optional<std::vector<Token>> compile(const std::string& p, bool globstar = false) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*' && globstar && i + 1 < p.size() && p[i + 1] == '*') {
      while (i < p.size() && p[i] == '*') ++i;
      while (!out.empty() && (out.back().kind == Token::Star || out.back().kind == Token::Globstar)) out.pop_back();
      out.emplace_back(Token::Globstar);
    } else if (c == '*') {
      if (out.empty() || (out.back().kind != Token::Star && out.back().kind != Token::Globstar)) {
        out.emplace_back(Token::Star);
      }
      ++i;
    } else if (c == '?') {
      out.emplace_back(Token::Any);
      ++i;
    } else if (c == '[') {
      Token t(Token::Class);
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = classRune(p, &i);
        if (!lo) return std::nullopt;
        uint32_t hi = *lo;
        if (p[i] == '-') {
          ++i;
          auto h = classRune(p, &i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      Token t(Token::Literal);
      t.byte = c;
      out.push_back(t);
      ++i;
    }
  }
  return out;
}

// Whether days of 24 hours before now can be represented; the bound is the
// earliest representable time otherwise (nothing is older than that).
nimbra::Time daysBefore(nimbra::Time now, uint64_t days) {
  using us = std::chrono::microseconds;
  constexpr uint64_t kDay = 86400ULL * 1000000ULL;
  const int64_t nowCount = now.time_since_epoch().count();
  // Distance from the earliest representable time, computed without overflow.
  const uint64_t room = uint64_t(nowCount) - uint64_t(std::numeric_limits<int64_t>::min());
  if (days > room / kDay) return nimbra::Time::min();
  return nimbra::Time(us(int64_t(uint64_t(nowCount) - days * kDay)));
}

nimbra::Time now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Whether the compiled pattern matches the whole name. separator: the byte
// "*" and "?" never match; classOwnsSeparator: nor does a class.
bool matchTokens(const std::vector<Token>& tokens, std::string_view name, char separator = kSeparator,
                 bool classOwnsSeparator = false) {
  const size_t n = name.size();
  // reach[i]: the tokens so far can match name[0, i). Only [lo, hi] can be
  // set, and the walk ends once nothing is reachable, so a pattern that
  // fails early costs little however long the name.
  // The rows are kept per thread: a filter tests every entry of a tree.
  thread_local std::vector<char> reach, next;
  reach.assign(n + 1, 0);
  next.assign(n + 1, 0);
  reach[0] = 1;
  size_t lo = 0, hi = 0;
  for (const Token& t : tokens) {
    size_t nlo = n + 1, nhi = 0;
    auto mark = [&](size_t j) {
      next[j] = 1;
      nlo = std::min(nlo, j);
      nhi = std::max(nhi, j);
    };
    if (t.kind == Token::Star || t.kind == Token::Globstar) {
      bool open = false;
      for (size_t i = lo; i <= n; ++i) {
        if (reach[i]) open = true;
        if (!open && i > hi) break;
        if (open) mark(i);
        if (i < n && name[i] == separator && t.kind == Token::Star) open = false;
      }
    } else {
      for (size_t i = lo; i <= hi && i < n; ++i) {
        if (!reach[i]) continue;
        if (t.kind == Token::Literal) {
          if (name[i] == t.byte) mark(i + 1);
          continue;
        }
        size_t w;
        const uint32_t r = decodeRune(name, i, &w);
        if (t.kind == Token::Any) {
          if (name[i] != separator) mark(i + w);
          continue;
        }
        if (classOwnsSeparator && name[i] == separator) continue;
        bool in = false;
        for (auto [a, b] : t.ranges) in = in || (a <= r && r <= b);
        if (in != t.negated) mark(i + w);
      }
    }
    std::fill(reach.begin() + std::ptrdiff_t(lo), reach.begin() + std::ptrdiff_t(hi) + 1, 0);
    reach.swap(next);
    if (nlo > nhi) return false;
    lo = nlo;
    hi = nhi;
  }
  return reach[n] != 0;
}

}  // namespace

// A pattern of a filter rule, compiled once for every entry it is tested on.
struct CompiledPattern {
  std::vector<Token> tokens;
};

namespace {
std::atomic<size_t> compiledNamePatterns{0};
}  // namespace

bool matchPattern(const std::string& pattern, const std::string& name) {
  // A listing tests every entry against the same pattern: it is compiled
  // once per thread, not once per entry (a long pattern costs milliseconds).
  thread_local std::string lastPattern;
  thread_local std::optional<std::vector<Token>> lastTokens;
  thread_local bool compiled = false;
  if (!compiled || pattern != lastPattern) {
    lastTokens = compile(pattern);
    lastPattern = pattern;
    compiled = true;
    compiledNamePatterns.fetch_add(1, std::memory_order_relaxed);
  }
  return lastTokens && matchTokens(*lastTokens, name);
}

size_t namePatternCompilations() { return compiledNamePatterns.load(std::memory_order_relaxed); }

bool IsMatched(const nimbra::FileInfo& entry, const MatchConfig& config) {
  if (!config.Wildcard.empty() && !matchPattern(config.Wildcard, entry.Name)) return false;
  switch (config.TimeType) {
    case 1:
      if (!(entry.time < config.Before)) return false;
      break;
    case 2:
      if (!(entry.time > config.After)) return false;
      break;
    case 3:
      if (!(entry.time < config.Before && entry.time > config.After)) return false;
      break;
    default:
      break;
  }
  if (config.ItemType == 1) return entry.IsDir;
  if (config.ItemType == 2) return !entry.IsDir;
  return true;
}

common::Error parseMTime(const std::string& value, MatchConfig& config) {
  if (value.empty()) return {};
  size_t i = 0;
  const bool minus = value[0] == '-', plus = value[0] == '+';
  if (minus || plus) i = 1;
  if (i == value.size()) return common::newError("not a whole number of days: \"" + value + "\"");
  // Magnitude up to 2^63, the size of the most negative value.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (minus ? 1 : 0);
  uint64_t k = 0;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (c < '0' || c > '9') return common::newError("not a whole number of days: \"" + value + "\"");
    const uint64_t d = uint64_t(c - '0');
    if (k > (limit - d) / 10) return common::newError("number of days out of range: \"" + value + "\"");
    k = k * 10 + d;
  }
  if (minus && k > 0) {
    config.After = daysBefore(now(), k);
    config.TimeType = 2;
  } else if (plus) {
    // k + 1 cannot overflow an unsigned 64-bit value here (k < 2^63).
    config.Before = daysBefore(now(), k + 1);
    config.TimeType = 1;
  } else {
    config.Before = daysBefore(now(), k);
    config.After = daysBefore(now(), k + 1);
    config.TimeType = 3;
  }
  return {};
}

common::Error PathFilter::add(bool include, const std::string& pattern) {
  Rule r;
  r.include = include;
  std::string p = pattern;
  if (p.size() > 1 && p.back() == '/') {
    r.dirOnly = true;
    p.pop_back();
  }
  r.whole = p.find('/') != std::string::npos;
  if (r.whole && p.size() > 1 && p[0] == '/') p.erase(0, 1);
  auto tokens = compile(p, true);
  // A rule that matched nothing would leave out nothing it names.
  if (!tokens) {
    return common::newError("not a valid pattern: a \"[\" class needs its \"]\" and at least one character or "
                            "range inside");
  }
  r.pattern = std::make_shared<const CompiledPattern>(CompiledPattern{std::move(*tokens)});
  onlyIncludes_ = onlyIncludes_ && include;
  rules_.push_back(std::move(r));
  return {};
}

bool PathFilter::includes(const std::string& rel, bool isDir) const {
  if (rules_.empty()) return true;
  const size_t cut = rel.rfind('/');
  const std::string_view name = cut == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(cut + 1);
  for (const Rule& r : rules_) {
    if (r.dirOnly && !isDir) continue;
    if (matchTokens(r.pattern->tokens, r.whole ? std::string_view(rel) : name, kRuleSeparator, true)) return r.include;
  }
  return isDir || !onlyIncludes_;
}

WildcardSplit splitWildcard(const std::string& arg) {
  std::string base = common::lexpath::base(arg);
  if (base.find('*') == std::string::npos) return {arg, ""};
  return {common::lexpath::dir(arg), base};
}

}  // namespace tesk
