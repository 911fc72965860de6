#include "nimbra/errors.h"

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/shown.h"
#include "nimbra/json_member.h"
#include "nimbra/nimbra.h"

namespace nimbra {

std::string Error::message() const {
  if (Operation.empty()) Operation = "nimbra api";
  return Operation + " error: status=" + std::to_string(StatusCode) + ", code=" + std::to_string(Code) +
         ", message=" + common::escapeShown(Message) + ", request-id=" + common::escapeShown(RequestID);
}

common::Error errorOperation(const std::string& operation, const common::Error& failure) {
  if (!failure) return common::newError(operation);
  // Only a service record at the head of the chain is renamed; a wrapped one
  // keeps the text of the wrapping around it.
  if (auto* rec = dynamic_cast<Error*>(failure.ptr().get())) {
    rec->Operation = operation;
    return failure;
  }
  return common::wrapError(operation, failure);
}

// Fields of an error body; anything that does not decode stays empty.
void decodeErrorBody(const std::string& body, Error& rec) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  const JSONDecoder d("error answer");
  int code = 0;
  std::string msg, id;
  if (!d.member(j, "code", &code)) rec.Code = code;
  if (!d.member(j, "msg", &msg)) rec.Message = msg;
  if (!d.member(j, "id", &id)) rec.RequestID = id;
}

common::Error checkResponse(Response& resp) {
  if (resp.StatusCode >= 200 && resp.StatusCode <= 299) return {};
  auto rec = std::make_shared<Error>();
  rec->StatusCode = resp.StatusCode;
  rec->Headers = resp.Headers;
  if (resp.body) {
    auto all = readAnswer(resp);
    if (!all.err) {
      rec->Body = std::move(all.value);
      decodeErrorBody(rec->Body, *rec);
    }
  }
  return common::Error(rec);
}

}  // namespace nimbra

namespace nimbra {

bool isTransientFailure(const common::Error& err) {
  if (const auto* e = err.as<Error>()) return e->StatusCode >= 500 || e->StatusCode == 429;
  return isConnectionFailure(err);
}

bool isDigestRefusal(const common::Error& err) {
  const auto* e = err.as<Error>();
  if (!e || e->StatusCode != 400) return false;
  const std::string msg = common::asciiLower(e->Message);
  return msg.find("md5") != std::string::npos && msg.find("mismatch") != std::string::npos;
}

}  // namespace nimbra
