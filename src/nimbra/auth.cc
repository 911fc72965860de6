// The signature schemes. Every byte of a string-to-sign matters: the service
// recomputes it from the request as sent.
#include <string>
#include <vector>

#include "nimbra/encoding.h"
#include "nimbra/nimbra.h"

namespace nimbra {

std::string Nimbra::MakeRESTAuth(const RESTAuthConfig& c) const {
  std::string toSign = c.Method + "&" + c.Uri + "&" + c.DateStr + "&" + c.LengthStr + "&" + cfg_.Password;
  return "Nimbra " + cfg_.Operator + ":" + md5Str(toSign);
}

std::string Nimbra::MakeUnifiedAuth(const UnifiedAuthConfig& c) const {
  std::string toSign;
  for (const std::string* f : {&c.Method, &c.Uri, &c.DateStr, &c.Policy, &c.ContentMD5}) {
    if (f->empty()) continue;
    if (!toSign.empty()) toSign += '&';
    toSign += *f;
  }
  return "Nimbra " + cfg_.Operator + ":" + base64ToStr(hmacSha1(cfg_.Password, toSign));
}

std::string Nimbra::MakePurgeAuth(const PurgeAuthConfig& c) const {
  std::string toSign = c.PurgeList + "&" + cfg_.Bucket + "&" + c.DateStr + "&" + cfg_.Password;
  return "Nimbra " + cfg_.Bucket + ":" + cfg_.Operator + ":" + md5Str(toSign);
}

std::string Nimbra::MakeProcessAuth(const std::map<std::string, std::string>& params) const {
  // std::map iterates its keys in ascending byte order.
  std::string joined;
  for (const auto& [k, v] : params) joined += k + v;
  return "Nimbra " + cfg_.Operator + ":" + md5Str(cfg_.Operator + joined + cfg_.Password);
}

std::string Nimbra::MakeFormAuth(const std::string& policy) const {
  return md5Str(base64ToStr(policy) + "&" + cfg_.Secret);
}

}  // namespace nimbra
