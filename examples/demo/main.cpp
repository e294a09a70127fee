// tallow-demo: a sample app. It links libtallowmere like any app would and never calls it: the
// agent starts by itself when the library loads. The demo just lives its life: it prints now and
// then, and runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  std::printf("tallow-demo running (pid %d); stop it with Ctrl-C\n", static_cast<int>(getpid()));
  std::fflush(stdout);

  int tick = 0;
  while (!gStop) {
    // Sleep in short steps so a signal ends the demo promptly.
    for (int i = 0; i < 50 && !gStop; ++i) usleep(100 * 1000);
    if (gStop) break;
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    std::printf("[demo] tick %d at %s\n", ++tick, stamp);
    std::fflush(stdout);
  }
  std::printf("tallow-demo stopping\n");
  return 0;
}
