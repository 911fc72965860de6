// The answers of the processing and purge interfaces: the first byte picks
// the request, the rest is the answer (header lines, a blank line, the body).
#include <cstdint>
#include <string>

#include "fake_http.h"
#include "nimbra/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto n = fuzz::cannedNimbra(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  switch (data[0] % 6) {
    case 0: {
      nimbra::CommitTasksConfig c;
      c.AppName = "naga";
      c.Source = "/a.mp4";
      c.NotifyUrl = "http://127.0.0.1/";
      c.Tasks = {nlohmann::json::object({{"type", "video"}})};
      (void)n->CommitTasks(c);
      break;
    }
    case 1:
      (void)n->GetProgress({"t1", "t2"});
      break;
    case 2:
      (void)n->GetResult({"t1"});
      break;
    case 3:
      (void)n->CommitSyncTasks(nimbra::LiveauditCreateTask{"rtmp://x/y", "/s", "http://127.0.0.1/", "10", "320x240"});
      break;
    case 4:
      (void)n->CommitSyncTasks(nimbra::SyncCommonTask{nlohmann::json::object({{"k", 1}}), "/a/b"});
      break;
    default:
      (void)n->Purge({"http://127.0.0.1/a", "http://127.0.0.1/b"});
  }
  return 0;
}
