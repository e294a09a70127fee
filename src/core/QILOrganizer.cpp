#include "core/QILOrganizer.h"

#include <mutex>

#include "core/QILBuiltinServices.h"
#include "core/QILDispatcher.h"
#include "platform/Bundle.h"
#include "platform/Queue.h"
#include "platform/UserDefaults.h"
#include "protocol/QILApiClient.h"
#include "protocol/QILProtocol.h"

namespace {
// The defaults domain that holds the library's preferences for one run of the app.
constexpr const char* kTallowmereDefaultsDomain = "tallowmere";
// Delay between start-up and the first automatic connection attempt.
constexpr double kAutoConnectDelaySeconds = 0.1;
}  // namespace

QILOrganizer& QILOrganizer::sharedOrganizer() {
  static QILOrganizer& organizer = *new QILOrganizer();
  return organizer;
}

QILOrganizer::QILOrganizer() { versionSetup(); }

void QILOrganizer::load() {
  static std::once_flag once;
  std::call_once(once, [] { sharedOrganizer().setup(); });
}

void QILOrganizer::versionSetup() {
  platform::UserDefaults defaults = platform::UserDefaults::standardUserDefaults();
  if (defaults.objectForKey(kTallowmereDefaultsDomain)) {
    defaults.removeObjectForKey(kTallowmereDefaultsDomain);
    defaults.synchronize();
  }
}

// Start-up, in order. Later subsystems plug in here:
//  1. the protocol engine,  2. the connector with the engine as its socket delegate,
//  3. the API client over the engine,  4./5. the panel gesture on the app's windows,
//  6. the connection-status observer,  7. the services,  8. the first automatic connection,
//  9. the keep-alive service.
void QILOrganizer::setup() {
  mProtocol = QILProtocol::protocol();
  QILApiClient::sharedApi().setProtocol(mProtocol);
  registerServerService();
  platform::Queue::main().after(platform::seconds(kAutoConnectDelaySeconds), [this] { tryAutoConnect(); });
  setUp_.store(true);
}

// The built-in services, in their fixed order; the two background observers start between them.
void QILOrganizer::registerServerService() {
  QILDispatcher& dispatcher = QILDispatcher::sharedDispatcher();
  dispatcher.registerService<QILMetaService>();
  dispatcher.registerService<QILAppDefaultActionService>();
}

void QILOrganizer::registerService(const QILServiceClass& clazz) { QILDispatcher::sharedDispatcher().registerService(clazz); }

bool QILOrganizer::isWorking() const { return false; }

platform::Bundle QILOrganizer::qilBundle() const {
  return platform::Bundle::bundleWithPath(platform::Bundle::mainBundle().privateFrameworksPath() +
                                          "/TallowMereiOS.framework");
}

QILJson QILOrganizer::frameworkVersion() const {
  auto value = qilBundle().objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (const std::string* text = value ? value->asString() : nullptr) return QILJson(*text);
  return nullptr;
}

void QILOrganizer::tryAutoConnect() {}

std::shared_ptr<QILProtocol> QILOrganizer::protocol() const { return mProtocol; }
