/*
 * Builds JSON by appending to one string, working out commas, line breaks and escapes as values
 * arrive. Keys, scalars and opening brackets pass through beforeValue, which picks the separator
 * from a stack of counts, one for each open container. A key sets afterKey_, so that its value
 * follows the colon with no separator. Callers pair each open with a close and give each key one
 * value.
 */
#include "tesk/state/json_writer.h"

#include "common/ascii.h"
#include "common/utf8.h"

namespace tesk {

namespace {

void appendEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(common::kHexLower[(code >> shift) & 0xf]);
}

bool standsForItself(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// What a terminal acts on beyond the C0 controls, escaped in output that may
// be shown as it is.
bool escapedForDisplay(uint32_t code) {
  return code == 0x7f || (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s, bool display) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Runs of bytes that stand for themselves go out in one piece: record
    // keys are mostly such paths, and a sync encodes one per file.
    size_t plain = i;
    while (plain < s.size() && standsForItself(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20 || (c == 0x7f && display)) {
            appendEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t code = 0;
    const size_t len = common::utf8SequenceAt(s, i, &code);
    // A length of 0 means no valid sequence starts here. Stepping over just this byte keeps the
    // loop moving and lets the next one be tried afresh.
    if (len == 0) {
      appendEscape(out, 0xfffd);
      ++i;
    } else if (code == 0x2028 || code == 0x2029 || (display && escapedForDisplay(code))) {
      appendEscape(out, code);
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
}

void JSONWriter::newline(size_t depth) {
  out_.push_back('\n');
  for (size_t k = 0; k < depth; ++k) out_ += indent_;
}

// The count is raised after it is tested: in [1,2] the first element finds 0 and writes no comma,
// the second finds 1 and writes one. With no container open, nothing is written.
void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (!indent_.empty()) newline(counts_.size());
}

JSONWriter& JSONWriter::key(std::string_view name) {
  beforeValue();
  appendJSONString(out_, name, display_);
  out_.push_back(':');
  if (!indent_.empty()) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JSONWriter& JSONWriter::open(char c) {
  beforeValue();
  out_.push_back(c);
  counts_.push_back(0);
  return *this;
}

JSONWriter& JSONWriter::close(char c) {
  // Read before the pop, since the line break needs the depth of the enclosing container. An empty
  // container gets no break and stays {} or [] even when indenting.
  const size_t written = counts_.empty() ? 0 : counts_.back();
  if (!counts_.empty()) counts_.pop_back();
  if (!indent_.empty() && written > 0) newline(counts_.size());
  out_.push_back(c);
  return *this;
}

JSONWriter& JSONWriter::string(std::string_view s) {
  beforeValue();
  appendJSONString(out_, s, display_);
  return *this;
}

JSONWriter& JSONWriter::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JSONWriter& JSONWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace tesk
