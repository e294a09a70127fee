#include "organizer/QILOrganizer.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "connection/QILAppConnector.h"
#include "connection/QILConnectViewController.h"
#include "connection/QILHostAddressRetry.h"
#include "connection/QILKeepAliveService.h"
#include "connection/QILPanelMarkers.h"
#include "connection/QILPreferenceService.h"
#include "console/QILConsoleActionService.h"
#include "runtime/QILBuiltinServices.h"
#include "runtime/QILConsole.h"
#include "runtime/QILDispatcher.h"
#include "runtime/QILFramework.h"
#include "filebrowser/QILFileBrowserActionService.h"
#include "inspectors/QILAppInfoActionService.h"
#include "inspectors/QILControllerHierarchyActionService.h"
#include "inspectors/QILDeviceActionService.h"
#include "inspectors/QILKeyChainActionService.h"
#include "inspectors/QILLocalizationActionService.h"
#include "inspectors/QILUserDefaultsActionService.h"
#include "network/QILNetworkActionService.h"
#include "notification/QILNotificationActionService.h"
#include "notification/QILNotificationObserver.h"
#include "organizer/QILLaunchEnvironment.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/network/AsyncSocket.h"
#include "platform/foundation/Bundle.h"
#include "platform/security/Crypto.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"
#include "runtime/QILApiClient.h"
#include "protocol/QILProtocol.h"
#include "webdebug/QILWebDebugActionService.h"
#include "webdebug/QILWebDebugService.h"

namespace {
// The defaults domain that holds the library's preferences for one run of the app.
constexpr const char* kTallowmereDefaultsDomain = "tallowmere";
// Delay between start-up and the first automatic connection attempt.
constexpr double kAutoConnectDelaySeconds = 0.1;
// Delay between a connect or disconnect and QILOrganizerWorkStatusUpdate.
constexpr double kWorkStatusDelaySeconds = 0.5;
// Reconnection attempts allowed since the last successful connection.
constexpr std::int64_t kMaxRecoverAttempts = 3;

bool containsIgnoringCase(const std::string& text, const std::string& part) {
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}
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

// Start-up, in order:
//  1. the protocol engine,  2. the connector with the engine as its socket delegate,
//  3. the API client over the engine,  4./5. the panel gesture on the app's windows,
//  6. the connection-status observer,  7. the services,  8. the first automatic connection,
//  9. the keep-alive service.
void QILOrganizer::setup() {
  // A launcher's settings (tallow-host run): where notices go, whether children get the agent.
  const QILLaunchEnvironment environment = QILLaunchEnvironment::fromProcess();
  qilApplyLaunchEnvironment(environment);
  platform::initializeCryptoLibrary();
  mProtocol = QILProtocol::protocol();
  mConnector = QILAppConnector::make();
  mConnector->socketIODelegate = mProtocol;
  // Every connection, also one made by hand before the automatic one, keeps to the host's key.
  mConnector->setHostKey(QILLaunchOptions::fromUserDefaults(platform::UserDefaults::standardUserDefaults()).hostKey);
  mHostAddressRetry = QILHostAddressRetry::make();
  QILApiClient::sharedApi().setProtocol(mProtocol);
  QILWorkStatus::setSource([this] { return isWorking(); });
  // The scene belongs to the main queue, and start-up runs on the thread that loads the library.
  platform::Queue::main().async([this] { addWindowGestureRegcognizer(); });
  // Windows post this on the main queue.
  platform::NotificationCenter::defaultCenter().addObserver(platform::kWindowDidBecomeVisibleNotification, nullptr,
                                                            [this](const platform::Notification&) { addWindowGestureRegcognizer(); });
  platform::NotificationCenter::defaultCenter().addObserver(
      QILConnectorConnectStatusUpdate, nullptr,
      [this](const platform::Notification& notification) { onConnectionStatusUpdate(notification); });
  registerServerService();
  // Monitors on before the program's first call; the delivery of what is held at exit.
  qilStartLaunchMonitors(environment);
  platform::Queue::main().after(platform::seconds(kAutoConnectDelaySeconds), [this] {
    if (!autoConnectTried_) tryAutoConnect();
  });
  QILKeepAliveService::service()->start(mConnector);
  setUp_.store(true);
}

// The built-in services, in their fixed order; the two background observers start between them.
void QILOrganizer::registerServerService() {
  QILDispatcher& dispatcher = QILDispatcher::sharedDispatcher();
  dispatcher.registerService<QILMetaService>();
  dispatcher.registerService<QILFileBrowserActionService>();
  dispatcher.registerService<QILAppDefaultActionService>();
  // "closeapp" switches recovery off on the main queue, where the connection policy lives, and
  // answers once that is done.
  QILAppInfoActionService::setCloseAppAction([this](std::function<void()> done) {
    platform::Queue::main().async([this, done = std::move(done)] {
      clearAutoConnectTry();
      done();
    });
  });
  dispatcher.registerService<QILAppInfoActionService>();
  // Its "start" installs the network hooks, once per process; nothing is hooked before that.
  dispatcher.registerService<QILNetworkActionService>();
  dispatcher.registerService<QILWebDebugActionService>();
  QILWebDebugService::service().start();
  dispatcher.registerService<QILUserDefaultsActionService>();
  dispatcher.registerService<QILDeviceActionService>();
  dispatcher.registerService<QILControllerHierarchyActionService>();
  dispatcher.registerService<QILNotificationActionService>();
  QILNotificationObserver::sharedObserver().start();
  dispatcher.registerService<QILConsoleActionService>();
  dispatcher.registerService<QILLocalizationActionService>();
  dispatcher.registerService<QILKeyChainActionService>();
}

void QILOrganizer::registerService(const QILServiceClass& clazz) { QILDispatcher::sharedDispatcher().registerService(clazz); }

bool QILOrganizer::isWorking() const { return mConnector && mConnector->isConnected(); }

platform::Bundle QILOrganizer::qilBundle() const { return qilFrameworkBundle(); }

QILJson QILOrganizer::frameworkVersion() const { return qilFrameworkVersion(); }

std::shared_ptr<QILProtocol> QILOrganizer::protocol() const { return mProtocol; }
std::shared_ptr<QILAppConnector> QILOrganizer::connector() const { return mConnector; }

// MARK: the panel's window

void QILOrganizer::addWindowGestureRegcognizer() {
  if (!platform::requireMainThread("QILOrganizer::addWindowGestureRegcognizer")) return;
  for (const std::shared_ptr<platform::Window>& window : platform::Application::sharedApplication()->windows()) {
    if (window->isKindOfClass(QILWindow::staticClass())) continue;
    const auto& recognizers = window->gestureRecognizers();
    if (std::any_of(recognizers.begin(), recognizers.end(),
                    [](const auto& recognizer) { return recognizer->isKindOfClass(QILGestureRecognizer::staticClass()); })) {
      continue;
    }
    auto recognizer = QILGestureRecognizer::make();
    recognizer->setNumberOfTouchesRequired(2);
    recognizer->addHandler([this](platform::GestureRecognizer&) { showMainView(); });
    window->addGestureRecognizer(recognizer);
  }
}

void QILOrganizer::showMainView() {
  if (!platform::requireMainThread("QILOrganizer::showMainView")) return;
  if (!mWindow) {
    auto window = platform::Window::make(platform::Screen::mainScreen()->bounds());
    window->setWindowLevel(platform::WindowLevelStatusBar - 1);
    window->setBackgroundColor(platform::Color::whiteColor());
    mWindow = window;
    window->setRootViewController(platform::NavigationController::make(QILConnectViewController::make(*this)));
  }
  if (mWindow->isHidden()) {
    mWindow->makeKeyAndVisible();
    platform::NotificationCenter::defaultCenter().post(QILOrgnizerWindowDidVisible, this);
  }
}

void QILOrganizer::showUI() {
  if (platform::Queue::main().isCurrent()) {
    showMainView();
  } else {
    platform::Queue::main().async([this] { showMainView(); });
  }
}

bool QILOrganizer::isUIShowing() const { return mWindow && !mWindow->isHidden(); }

// MARK: connection policy

void QILOrganizer::loadLaunchOptions() {
  launchOptions = QILLaunchOptions::fromUserDefaults(platform::UserDefaults::standardUserDefaults());
  mConnector->setHostKey(launchOptions.hostKey);
}

void QILOrganizer::tryAutoConnect() {
  qilDebugLog("开始尝试自动链接");
  autoConnectTried_ = true;
  loadLaunchOptions();
  if (!launchOptions.autoConnectEnabled) {
    qilDebugLog("用户不允许自动连接");
    return;
  }
  qilDebugLog("开始自动连接");
  bLaunchAutoConnectRoutine = true;
  if (launchOptions.isHostAddressValid()) {
    qilDebugLog("用户设置了address: %s:%d,尝试链接", launchOptions.hostAddress.c_str(), launchOptions.hostPort);
    tryConnectToHost(launchOptions.hostAddress, launchOptions.hostPort);
    return;
  }
  qilDebugLog("开始搜索...");
  mConnector->startSearchService(
      [this](const std::vector<QILRemoteService>& services, bool moreComing) {
        if (mConnector->isConnected() || mConnector->isConnecting() || services.empty()) return;
        if (launchOptions.isHostNameValid()) {
          const std::string& wanted = launchOptions.hostName;
          auto match = std::find_if(services.begin(), services.end(),
                                    [&](const QILRemoteService& s) { return containsIgnoringCase(s.name, wanted); });
          if (match != services.end()) {
            qilDebugLog("找到: %s，尝试连接", wanted.c_str());
            tryConnectToHost(match->host, match->port);
          } else if (!moreComing) {
            qilDebugLog("没有找到: %s", wanted.c_str());
            handleLaunchAutoConnectFailed();
          }
          return;
        }
        if (moreComing) return;
        qilDebugLog("找到%zd个服务", static_cast<std::ptrdiff_t>(services.size()));
        if (services.size() == 1) {
          qilDebugLog("尝试自动连接");
          tryConnectToHost(services.front().host, services.front().port);
        } else {
          handleLaunchAutoConnectFailed();
        }
      },
      [this](const QILOptionalError& error) {
        qilDebugLog("%s", error ? error->description().c_str() : "(null)");
        handleLaunchAutoConnectFailed();
      });
}

void QILOrganizer::tryConnectToHost(const std::string& host, std::uint16_t port) {
  mConnector->connectToRemoteHost(
      host, port, [](const std::shared_ptr<platform::AsyncSocket>&) {},
      [this](const QILOptionalError& error) {
        qilDebugLog("连接失败：%s", error ? error->description().c_str() : "(null)");
        if (bLaunchAutoConnectRoutine) handleLaunchAutoConnectFailed();
      });
}

void QILOrganizer::updateProtocolSocket() {
  mProtocol->setSocket(mConnector->isConnected() ? mConnector->socket() : nullptr);
}

void QILOrganizer::onConnectionStatusUpdate(const platform::Notification& notification) {
  updateProtocolSocket();
  if (mConnector->isConnected()) {
    workingHost = mConnector->connectedHost();
    workingPort = mConnector->connectedPort();
    tryRecoverConnectionCounter = 0;
    shouldTryRecoverConnection = true;
    shouldKeepTryingHostAddress = true;
    mHostAddressRetry->stop();
  } else {
    // Read first: on a close by the host the steps below forbid recovery, which the retry of
    // the host address is there to outlast.
    const bool keepTrying = shouldKeepTryingHostAddress && hostAddressRetryEnabled();
    const QILOptionalError error = qilUnderlyingError(notification);
    if (error && error->domain == platform::kAsyncSocketErrorDomain && error->code == platform::kAsyncSocketClosedError) {
      clearAutoConnectTry();
    } else {
      doTryRecoverConnection();
    }
    // Beside the one immediate recovery attempt, if that is made: the retry waits an interval
    // first and lets an attempt in progress finish.
    if (keepTrying) startHostAddressRetry();
  }
  platform::Queue::main().after(platform::seconds(kWorkStatusDelaySeconds), [this] {
    platform::NotificationCenter::defaultCenter().post(QILOrganizerWorkStatusUpdate, this);
  });
}

void QILOrganizer::doTryRecoverConnection() {
  if (!shouldTryRecoverConnection) return;
  bLaunchAutoConnectRoutine = false;
  if (workingHost.empty() || workingPort == 0) return;
  if (mConnector->isConnected() || mConnector->isConnecting()) return;
  if (++tryRecoverConnectionCounter > kMaxRecoverAttempts) {
    clearAutoConnectTry();
    return;
  }
  tryConnectToHost(workingHost, workingPort);
  shouldTryRecoverConnection = false;
}

void QILOrganizer::clearAutoConnectTry() {
  shouldTryRecoverConnection = false;
  workingPort = 0;
  workingHost.clear();
  shouldKeepTryingHostAddress = false;
  if (mHostAddressRetry) mHostAddressRetry->stop();
}

bool QILOrganizer::hostAddressRetryEnabled() const {
  if (!launchOptions.autoConnectEnabled || !launchOptions.isHostAddressValid()) return false;
  return launchOptions.hostAddressRetryEnabled.value_or(QILPreferenceService::service().hostAddressRetryEnabled());
}

void QILOrganizer::startHostAddressRetry() {
  shouldKeepTryingHostAddress = true;
  mHostAddressRetry->start([this] { tryHostAddressAgain(); });
}

void QILOrganizer::tryHostAddressAgain() {
  if (mConnector->isConnected() || mConnector->isConnecting()) return;
  bLaunchAutoConnectRoutine = false;
  tryConnectToHost(launchOptions.hostAddress, launchOptions.hostPort);
}

void QILOrganizer::handleLaunchAutoConnectFailed() {}
