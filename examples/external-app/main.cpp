// A small app of its own that links the installed agent and nothing else of it: the agent
// starts when the library loads; the app only logs a line now and then until it is stopped.
// The agent reads its launch arguments from the app's command line, the app needs none of its
// own; to a host on this machine that may be restarted while the app runs:
//   ./external-app -QILHostAddress 127.0.0.1:47800 -QILHostAddressRetryEnabled YES
#include <tallowmere/tallowmere.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stopping = 0;
void stop(int) { stopping = 1; }
}  // namespace

int main() {
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  std::printf("external app %d running\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  for (int tick = 0; !stopping; ++tick) {
    if (tick % 10 == 0) qilLog() << "external app tick " << tick / 10;
    usleep(100 * 1000);
  }
  return 0;
}
