#include "notification/QILNotificationActionService.h"

#include <array>
#include <utility>

#include "base/QILValueFilters.h"
#include "notification/QILNotificationService.h"
#include "platform/foundation/ProcessInfo.h"
#include "protocol/QILProtocolConstants.h"

using namespace platform;

namespace {

std::int64_t majorVersion() { return currentOperatingSystemVersion().majorVersion; }

struct SettingRow {
  const char* type;
  const char* title;
  std::array<const char*, 3> statuses;
  std::int64_t UNNotificationSettings::*field;
};

const SettingRow kSettings[] = {
    {"authStatus", "Authorization Status", {"Not Determined", "Denied", "Authorized"},
     &UNNotificationSettings::authorizationStatus},
    {"sound", "Sound Enabled", {"Not Supported", "Disabled", "Enabled"}, &UNNotificationSettings::soundSetting},
    {"badge", "Badge Enabled", {"Not Supported", "Disabled", "Enabled"}, &UNNotificationSettings::badgeSetting},
    {"alert", "Alert Enabled", {"Not Supported", "Disabled", "Enabled"}, &UNNotificationSettings::alertSetting},
    {"notificationCenter", "Notification Center Enalbed", {"Not Supported", "Disabled", "Enabled"},
     &UNNotificationSettings::notificationCenterSetting},
    {"lockScreen", "Lock Screen Enabled", {"Not Supported", "Disabled", "Enabled"},
     &UNNotificationSettings::lockScreenSetting},
    {"carPlay", "Car Play Enabled", {"Not Supported", "Disabled", "Enabled"}, &UNNotificationSettings::carPlaySetting},
    {"alertStyle", "Alert Style", {"Display None", "Banner", "Alert"}, &UNNotificationSettings::alertStyle},
    {"showPreviews", "Previews Show Type", {"Alway Show", "Show When Authenticated", "Never Show"},
     &UNNotificationSettings::showPreviewsSetting},
};

const SettingRow* rowOf(const std::string& type) {
  for (const SettingRow& row : kSettings) {
    if (type == row.type) return &row;
  }
  return nullptr;
}

bool versionDismatch(const std::shared_ptr<QILRequest>& request) {
  if (majorVersion() >= 10) return false;
  QILJson body = QILJson::object();
  body[kQILApiErrorCodeKey] = kQILApiErrorCodeVersionDismatch;
  request->finishWithBody(body);
  return true;
}

}  // namespace

const QILServiceClass& QILNotificationActionService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILNotificationActionService>("qil.notification")
          .action("info", "onRequestInfo:", &QILNotificationActionService::onRequestInfo)
          .action("localNotificatioins", "onRequestLocalNotificatioins:",
                  &QILNotificationActionService::onRequestLocalNotificatioins)
          .build());
  return clazz;
}

void QILNotificationActionService::onServiceInit() {}

void QILNotificationActionService::onRequestInfo(const std::shared_ptr<QILRequest>& request) {
  if (versionDismatch(request)) return;
  UNUserNotificationCenter::currentNotificationCenter()->getNotificationSettingsWithCompletionHandler(
      [weak = weak_from_this(), request](const UNNotificationSettings& settings) {
        if (auto self = weak.lock()) {
          self->onSettingFetched(settings, request);
        } else {
          // The service lives as long as the dispatcher keeps it; a call is never left unanswered.
          QILNotificationActionService().onSettingFetched(settings, request);
        }
      });
}

void QILNotificationActionService::onSettingFetched(const UNNotificationSettings& settings,
                                                    const std::shared_ptr<QILRequest>& request) {
  QILJson list = QILJson::array();
  for (const SettingRow& row : kSettings) {
    if (row.field == &UNNotificationSettings::showPreviewsSetting && majorVersion() < 11) continue;
    list.push_back(settingDataWithType(row.type, settings.*row.field));
  }
  request->finishWithBody(QILJson{{"settingList", std::move(list)}, {"apsToken", apsTokenData()}});
}

void QILNotificationActionService::onRequestLocalNotificatioins(const std::shared_ptr<QILRequest>& request) {
  if (versionDismatch(request)) return;
  UNUserNotificationCenter::currentNotificationCenter()->getPendingNotificationRequestsWithCompletionHandler(
      [request](const std::vector<UNNotificationRequestRef>& requests) {
        QILJson list = QILJson::array();
        for (const UNNotificationRequestRef& pending : requests) {
          if (auto item = QILNotificationService::sharedService().itemWithRequest(pending)) {
            list.push_back(item->dicPresentation());
          }
        }
        request->finishWithBody(QILJson{{"list", std::move(list)}});
      });
}

QILJson QILNotificationActionService::settingDataWithType(const std::string& type, std::int64_t value) {
  QILJson record = QILJson::object();
  record["type"] = type;
  if (auto title = readbleTitleWithType(type)) record["title"] = *title;
  record["value"] = qilvf_string_integer(value);
  if (auto status = readbleStatusWithType(type, value)) record["value_des"] = *status;
  return record;
}

QILJson QILNotificationActionService::apsTokenData() {
  std::string token = QILNotificationService::sharedService().apsToken();
  return QILJson{{"type", "text"}, {"title", "Push Device Token"}, {"value", token.empty() ? "Not Available" : token}};
}

std::optional<std::string> QILNotificationActionService::readbleTitleWithType(const std::string& type) {
  const SettingRow* row = rowOf(type);
  if (row == nullptr) return std::nullopt;
  return std::string(row->title);
}

std::optional<std::string> QILNotificationActionService::readbleStatusWithType(const std::string& type,
                                                                               std::int64_t value) {
  if (majorVersion() < 10) return std::nullopt;
  const SettingRow* row = rowOf(type);
  if (row == nullptr || value < 0 || value > 2) return std::nullopt;
  if (row->field == &UNNotificationSettings::showPreviewsSetting && majorVersion() < 11) return std::nullopt;
  return std::string(row->statuses[static_cast<std::size_t>(value)]);
}
