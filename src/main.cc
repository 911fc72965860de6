/*
 * Calls keepMemoryPrivate and sets ShowProgress before building the app, then exits with RunApp's
 * result.
 */
#include <string>
#include <vector>

#include "tesk/front/app.h"
#include "tesk/front/console.h"

int main(int argc, char** argv) {
  tesk::keepMemoryPrivate();
  tesk::ShowProgress = true;
  const tesk::App app = tesk::CreateTeskApp();
  return tesk::RunApp(app, std::vector<std::string>(argv, argv + argc));
}
