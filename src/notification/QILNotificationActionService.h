// The notification service ("qil.notification"): the user's notification settings for the app
// with the device token ("info"), and the pending local notification requests
// ("localNotificatioins"). Below OS version 10 both answer {"errorCode": 1000}.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/QILService.h"
#include "platform/usernotifications/UserNotifications.h"

class QILNotificationActionService : public QILServiceBase<QILNotificationActionService>,
                                     public std::enable_shared_from_this<QILNotificationActionService> {
 public:
  static const QILServiceClass& clazz();

  // Writes nothing (no creation line).
  void onServiceInit() override;

  void onRequestInfo(const std::shared_ptr<QILRequest>& request);
  void onRequestLocalNotificatioins(const std::shared_ptr<QILRequest>& request);

  void onSettingFetched(const platform::UNNotificationSettings& settings, const std::shared_ptr<QILRequest>& request);

  static QILJson settingDataWithType(const std::string& type, std::int64_t value);
  static QILJson apsTokenData();
  static std::optional<std::string> readbleTitleWithType(const std::string& type);
  static std::optional<std::string> readbleStatusWithType(const std::string& type, std::int64_t value);
};
