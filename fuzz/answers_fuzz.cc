// Every answer decoder of the client straight from the body text (the other
// targets reach them through requests): the first byte picks the decoder.
#include <cstdint>
#include <string>

#include "nimbra/answer.h"
#include "nimbra/errors.h"
#include "nimbra/nimbra.h"
#include "nimbra/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 11) {
    case 0: (void)nimbra::parseBodyToFileInfos(body); break;
    case 1: {
      nimbra::Error rec;
      nimbra::decodeErrorBody(body, rec);
      break;
    }
    case 2: (void)nimbra::decodeMultipartUploads(body); break;
    case 3: (void)nimbra::decodeUploadedParts(body); break;
    case 4: (void)nimbra::decodeResumeParts(body); break;
    case 5: (void)nimbra::decodeCommitTasksAnswer(body); break;
    case 6: (void)nimbra::decodeProgressAnswer(body); break;
    case 7: (void)nimbra::decodeResultAnswer(body); break;
    case 8: (void)nimbra::decodeSyncProcessAnswer(body); break;
    case 9: (void)nimbra::decodePurgeAnswer(body); break;
    default: (void)nimbra::decodeFormAnswer(body); break;
  }
  return 0;
}
