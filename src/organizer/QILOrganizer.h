// The organizer: starts the agent when the library loads and owns its connection policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/QILTypes.h"
#include "connection/QILLaunchOptions.h"
#include "runtime/QILService.h"
#include "runtime/QILWorkStatus.h"

namespace platform {
class Bundle;
struct Notification;
}
class QILProtocol;
class QILAppConnector;
class QILHostAddressRetry;

class QILOrganizer {
 public:
  // The one organizer, made on first use.
  static QILOrganizer& sharedOrganizer();

  // The class-load hook: runs `setup` on the shared organizer, once per process.
  static void load();

  void versionSetup();
  void setup();
  void registerServerService();
  void registerInspectorServices();
  // Registers a service class of the app's own.
  void registerService(const QILServiceClass& clazz);

  // True while connected to a host; may be asked from any thread.
  bool isWorking() const;
  // True once `setup` has run.
  bool isSetUp() const { return setUp_.load(); }

  // The library's own resource bundle: <private frameworks>/TallowMereiOS.framework.
  platform::Bundle qilBundle() const;
  // "CFBundleShortVersionString" of the library bundle as JSON (null when missing).
  QILJson frameworkVersion() const;

  // The one protocol engine and the one connector.
  std::shared_ptr<QILProtocol> protocol() const;
  std::shared_ptr<QILAppConnector> connector() const;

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
  void clearAutoConnectTry();
  // The launch options give a host address and ask (or, without the option, the preference
  // asks) to keep trying it after a connection ended, the host's own close included.
  bool hostAddressRetryEnabled() const;
  // Keeps trying the host address until a connection is made or recovery is forbidden.
  void startHostAddressRetry();
  // One attempt of that retry, unless a connection is made or being made.
  void tryHostAddressAgain();
  // The automatic routine gave up; nothing is shown.
  void handleLaunchAutoConnectFailed();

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
  std::shared_ptr<QILProtocol> mProtocol;
  std::shared_ptr<QILAppConnector> mConnector;
  std::shared_ptr<QILHostAddressRetry> mHostAddressRetry;
};
