// The organizer: starts the agent when the library loads and owns its connection policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/QILTypes.h"
#include "connection/QILConnectPanelOwner.h"
#include "connection/QILLaunchOptions.h"
#include "runtime/QILService.h"
#include "runtime/QILWorkStatus.h"

namespace platform {
class Bundle;
struct Notification;
class Window;
}
class QILProtocol;
class QILAppConnector;
class QILHostAddressRetry;

class QILOrganizer : public QILConnectPanelOwner {
 public:
  // The one organizer, made on first use.
  static QILOrganizer& sharedOrganizer();

  // The class-load hook: runs `setup` on the shared organizer, once per process.
  static void load();

  void versionSetup();
  void setup();
  void registerServerService();
  // Registers a service class of the app's own.
  void registerService(const QILServiceClass& clazz);

  // True while connected to a host; may be asked from any thread.
  bool isWorking() const override;
  // True once `setup` has run.
  bool isSetUp() const { return setUp_.load(); }

  // The library's own resource bundle: <private frameworks>/TallowMereiOS.framework.
  platform::Bundle qilBundle() const;
  // "CFBundleShortVersionString" of the library bundle as JSON (null when missing).
  QILJson frameworkVersion() const;

  // The one protocol engine and the one connector.
  std::shared_ptr<QILProtocol> protocol() const;
  std::shared_ptr<QILAppConnector> connector() const override;

  // The connection panel; main queue only, but showUI.
  // Gives every window of the app the panel gesture (a two-finger long press that calls
  // showMainView), once each; windows of QILWindow's class never get it.
  void addWindowGestureRegcognizer();
  // Makes the panel's window on first use and brings it up; posts QILOrgnizerWindowDidVisible
  // when it was hidden.
  void showMainView();
  // showMainView for app code, from any thread: on the main queue, at once or later.
  void showUI();
  // True while the panel's window exists and is visible.
  bool isUIShowing() const override;

  // The connection policy; everything below runs on the main queue.
  // Reads the launch options into `launchOptions`.
  void loadLaunchOptions();
  // The automatic routine: a direct connection to the host the options give, or a DNS-SD search
  // that connects when the choice is unambiguous. Scheduled once by `setup`.
  void tryAutoConnect();
  // Observer of the connector's status notification.
  void onConnectionStatusUpdate(const platform::Notification& notification);
  void updateProtocolSocket();
  void tryConnectToHost(const std::string& host, std::uint16_t port);
  // After a loss the host did not cause: one attempt to reconnect to the working host.
  void doTryRecoverConnection();
  // Forbids recovery (the host address retry included) and forgets the working host.
  void clearAutoConnectTry() override;
  // The launch options give a host address and ask (or, without the option, the preference
  // asks) to keep trying it after a connection ended, the host's own close included.
  bool hostAddressRetryEnabled() const;
  // Keeps trying the host address until a connection is made or recovery is forbidden.
  void startHostAddressRetry();
  // One attempt of that retry, unless a connection is made or being made.
  void tryHostAddressAgain();
  // The automatic routine gave up; nothing is shown.
  void handleLaunchAutoConnectFailed();
  // True once tryAutoConnect has run (the exit delivery runs it early for a program that ends
  // before it was due); main queue.
  bool autoConnectTried() const { return autoConnectTried_; }

  QILLaunchOptions launchOptions;
  std::string workingHost;
  std::uint16_t workingPort = 0;
  bool shouldTryRecoverConnection = false;
  std::int64_t tryRecoverConnectionCounter = 0;
  bool bLaunchAutoConnectRoutine = false;
  // Set by every connection, cleared by clearAutoConnectTry: once that connection ends, the
  // host address may be tried again and again (when hostAddressRetryEnabled).
  bool shouldKeepTryingHostAddress = false;

  QILOrganizer(const QILOrganizer&) = delete;
  QILOrganizer& operator=(const QILOrganizer&) = delete;

 private:
  QILOrganizer();
  std::atomic<bool> setUp_{false};
  bool autoConnectTried_ = false;
  std::shared_ptr<QILProtocol> mProtocol;
  std::shared_ptr<QILAppConnector> mConnector;
  std::shared_ptr<QILHostAddressRetry> mHostAddressRetry;
  // The panel's window once it was first shown; it stays, hidden or not.
  std::shared_ptr<platform::Window> mWindow;
};
