// The organizer: starts the agent when the library loads and owns its connection policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QILService.h"
#include "core/QILTypes.h"

namespace platform {
class Bundle;
}
class QILProtocol;

class QILOrganizer {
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

  // True while connected to a host.
  bool isWorking() const;
  // True once `setup` has run.
  bool isSetUp() const { return setUp_.load(); }

  // The library's own resource bundle: <private frameworks>/TallowMereiOS.framework.
  platform::Bundle qilBundle() const;
  // "CFBundleShortVersionString" of the library bundle as JSON (null when missing).
  QILJson frameworkVersion() const;

  // The one protocol engine.
  std::shared_ptr<QILProtocol> protocol() const;

  // Automatic connection; scheduled by `setup`.
  void tryAutoConnect();

  // Fields of the connection policy.
  std::string workingHost;
  std::uint16_t workingPort = 0;
  bool shouldTryRecoverConnection = false;
  std::int64_t tryRecoverConnectionCounter = 0;
  bool bLaunchAutoConnectRoutine = false;

  QILOrganizer(const QILOrganizer&) = delete;
  QILOrganizer& operator=(const QILOrganizer&) = delete;

 private:
  QILOrganizer();
  std::atomic<bool> setUp_{false};
  std::shared_ptr<QILProtocol> mProtocol;
};
