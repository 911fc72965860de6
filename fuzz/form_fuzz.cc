// The answer of a form upload.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fake_http.h"
#include "nimbra/process.h"

namespace {

// A small local file to upload, made once.
const std::string& sourceFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/tesk-fuzz-form-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
      (void)!write(fd, "hello", 5);
      close(fd);
    }
    return std::string(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto n = fuzz::cannedNimbra(std::string(reinterpret_cast<const char*>(data), size));
  nimbra::FormUploadConfig c;
  c.LocalPath = sourceFile();
  c.SaveKey = "/a.txt";
  (void)n->FormUpload(c);
  return 0;
}
