/*
 * Checks decoded JSON values against the type a field needs and words the errors when they do not
 * fit. The overloads of value do the checking, one per field type, with the narrower and composite
 * ones built on the others. Failures pass through fail, which puts the answer's name in front.
 * Parsing is separate and comes first, since the decoder works on a finished document.
 */
#include "nimbra/json_member.h"

#include <climits>

#include <nlohmann/json.hpp>

namespace nimbra {

std::string jsonKind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a text";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_float: return "a fractional number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    default: return "an unknown value";
  }
}

// The pointer leads into obj and is good only while obj lives unchanged. When obj is not an
// object, find yields the end and the result is null.
const nlohmann::json* JSONDecoder::present(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

common::Error JSONDecoder::fail(const std::string& detail) const {
  return common::newError("cannot decode " + what_ + ": " + detail);
}

// An empty name drops the quoted prefix, for a value that is the whole document.
common::Error JSONDecoder::mismatch(const std::string& name, const char* want, const nlohmann::json& found) const {
  std::string where = name.empty() ? std::string() : "\"" + name + "\": ";
  return fail(where + "expected " + want + ", found " + jsonKind(found));
}

common::Error JSONDecoder::value(const nlohmann::json& v, const std::string& name, int64_t* out) const {
  // Unsigned must be tested first, because is_number_integer also holds for it. Without the check,
  // 9223372036854775808 would turn negative in an int64_t.
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > uint64_t(INT64_MAX)) return fail("\"" + name + "\": integer out of range");
    *out = int64_t(v.get<uint64_t>());
    return {};
  }
  if (!v.is_number_integer()) return mismatch(name, "an integer", v);
  *out = v.get<int64_t>();
  return {};
}

common::Error JSONDecoder::value(const nlohmann::json& v, const std::string& name, int* out) const {
  int64_t wide = 0;
  if (auto err = value(v, name, &wide)) return err;
  // Read wide and then narrowed, so 3000000000 is an error where int has 32 bits, and *out stays
  // untouched.
  if (wide < INT_MIN || wide > INT_MAX) return fail("\"" + name + "\": integer out of range");
  *out = int(wide);
  return {};
}

common::Error JSONDecoder::value(const nlohmann::json& v, const std::string& name, bool* out) const {
  if (!v.is_boolean()) return mismatch(name, "a boolean", v);
  *out = v.get<bool>();
  return {};
}

common::Error JSONDecoder::value(const nlohmann::json& v, const std::string& name, std::string* out) const {
  if (!v.is_string()) return mismatch(name, "a text", v);
  *out = v.get<std::string>();
  return {};
}

common::Error JSONDecoder::value(const nlohmann::json& v, const std::string& name,
                                 std::vector<std::string>* out) const {
  if (v.is_null()) return {};
  if (!v.is_array()) return mismatch(name, "an array", v);
  // Gathered aside, so that a bad third element leaves *out as it was and not half filled.
  std::vector<std::string> items;
  for (const auto& e : v) {
    std::string s;
    if (auto err = value(e, name, &s)) return err;
    items.push_back(std::move(s));
  }
  *out = std::move(items);
  return {};
}

common::Error JSONDecoder::object(const nlohmann::json& obj, bool nullOk) const {
  if (obj.is_object() || (nullOk && obj.is_null())) return {};
  return mismatch("", "an object", obj);
}

common::Error JSONDecoder::array(const nlohmann::json& obj, const char* key, const nlohmann::json** out) const {
  *out = nullptr;
  // Not an error here: a caller that must refuse such a document calls object first.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return mismatch(key, "an array", *it);
  *out = &*it;
  return {};
}

// The first parse reports failure through a discarded value instead of throwing. On failure *out
// holds that discarded value and must not be read.
common::Error parseJSON(const std::string& text, const std::string& what, nlohmann::json* out) {
  *out = nlohmann::json::parse(text, nullptr, false);
  if (!out->is_discarded()) return {};
  // The parser's own text names its types; say where it stopped instead.
  size_t at = 0;
  try {
    // Parsed a second time just for the exception, which carries the position; only bad documents
    // pay for it.
    auto unused = nlohmann::json::parse(text);
    (void)unused;
  } catch (const nlohmann::json::parse_error& e) {
    at = e.byte;
  } catch (const nlohmann::json::exception&) {
  }
  if (text.empty()) return common::newError("cannot decode " + what + ": empty document");
  return common::newError("cannot decode " + what + ": not valid JSON (at byte " + std::to_string(at) + ")");
}

}  // namespace nimbra
