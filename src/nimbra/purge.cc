// Cache purge: every URL in one signed form POST to the purge endpoint.
#include <nlohmann/json.hpp>

#include "common/io.h"
#include "nimbra/detail.h"
#include "nimbra/encoding.h"
#include "nimbra/json_member.h"
#include "nimbra/nimbra.h"

namespace nimbra {

Result<std::vector<std::string>> Nimbra::Purge(const std::vector<std::string>& urls) {
  const std::string date = makeRFC1123Date(std::chrono::system_clock::now());
  std::string joined;
  for (size_t i = 0; i < urls.size(); ++i) joined += (i ? "\n" : "") + urls[i];
  const std::string list = unescapeUri(joined);

  PurgeAuthConfig ac;
  ac.PurgeList = list;
  ac.DateStr = date;
  Headers h{{"Content-Type", "application/x-www-form-urlencoded;charset=utf-8"},
            {"Date", date},
            {"Authorization", MakePurgeAuth(ac)}};
  common::BytesReader body(formEncode({{"purge", {list}}}));
  // Always the fixed plain-HTTP address (or the configured replacement):
  // never subject to the host override or the scheme setting.
  const std::string endpoint = cfg_.PurgeEndpoint.empty() ? kPurgeEndpoint : cfg_.PurgeEndpoint;
  auto r = blocks().doHTTPRequest("POST", endpoint, h, &body);
  if (r.err) return {{}, errorOperation("purge", r.err)};
  auto data = readAnswer(*r.value);
  if (data.err) return {{}, errorOperation("purge read body", data.err)};
  return decodePurgeAnswer(data.value);
}

Result<std::vector<std::string>> decodePurgeAnswer(const std::string& body) {
  const JSONDecoder d("purge answer");
  nlohmann::json j;
  if (auto err = parseJSON(body, "purge answer", &j)) return {{}, err};
  if (auto err = d.object(j, false)) return {{}, err};
  std::vector<std::string> refused;
  auto it = j.find("invalid_domain_of_url");
  if (it != j.end() && it->is_array()) {
    for (const auto& u : *it) refused.push_back(u.is_string() ? u.get<std::string>() : u.dump());
  }
  return {std::move(refused), {}};
}

}  // namespace nimbra
