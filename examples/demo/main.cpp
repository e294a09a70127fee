// tallow-demo: a sample app. It links libtallowmere like any app would and never calls it: the
// agent starts by itself when the library loads and connects to a host (launch argument
// -QILHostAddress 127.0.0.1:PORT, or a host found by DNS-SD). The demo just lives its life: it
// puts a few files into its sandbox, prints now and then, and runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/Sandbox.h"

namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) std::fprintf(stderr, "tallow-demo: cannot write %s\n", path.c_str());
}

// Sample files in the sandbox's standard folders, for the host's file browser to find.
void writeSampleFiles() {
  const std::string documents = platform::Sandbox::documentsDirectory();
  writeFile(documents + "/welcome.txt", "Welcome to the Tallowmere demo.\nThis file lives in Documents.\n");
  writeFile(documents + "/notes.json", R"({"notes": [{"title": "first", "done": false}, {"title": "second", "done": true}]})"
                                       "\n");
  writeFile(platform::Sandbox::libraryDirectory() + "/settings.ini", "[demo]\ntheme = dark\nrefresh = 5\n");
  std::string blob;
  for (int i = 0; i < 4096; ++i) blob += static_cast<char>(i * 7 % 256);
  writeFile(platform::Sandbox::temporaryDirectory() + "/cache.bin", blob);
}

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  writeSampleFiles();
  std::printf("tallow-demo running (pid %d), sandbox at %s; stop it with Ctrl-C\n", static_cast<int>(getpid()),
              platform::Sandbox::homeDirectory().c_str());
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
  std::fflush(stdout);
  return 0;
}
