#include "tesk/front/complete.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/lexpath.h"
#include "nimbra/nimbra.h"
#include "tesk/front/console.h"
#include "tesk/state/config.h"
#include "tesk/state/session.h"

namespace tesk {

namespace {

// A name the shell could not take back as one path element of this
// directory (a NUL would end the word there).
bool unusable(const std::string& name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of(std::string_view("/\n\r\0", 4)) != std::string::npos;
}

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  nimbra::Result<nimbra::ListObjectsResult> page;
};

// The bound of the request: a slow machine or link may need more.
std::chrono::seconds deadline() {
  if (const char* v = std::getenv("TESK_COMPLETION_TIMEOUT"); v && *v) {
    int secs = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), secs);
    if (ec == std::errc() && *end == '\0' && secs > 0) return std::chrono::seconds(secs);
  }
  return std::chrono::seconds(kCompletionDeadlineSeconds);
}

}  // namespace

void PrintRemoteCompletions(const std::string& word) {
  // Only the session file: no login check, no other request.
  if (readConfigFromFile(true) || !session) return;
  const size_t slash = word.rfind('/');
  const std::string typedDir = slash == std::string::npos ? std::string() : word.substr(0, slash + 1);
  const std::string prefix = word.substr(typedDir.size());
  const std::string dir = common::lexpath::clean(session->AbsPath(typedDir));

  std::shared_ptr<nimbra::Nimbra> client(
      nimbra::NewNimbra(makeNimbraConfig(session->Bucket, session->Operator, session->Password)));
  auto answer = std::make_shared<Answer>();
  // The page is fetched apart so that a slow service cannot hold the shell
  // past the completion deadline.
  std::thread lister([answer, client, dir] {
    nimbra::ListObjectsConfig c;
    c.Path = dir;
    c.Limit = kMaxCompletions;
    c.MaxListTries = 1;
    auto page = client->ListObjects(c);
    std::lock_guard<std::mutex> lock(answer->mu);
    answer->page = std::move(page);
    answer->done = true;
    answer->cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(answer->mu);
    if (!answer->cv.wait_for(lock, deadline(), [&] { return answer->done; })) {
      // A late answer is not waited for; the listing thread still holds
      // the connection, so the process ends at once rather than tear down
      // what it uses.
      FlushOutput();
      ::_exit(0);
    }
  }
  lister.join();  // it has answered: only its clean-up is left
  if (answer->page.err) return;
  std::string dirs, files;
  int taken = 0;
  for (const auto& e : answer->page.value.entries) {
    if (taken == kMaxCompletions) break;
    ++taken;
    if (unusable(e.Name) || e.Name.compare(0, prefix.size(), prefix) != 0) continue;
    // A name that begins with "-" is offered as "./-a", never as an option.
    const std::string& shownDir = typedDir.empty() && e.Name[0] == '-' ? std::string("./") : typedDir;
    (e.IsDir ? dirs : files) += shownDir + e.Name + (e.IsDir ? "/\n" : "\n");
  }
  if (!dirs.empty() || !files.empty()) detail::writeOutAsIs(dirs + files);
}

}  // namespace tesk
