// Typed members of a decoded JSON answer. Every answer decoder reads through
// these, so a member of the wrong type, a fraction or exponent where an
// integer belongs, or a number beyond the field's range is a decoding error
// and never a conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace nimbra {

class JSONDecoder {
 public:
  // what names the answer in errors: "cannot decode <what>: ...".
  explicit JSONDecoder(std::string what) : what_(std::move(what)) {}

  // One value; name is the member or element it came from.
  common::Error value(const nlohmann::json& v, const std::string& name, int64_t* out) const;
  common::Error value(const nlohmann::json& v, const std::string& name, int* out) const;
  common::Error value(const nlohmann::json& v, const std::string& name, bool* out) const;
  common::Error value(const nlohmann::json& v, const std::string& name, std::string* out) const;
  common::Error value(const nlohmann::json& v, const std::string& name, std::vector<std::string>* out) const;

  // A member of an object; absent or null leaves *out as it is.
  template <class T>
  common::Error member(const nlohmann::json& obj, const char* key, T* out) const {
    const nlohmann::json* v = present(obj, key);
    if (v == nullptr) return {};
    return value(*v, key, out);
  }
  // The member key of obj, or null when it is absent or null.
  static const nlohmann::json* present(const nlohmann::json& obj, const char* key);

  // obj must be an object (null passes when nullOk).
  common::Error object(const nlohmann::json& obj, bool nullOk = true) const;
  // The members' array: absent or null is empty, anything but an array fails.
  common::Error array(const nlohmann::json& obj, const char* key, const nlohmann::json** out) const;

  common::Error fail(const std::string& detail) const;
  // "expected an object, found an array".
  common::Error mismatch(const std::string& name, const char* want, const nlohmann::json& found) const;

 private:
  std::string what_;
};

// The JSON type of a value in words: "an array", "a number", "a text".
std::string jsonKind(const nlohmann::json& v);

// Parses a whole document; a syntax error reads "cannot decode WHAT: ..."
// with the parser's position and no library type names.
common::Error parseJSON(const std::string& text, const std::string& what, nlohmann::json* out);

}  // namespace nimbra
