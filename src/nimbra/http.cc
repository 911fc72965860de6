#include "nimbra/http.h"

#include <cctype>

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
    if (v.empty() || k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return v.front();
  }
  return {};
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
