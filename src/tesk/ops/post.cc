// Processing tasks submitted from a file: post.
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/io.h"
#include "nimbra/process.h"
#include "tesk/front/console.h"
#include "tesk/ops/ops.h"
#include "tesk/state/session.h"

namespace tesk {

// Task descriptions nested deeper than this are refused: encoding them again
// recurses once per level.
constexpr int kMaxTaskDepth = 256;

std::string ops::readWholeFile(const std::string& path) {
  auto f = common::File::openRead(path);
  if (f.err) PrintErrorAndExit("open %s: %v", path, common::reasonText(f.err));
  auto data = common::readAll(*f.value);
  f.value->close();
  if (data.err) PrintErrorAndExit("read %s: %v", path, common::reasonText(data.err));
  return std::move(data.value);
}

// The task file's content as a list of arbitrary JSON values.
static common::Result<std::vector<nlohmann::json>> decodeTasks(const std::string& text) {
  bool tooDeep = false;
  auto depthCheck = [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxTaskDepth) tooDeep = true;
    return !tooDeep;  // drops what is parsed once the limit is passed
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text, depthCheck);
  } catch (const nlohmann::json::parse_error& e) {
    return {{}, common::newError("invalid JSON at byte " + std::to_string(e.byte))};
  } catch (const nlohmann::json::exception&) {
    return {{}, common::newError("a number out of range")};  // the parser's only other failure
  }
  if (tooDeep) return {{}, common::newError("tasks nested deeper than " + std::to_string(kMaxTaskDepth) + " levels")};
  if (!j.is_array()) return {{}, common::newError(std::string("a JSON ") + j.type_name() + " is not a list of tasks")};
  return {j.get<std::vector<nlohmann::json>>(), {}};
}

void Session::PostTask(const std::string& appName, const std::string& notifyUrl, const std::string& taskFile) {
  const std::string text = ops::readWholeFile(taskFile);
  auto tasks = decodeTasks(text);
  if (tasks.err) PrintErrorAndExit("json Unmarshal: %v", tasks.err);

  nimbra::CommitTasksConfig c;
  c.AppName = appName;
  c.NotifyUrl = notifyUrl;
  // No built-in address: the service would post every task's results there.
  if (c.NotifyUrl.empty()) {
    if (const char* env = std::getenv("TESK_NOTIFY_URL")) c.NotifyUrl = env;
  }
  if (c.NotifyUrl.empty()) PrintErrorAndExit("post: no notify address: give --notify or set TESK_NOTIFY_URL");
  c.Tasks = std::move(tasks.value);

  auto ids = updriver->CommitTasks(c);
  if (ids.err) PrintErrorAndExit("commit tasks: %v", ids.err);
  std::string line = "[";
  for (size_t i = 0; i < ids.value.size(); ++i) line += (i ? " " : "") + ids.value[i];
  Print("%s", line + "]");
}

}  // namespace tesk
