// Form upload and processing: the settings and answers whose members are
// JSON values, apart from nimbra.h so that the client's main header stays
// light for the many files that never build a task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbra {

// Form upload.
struct FormUploadConfig {
  std::string LocalPath;
  std::string SaveKey;
  int64_t ExpireAfterSec = 0;
  std::string NotifyUrl;
  std::vector<nlohmann::json> Apps;
  std::optional<nlohmann::json> Options;  // an object when present
  void Format();
};
struct FormUploadResp {
  int Code = 0;
  std::string Msg, Url;
  int64_t Timestamp = 0;
  int ImgWidth = 0, ImgHeight = 0, ImgFrames = 0;
  std::string ImgType, Sign;
  std::vector<std::string> Taskids;
};

// Processing.
struct CommitTasksConfig {
  std::string AppName, Accept, Source, NotifyUrl;
  std::vector<nlohmann::json> Tasks;
};
struct LiveauditCreateTask {
  std::string Source, SaveAs, NotifyUrl, Interval, Resize;
};
struct LiveauditCancelTask {
  std::string TaskId;
};
struct SyncCommonTask {
  nlohmann::json Kwargs = nlohmann::json::object();
  std::string TaskUri;
};

}  // namespace nimbra
