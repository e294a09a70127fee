// A small app for end-to-end tests: it links the agent library like an app does and never
// starts it. What it reports is chosen by the environment variable TALLOW_TESTAPP_MODE:
//   probe  - prints one JSON object describing the agent as the app sees it, then exits;
//   wait   - runs until SIGTERM/SIGINT (the agent works in the background).
// Launch arguments (-Key value) are left to the agent, as on the platform.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "runtime/QILDispatcher.h"
#include "organizer/QILOrganizer.h"
#include "platform/foundation/UserDefaults.h"

namespace {

QILJson dispatchAndWait(const std::string& service, const std::string& action) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  QILJson answer;
  QILJson envelope = {{"api", {{"service", service}, {"action", action}}}, {"userinfo", QILJson::object()}};
  QILDispatcher::sharedDispatcher().dispatchRequest(envelope, nullptr, {},
                                                    [&](const QILJson& body, QILPayload, std::weak_ptr<QILSession>) {
                                                      std::lock_guard lock(m);
                                                      answer = body;
                                                      done = true;
                                                      cv.notify_all();
                                                    });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  return answer;
}

}  // namespace

int main() {
  // Read before anything of the agent is touched: true only if the library started itself.
  const bool startedByLoad = QILOrganizer::sharedOrganizer().isSetUp();
  const char* mode = std::getenv("TALLOW_TESTAPP_MODE");
  const std::string m = mode ? mode : "wait";

  if (m == "probe") {
    platform::UserDefaults defaults = platform::UserDefaults::standardUserDefaults();
    QILJson out;
    out["startedByLoad"] = startedByLoad;
    out["tallowmereKeyPresent"] = defaults.objectForKey("tallowmere").has_value();
    if (const char* key = std::getenv("TALLOW_TESTAPP_KEY")) {
      auto text = defaults.stringForKey(key);
      out["keyValue"] = text ? QILJson(*text) : QILJson();
      defaults.synchronize();
    }
    out["actionlist"] = dispatchAndWait("qil.tallowmere", "actionlist");
    out["framework"] = dispatchAndWait("qil.tallowmere", "framework");
    std::printf("%s\n", out.dump().c_str());
    return 0;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
