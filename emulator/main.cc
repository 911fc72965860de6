// nimbra-emulator: a local stand-in for the Nimbra storage service.
#include "options.h"
#include "service.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("nimbra-emulator %s\n", EMULATOR_VERSION);
    return 0;
  }
  std::string err;
  auto opts = emu::parseOptions(argc, argv, err);
  if (!opts) {
    if (!err.empty()) {
      std::fprintf(stderr, "nimbra-emulator: %s\n", err.c_str());
      std::fputs(emu::kUsage, stderr);
      return 2;
    }
    std::fputs(emu::kUsage, stdout);
    std::fputs("\n", stdout);
    std::fputs(emu::kHelp, stdout);
    return 0;
  }
  // Signals are taken by one thread; every other thread inherits the mask.
  // A shell may start background jobs with SIGINT ignored; it must still stop us.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  emu::Service service(*opts);
  std::thread([&service, set] {
    int sig = 0;
    sigwait(&set, &sig);
    service.stop();
  }).detach();
  int rc = service.run();
  std::fflush(nullptr);
  // Connection threads may still be parked on idle keep-alive sockets.
  _exit(rc);
}
