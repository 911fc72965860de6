#include "nimbra/http.h"

#include <cctype>

#include "common/ascii.h"

namespace nimbra {

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

std::string headerGet(const Header& h, const std::string& name) {
  auto it = h.find(canonicalHeaderKey(name));
  if (it != h.end() && !it->second.empty()) return it->second.front();
  // Keys put in by hand may not be canonical.
  for (const auto& [k, v] : h) {
    if (!v.empty() && common::asciiEqualFold(k, name)) return v.front();
  }
  return {};
}

namespace {

std::string lower(std::string s) { return common::asciiLower(std::move(s)); }

bool namedForSecret(const std::string& name) {
  const std::string n = lower(name);
  for (const char* word : {"token", "secret", "password", "passwd", "sign", "auth", "key", "cookie", "session"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string redactedHeader(const std::string& name, const std::string& value) {
  const std::string n = lower(name);
  if (n == "authorization" || n == "proxy-authorization") {
    // The scheme and the user stay: "Nimbra op:***", "Basic ***".
    const size_t sp = value.find(' ');
    if (sp == std::string::npos) return "***";
    const size_t colon = value.find(':', sp + 1);
    const bool basic = lower(value.substr(0, sp)) == "basic";
    if (colon == std::string::npos || basic) return value.substr(0, sp + 1) + "***";
    return value.substr(0, colon + 1) + "***";
  }
  // The digest and the listing's iterator are no secrets.
  if (n == "content-md5" || n == "x-list-iter" || n == "x-nimbra-multi-md5") return value;
  return namedForSecret(n) ? "***" : value;
}

std::string redactedURL(const std::string& url) {
  std::string out = url;
  const size_t scheme = out.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t pathStart = out.find_first_of("/?#", hostStart);
  const size_t at = out.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at != std::string::npos && at >= hostStart) {
    const size_t colon = out.find(':', hostStart);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  const size_t q = out.find('?');
  if (q == std::string::npos) return out;
  const size_t hash = out.find('#', q);
  std::string query = out.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string shown;
  size_t i = 0;
  while (i <= query.size()) {
    size_t amp = query.find('&', i);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(i, amp - i);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && namedForSecret(pair.substr(0, eq))) pair = pair.substr(0, eq + 1) + "***";
    shown += (i == 0 ? "" : "&") + pair;
    i = amp + 1;
  }
  return out.substr(0, q + 1) + shown + (hash == std::string::npos ? "" : out.substr(hash));
}

// The method word of a transport message, capitalised:
// Get "http://host/path": what went wrong.
static std::string methodWord(const std::string& method) {
  std::string m;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(method[i]);
    m += i == 0 ? static_cast<char>(std::toupper(u)) : static_cast<char>(std::tolower(u));
  }
  return m;
}

std::string TransportError::message() const {
  std::string text = methodWord(method_) + " \"" + url_ + "\": " + what_;
  if (cause_) text += ": " + cause_->message();
  return text;
}

std::string RequestError::message() const {
  return methodWord(method_) + " \"" + url_ + "\": " + what_;
}

}  // namespace nimbra
