// Connection preferences of the library, kept in the preference store's default domain (so
// they last for one run of the app). They are public interface for the app and the connection
// panel; the agent itself reads only the host address retry, when no launch option gives it.
#pragma once

#include <cstdint>
#include <string>

#include "base/QILTypes.h"

class QILPreferenceService {
 public:
  static QILPreferenceService& service();

  // The hosts entered by hand: the stored JSON text decoded; none when missing or empty.
  QILJson manualServiceList() const;
  void saveManulService(const QILJson& list);

  // Automatic connection allowed; true when never set.
  bool autoConnectEnabled() const;
  void setAutoConnectedEnabled(bool enabled);

  // Keep trying the launch options' host address after a connection to it ended (the host's
  // own close included); false when never set. The launch option of the same name, when given,
  // goes before it.
  bool hostAddressRetryEnabled() const;
  void setHostAddressRetryEnabled(bool enabled);

  void setLastManualService(const std::string& host, std::uint16_t port);
  std::string getLastManulServiceHost() const;
  std::uint16_t getLastManulServicePort() const;
  bool isLastManualConnect() const;
  void clearLastManulService();

  void setLastServiceName(const std::string& name);
  std::string getLastServiceName() const;
  void clearLastServiceName();

 private:
  QILPreferenceService() = default;
};
