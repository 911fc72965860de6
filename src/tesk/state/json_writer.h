// A small JSON writer for the byte forms other programs read back: compact
// (or indented by a fixed text per level), members in the order written, and
// strings escaped the HTML-safe way (see appendJSONString).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tesk {

// Appends s as a JSON string: '"' and '\' get a backslash; newline, carriage
// return and tab become \n \r \t; other control characters, '<', '>', '&',
// U+2028 and U+2029 become \u00XX-style escapes with lower-case hex; every
// byte that is not part of valid UTF-8 becomes \ufffd. With display, DEL,
// the C1 controls and the bidirectional controls (U+202A to U+202E, U+2066
// to U+2069) are escaped too, so that the text is safe to show as it is.
void appendJSONString(std::string& out, std::string_view s, bool display = false);

class JSONWriter {
 public:
  // An empty indent writes compact JSON without any white space; otherwise
  // one member or element per line, indent repeated once per level, and a
  // blank after each colon.
  explicit JSONWriter(std::string indent = {}) : indent_(std::move(indent)) {}

  JSONWriter& beginObject() { return open('{'); }
  JSONWriter& endObject() { return close('}'); }
  JSONWriter& beginArray() { return open('['); }
  JSONWriter& endArray() { return close(']'); }
  // The name of the next member of the current object.
  JSONWriter& key(std::string_view name);
  JSONWriter& string(std::string_view s);
  JSONWriter& integer(int64_t v);
  JSONWriter& boolean(bool v);
  JSONWriter& null();

  const std::string& text() const { return out_; }
  // Strings from here on are written with appendJSONString's display rule.
  JSONWriter& forDisplay() {
    display_ = true;
    return *this;
  }

 private:
  JSONWriter& open(char c);
  JSONWriter& close(char c);
  void beforeValue();
  void newline(size_t depth);

  std::string indent_;
  std::string out_;
  std::vector<size_t> counts_;  // members or elements written in each open container
  bool afterKey_ = false;
  bool display_ = false;
};

}  // namespace tesk
