#include <string>
#include <vector>

#include "tesk/app.h"
#include "tesk/console.h"

int main(int argc, char** argv) {
  tesk::ShowProgress = true;
  const tesk::App app = tesk::CreateTeskApp();
  return tesk::RunApp(app, std::vector<std::string>(argv, argv + argc));
}
