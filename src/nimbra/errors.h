// The service's error record and the wrapping of failures with the name of
// the client operation that failed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "nimbra/http.h"

namespace nimbra {

// A refusal by the service (status outside 200..299). Callers recognise it
// with err.as<nimbra::Error>().
class Error : public common::ErrorBase {
 public:
  int Code = 0;             // "code"
  std::string Message;      // "msg"
  std::string RequestID;    // "id"
  mutable std::string Operation;
  int StatusCode = 0;
  Header Headers;           // all response headers
  std::string Body;         // the whole response body

  // "%s error: status=%d, code=%d, message=%s, request-id=%s"; an empty
  // Operation becomes "nimbra api" first, and stays so.
  std::string message() const override;
};

// No failure: a plain error reading operation. A service Error: its
// Operation is replaced and the same record returned. Anything else:
// "operation: cause" wrapping the cause.
common::Error errorOperation(const std::string& operation, const common::Error& failure);

}  // namespace nimbra
