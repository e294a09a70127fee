// tallow-demo: a sample app. It links libtallowmere like any app would and never calls it: the
// agent starts by itself when the library loads and connects to a host (launch argument
// -QILHostAddress 127.0.0.1:PORT, or a host found by DNS-SD). The demo just lives its life: it
// puts a few files into its sandbox and its app group, values into its user defaults (standard
// and the app group's suite) and password items into its keychain, prints to standard output
// and standard error now and then, sends a log entry of each kind in turn, makes HTTP requests
// with libcurl (easy and multi) and along every road of URL loading (DemoURLRoads.h) to an HTTP
// server of its own on a loopback port every 5 s (DemoServer.h lists its routes;
// TALLOW_DEMO_HTTP_PORT picks the port), shows a screen of tabs, a navigation stack, buttons and
// now and then an alert (DemoScene.h), takes SIGUSR1 for a two-finger long press (the agent's
// connection panel comes up), and runs until SIGINT or SIGTERM. Its string tables and
// resource bundle lie beside the executable.
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "DemoCurlTraffic.h"
#include "DemoNotifications.h"
#include "DemoScene.h"
#include "DemoServer.h"
#include "DemoURLRoads.h"
#include "DemoWebViews.h"
#include "console/QILLogger.h"
#include "platform/foundation/AppGroupContainer.h"
#include "platform/security/Keychain.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

namespace {

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gLongPress = 0;

void onSignal(int) { gStop = 1; }
// SIGUSR1 stands for a two-finger long press, which the stand-in's screen cannot take.
void onLongPressSignal(int) { gLongPress = 1; }

// A two-finger long press on the key window: it brings up the agent's connection panel.
void longPressKeyWindow() {
  platform::Queue::main().async([] {
    if (auto window = platform::Application::sharedApplication()->keyWindow()) window->simulateLongPress(2);
  });
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) std::fprintf(stderr, "tallow-demo: cannot write %s\n", path.c_str());
}

constexpr const char* kDemoGroup = "group.dev.tallowmere.demo";

void makeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    std::fprintf(stderr, "tallow-demo: cannot make %s\n", path.c_str());
}

// Sample files in the sandbox's standard folders and in the app group, for the host's file
// browser to find: nested folders, an empty one, a hidden file and a binary file.
void writeSampleFiles() {
  const std::string documents = platform::Sandbox::documentsDirectory();
  makeFolder(documents + "/Projects");
  makeFolder(documents + "/Projects/garden");
  writeFile(documents + "/Projects/garden/plan.md", "# Garden\n\n- tomatoes\n- basil\n");
  writeFile(documents + "/Projects/garden/budget.csv", "item,cost\nseeds,12.50\nsoil,30.00\n");
  makeFolder(documents + "/Inbox");
  writeFile(documents + "/.last-opened", "Projects/garden/plan.md\n");
  writeFile(documents + "/welcome.txt", "Welcome to the Tallowmere demo.\nThis file lives in Documents.\n");
  writeFile(documents + "/notes.json", R"({"notes": [{"title": "first", "done": false}, {"title": "second", "done": true}]})"
                                       "\n");
  writeFile(platform::Sandbox::libraryDirectory() + "/settings.ini", "[demo]\ntheme = dark\nrefresh = 5\n");
  std::string blob;
  for (int i = 0; i < 4096; ++i) blob += static_cast<char>(i * 7 % 256);
  writeFile(platform::Sandbox::temporaryDirectory() + "/cache.bin", blob);

  if (auto group = platform::AppGroupContainer::containerPathForGroup(kDemoGroup)) {
    writeFile(*group + "/shared-state.json", R"({"lastSync": "never", "devices": 1})" "\n");
    makeFolder(*group + "/Exports");
    writeFile(*group + "/Exports/report.txt", "Shared between the apps of the demo group.\n");
  } else {
    std::fprintf(stderr, "tallow-demo: no container for %s\n", kDemoGroup);
  }
}

// One value of every property-list kind, for the host's user defaults view.
void writeSampleDefaults(platform::UserDefaults defaults, const std::string& owner) {
  using platform::PlistValue;
  defaults.setObject("demo.name", PlistValue("Tallow Demo (" + owner + ")"));
  defaults.setObject("demo.launchCount", PlistValue(defaults.integerForKey("demo.launchCount") + 1));
  defaults.setObject("demo.ratio", PlistValue(0.75));
  defaults.setObject("demo.darkMode", PlistValue(true));
  defaults.setObject("demo.lastLaunch", PlistValue::date(static_cast<double>(std::time(nullptr))));
  defaults.setObject("demo.avatar", PlistValue(QILBytes{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}));
  defaults.setObject("demo.plants", PlistValue(PlistValue::Array{PlistValue("tomato"), PlistValue("basil"), PlistValue(3)}));
  defaults.setObject("demo.settings",
                     PlistValue(platform::PlistDictionary{{"units", PlistValue("metric")},
                                                          {"reminders", PlistValue(PlistValue::Array{PlistValue("07:30"), PlistValue("19:00")})},
                                                          {"volume", PlistValue(0.4)}}));
  if (!defaults.synchronize()) std::fprintf(stderr, "tallow-demo: cannot save the defaults of %s\n", owner.c_str());
}

// A generic and an internet password; already there from an earlier run is fine.
void writeSampleKeychainItems() {
  using platform::PlistValue;
  const auto secret = [](std::string_view text) { return PlistValue(QILBytes(text.begin(), text.end())); };
  const platform::PlistDictionary items[] = {
      {{platform::kSecClass, PlistValue(platform::kSecClassGenericPassword)},
       {platform::kSecAttrService, PlistValue("dev.tallowmere.demo.api")},
       {platform::kSecAttrAccount, PlistValue("demo")},
       {platform::kSecAttrLabel, PlistValue("Demo API token")},
       {platform::kSecValueData, secret("demo-api-token-4f2a9c")}},
      {{platform::kSecClass, PlistValue(platform::kSecClassInternetPassword)},
       {platform::kSecAttrServer, PlistValue("garden.tallowmere.dev")},
       {platform::kSecAttrProtocol, PlistValue(platform::kSecAttrProtocolHTTPS)},
       {platform::kSecAttrPath, PlistValue("/login")},
       {platform::kSecAttrAuthenticationType, PlistValue(platform::kSecAttrAuthenticationTypeHTMLForm)},
       {platform::kSecAttrAccount, PlistValue("gardener@tallowmere.dev")},
       {platform::kSecValueData, secret("correct horse battery staple")}},
  };
  for (const auto& item : items) {
    const platform::OSStatus status = platform::SecItemAdd(item, nullptr);
    if (status != platform::errSecSuccess && status != platform::errSecDuplicateItem) {
      std::fprintf(stderr, "tallow-demo: keychain item not added (%d): %s\n", static_cast<int>(status),
                   platform::Keychain::defaultKeychain()->lastError().c_str());
    }
  }
}

// One log entry per tick, taking the kinds in turn. They reach the host while one is connected.
void logSomething(int tick) {
  switch (tick % 4) {
    case 1:
      qilLog("tick %d: %d items in the garden plan", tick, 2);
      break;
    case 2:
      qilColorLog(QILColor{0.85, 0.2, 0.1, 1}, "tick %d: watering is overdue", tick);
      break;
    case 3: {
      const std::string snapshot = R"({"tick": )" + std::to_string(tick) + R"(, "pending": ["water", "weed"]})";
      qilFileLog(QILByteView(reinterpret_cast<const unsigned char*>(snapshot.data()), snapshot.size()),
                 "garden-state.json", "tick %d: state snapshot", tick);
      break;
    }
    default:
      qilFileLog(std::nullopt, "empty.log", "tick %d: a file entry without bytes", tick);
      break;
  }
}

}  // namespace

int main() {
  demo::registerURLRoadsClasses();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction press {};
  press.sa_handler = onLongPressSignal;
  sigaction(SIGUSR1, &press, nullptr);

  writeSampleFiles();
  writeSampleDefaults(platform::UserDefaults::standardUserDefaults(), "standard");
  writeSampleDefaults(platform::UserDefaults(kDemoGroup), kDemoGroup);
  writeSampleKeychainItems();
  std::printf("tallow-demo running (pid %d), sandbox at %s; stop it with Ctrl-C\n", static_cast<int>(getpid()),
              platform::Sandbox::homeDirectory().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "[demo] standard error works too; app group %s\n", kDemoGroup);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const char* httpPort = std::getenv("TALLOW_DEMO_HTTP_PORT");
  DemoServer server(httpPort != nullptr ? std::atoi(httpPort) : 0);
  if (server.listening()) {
    std::printf("[demo] HTTP server at %s\n", server.baseURL().c_str());
  } else {
    std::fprintf(stderr, "[demo] the HTTP server could not listen on port %s\n", httpPort != nullptr ? httpPort : "0");
  }
  std::fflush(stdout);
  const std::string closedURL = demo::closedLoopbackURL();
  std::shared_ptr<demo::DemoScene> scene = demo::DemoScene::start(demo::demoSceneOptionsFromEnvironment());
  std::shared_ptr<demo::DemoNotifications> notifications = demo::DemoNotifications::start();
  std::shared_ptr<demo::DemoWebViews> webViews = demo::DemoWebViews::start(*scene);
  std::printf("[demo] screen: tab \"Tasks\", \"Watering\" on top; its \"Water\" button at %s of the window\n",
              demo::kWaterButtonPoint);
  std::printf("[demo] connection panel: kill -USR1 %d (a two-finger long press on the key window)\n",
              static_cast<int>(getpid()));
  std::fflush(stdout);

  int tick = 0;
  while (!gStop) {
    // Sleep in short steps so a signal ends the demo promptly.
    for (int i = 0; i < 50 && !gStop; ++i) {
      usleep(100 * 1000);
      if (gLongPress) {
        gLongPress = 0;
        longPressKeyWindow();
      }
    }
    if (gStop) break;
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    std::printf("[demo] tick %d at %s\n", ++tick, stamp);
    std::fflush(stdout);
    if (tick % 3 == 0) std::fprintf(stderr, "[demo] warning: the soil is dry (tick %d)\n", tick);
    logSomething(tick);
    if (server.listening()) {
      std::printf("[demo] libcurl: %s\n", demoCurlRound(server.baseURL()).c_str());
      const std::vector<std::string> seen = demo::runURLRoads({server.baseURL(), closedURL});
      std::printf("[demo] URL loading: %zu callbacks along its roads\n", seen.size());
      std::fflush(stdout);
    }
  }
  webViews.reset();
  notifications.reset();
  scene.reset();
  curl_global_cleanup();
  std::printf("tallow-demo stopping\n");
  std::fflush(stdout);
  return 0;
}
