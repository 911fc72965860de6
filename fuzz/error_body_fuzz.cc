// The body of a refusal, decoded into the service's error record.
#include <cstdint>
#include <string>

#include "fake_http.h"
#include "nimbra/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbra::Response resp;
  resp.StatusCode = 400 + (size ? data[0] % 200 : 0);
  resp.body = std::make_unique<fuzz::StringBody>(std::string(reinterpret_cast<const char*>(data), size));
  common::Error err = nimbra::checkResponse(resp);
  if (!err) __builtin_trap();
  (void)err.text();
  return 0;
}
