#include <sys/resource.h>

#include <string>
#include <vector>

#include "tesk/front/app.h"
#include "tesk/front/console.h"

int main(int argc, char** argv) {
  // No core dump: it would hold the password and the key made from it.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  tesk::ShowProgress = true;
  const tesk::App app = tesk::CreateTeskApp();
  return tesk::RunApp(app, std::vector<std::string>(argv, argv + argc));
}
