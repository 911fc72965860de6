// Digests and encodings shared by the request builders (OpenSSL underneath).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace nimbra {

// "Fri, 05 May 2023 06:33:33 GMT".
std::string makeRFC1123Date(std::chrono::system_clock::time_point t);
// 32 lower-case hexadecimal digits.
std::string md5Str(const std::string& text);
// The raw 20-byte HMAC-SHA1.
std::string hmacSha1(const std::string& key, const std::string& data);
// Standard alphabet with "=" padding (common::base64Encode; decoding is
// common::base64Decode).
std::string base64ToStr(const std::string& bytes);
std::string escapeUri(const std::string& s);
std::string unescapeUri(const std::string& s);
std::string addQueryToUri(const std::string& uri, const std::map<std::string, std::string>& params);
std::string encodeQueryToPayload(const std::map<std::string, std::string>& params);
// Form encoding of sorted key/value pairs (several values of a key keep order).
std::string formEncode(const std::map<std::string, std::vector<std::string>>& values);

}  // namespace nimbra
