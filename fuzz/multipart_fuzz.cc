// The answers of the multipart upload stages: the first byte picks the
// stage, the rest is the answer (header lines, a blank line, the body).
#include <cstdint>
#include <string>

#include "fake_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto n = fuzz::cannedNimbra(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  nimbra::InitMultipartUploadResult upload{"id", "/a", nimbra::kMinPartSize};
  switch (data[0] % 4) {
    case 0:
      (void)n->InitMultipartUpload({"/a", nimbra::kMinPartSize, 20 * nimbra::kMinPartSize, "", false});
      break;
    case 1:
      (void)n->ListMultipartUploads({"/", 100});
      break;
    case 2:
      (void)n->ListMultipartParts(upload, {0});
      break;
    default:
      (void)n->GetResumeProcess("/a");
  }
  return 0;
}
