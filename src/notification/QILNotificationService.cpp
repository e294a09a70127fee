#include "notification/QILNotificationService.h"

#include <cmath>
#include <utility>

#include "base/QILValueFilters.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/system/Log.h"
#include "platform/ui/Application.h"
#include "runtime/QILApiClient.h"
#include "runtime/QILWorkStatus.h"

using namespace platform;

namespace {

bool hasUserNotifications() { return currentOperatingSystemVersion().majorVersion >= 10; }

QILNotificationService::Uplink hostUplink() {
  return {
      [] { return QILWorkStatus::isWorking(); },
      [](const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed) {
        QILApiClient::sharedApi().requestWithService(
            "qil.notification", "notificationReceived", body,
            [onSuccess](const QILJson&, QILPayload) { onSuccess(); },
            [onFailed](const QILOptionalError&) { onFailed(); });
      },
  };
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += "  ";
    text += part;
  }
  return text;
}

QILJson optionalText(const std::optional<std::string>& text) { return text ? QILJson(*text) : QILJson(); }

}  // namespace

QILNotificationService& QILNotificationService::sharedService() {
  static const auto* const service = new std::shared_ptr<QILNotificationService>(make(hostUplink()));
  return **service;
}

std::shared_ptr<QILNotificationService> QILNotificationService::make(Uplink uplink) {
  auto service = std::make_shared<QILNotificationService>(std::move(uplink));
  service->workStatusToken_ = NotificationCenter::defaultCenter().addObserver(
      QILOrganizerWorkStatusUpdate, nullptr, [weak = service->weak_from_this()](const Notification&) {
        if (auto self = weak.lock()) self->onAppWorkStateUpdate();
      });
  return service;
}

QILNotificationService::QILNotificationService(Uplink uplink)
    : sendQueue(Queue::serial(".service.notification")), uplink_(std::move(uplink)) {}

QILNotificationService::~QILNotificationService() {
  if (workStatusToken_ != 0) NotificationCenter::defaultCenter().removeObserver(workStatusToken_);
}

// MARK: capture

void QILNotificationService::willPresentNotification(const UNNotificationRef& notification) {
  if (!hasUserNotifications()) return;
  std::optional<QILNotificationItem> item = itemWithRequest(notification ? notification->request : nullptr);
  if (!item) return;
  item->source = "willPresentNotification:";
  item->fireTimeinterval = notification ? notification->date : 0;
  didReceiveNotificationItem(std::move(*item));
}

void QILNotificationService::didReceiveNotificationResponse(const UNNotificationResponseRef& response) {
  if (!hasUserNotifications()) return;
  const UNNotificationRef notification = response ? response->notification : nullptr;
  std::optional<QILNotificationItem> item = itemWithRequest(notification ? notification->request : nullptr);
  if (!item) return;
  item->source = "didReceiveNotificationResponse:";
  item->fireTimeinterval = notification ? notification->date : 0;
  item->actionIdentifier = response ? QILJson(response->actionIdentifier) : QILJson();
  didReceiveNotificationItem(std::move(*item));
}

void QILNotificationService::didReceiveRemoteNotification(const QILJson& payload) {
  performInMainThread([weak = weak_from_this(), payload] {
    auto self = weak.lock();
    if (!self) return;
    if (Application::sharedApplication()->applicationState() != ApplicationState::background) return;
    QILNotificationItem item = itemWithRemoteUserInfo(payload);
    item.fireTimeinterval = currentTimeInterval();
    item.source = "didReceiveRemoteNotification:fetchCompletionHandler:";
    self->didReceiveNotificationItem(std::move(item));
  });
}

void QILNotificationService::didRegisterForRemoteNotificationsWithDeviceToken(const std::vector<std::uint8_t>& deviceToken) {
  std::string text = hexTextOfToken(deviceToken);
  std::lock_guard lock(tokenMutex_);
  apsToken_ = std::move(text);
}

std::string QILNotificationService::hexTextOfToken(const std::vector<std::uint8_t>& token) {
  std::string text;
  text.reserve(token.size() * 2);
  for (std::uint8_t byte : token) text += format("%02hhX", byte)  /* two upper-case hex digits */;
  return text;
}

std::string QILNotificationService::apsToken() const {
  std::lock_guard lock(tokenMutex_);
  return apsToken_;
}

// MARK: items

std::optional<QILNotificationItem> QILNotificationService::itemWithRequest(const UNNotificationRequestRef& request) const {
  if (!hasUserNotifications()) return std::nullopt;
  QILNotificationItem item;
  if (!request) return item;
  const UNNotificationContent& content = request->content;
  item.identifier = request->identifier;
  item.body = content.body;
  item.title = content.title;
  item.subtitle = content.subtitle;
  item.launchImageName = content.launchImageName;
  item.userInfo = content.userInfo;
  item.categoryIdentifier = content.categoryIdentifier;
  item.badge = content.badge ? std::to_string(*content.badge) : std::string();
  item.attachments = QILJson::array();
  for (const UNNotificationAttachment& attachment : content.attachments) {
    item.attachments.push_back(readbleTextFromAttachment(attachment));
  }
  const UNNotificationTrigger* trigger = request->trigger.get();
  const double now = currentTimeInterval();
  const auto next = [&] { return trigger->nextTriggerDate(request->scheduledAt, now).value_or(0); };
  if (auto* interval = dynamic_cast<const UNTimeIntervalNotificationTrigger*>(trigger)) {
    item.triggerType = 1;
    item.triggerDetail = format("%.f seconds", interval->timeInterval());
    item.triggerRepeat = interval->repeats();
    item.nextTriggerTimeinterval = next();
  } else if (auto* calendar = dynamic_cast<const UNCalendarNotificationTrigger*>(trigger)) {
    item.triggerType = 2;
    item.triggerDetail = readableTextFromDateComponents(calendar->dateComponents());
    item.triggerRepeat = calendar->repeats();
    item.nextTriggerTimeinterval = next();
  } else if (auto* location = dynamic_cast<const UNLocationNotificationTrigger*>(trigger)) {
    item.triggerType = 3;
    item.triggerDetail = readbleTextFromCLRegion(location->region());
    item.triggerRepeat = location->repeats();
  } else if (dynamic_cast<const UNPushNotificationTrigger*>(trigger) != nullptr) {
    item.triggerType = 4;
    item.triggerDetail = "Remote Push";
  } else if (auto* legacy = dynamic_cast<const UNLegacyNotificationTrigger*>(trigger)) {
    item.triggerType = 5;
    item.triggerDetail = readbleTextFromCalendarUnit(legacy->repeatInterval(), legacy->repeatCalendar());
    item.triggerRepeat = legacy->repeatInterval() != 0;
    item.nextTriggerTimeinterval = legacy->date().value_or(0);
  }
  if (!std::isfinite(item.nextTriggerTimeinterval)) item.nextTriggerTimeinterval = 0;
  return item;
}

QILNotificationItem QILNotificationService::itemWithRemoteUserInfo(const QILJson& userInfo) {
  QILNotificationItem item;
  const QILJson aps = userInfo.is_object() ? userInfo.value("aps", QILJson()) : QILJson();
  const auto field = [&](const char* key) { return aps.is_object() ? aps.value(key, QILJson()) : QILJson(); };
  const QILJson alert = field("alert");
  if (alert.is_object()) {
    item.body = qilvf_safestringfy(alert.value("body", QILJson()));
    item.title = qilvf_safestringfy(alert.value("title", QILJson()));
    item.launchImageName = qilvf_safestringfy(alert.value("launch-image", QILJson()));
  } else {
    item.body = alert;
  }
  item.sound = qilvf_safestringfy(field("sound"));
  const QILJson badge = field("badge");
  item.badge = badge.is_null() ? std::string() : qilvf_stringfy(badge);
  item.categoryIdentifier = qilvf_safestringfy(field("category"));
  // A payload that is not a dictionary gives an item of empty texts and no user info.
  if (userInfo.is_object()) item.userInfo = userInfo;
  item.triggerType = 4;
  return item;
}

// MARK: texts

std::string QILNotificationService::readbleTextFromCalendarUnit(std::uint64_t unit,
                                                                const std::optional<std::string>& calendar) {
  std::vector<std::string> parts;
  if (unit != 0) {
    std::string name;
    switch (unit) {
      case 4: name = "Year"; break;
      case 8: name = "Month"; break;
      case 16: name = "Day"; break;
      case 32: name = "Hour"; break;
      case 512: name = "Week"; break;
      default: name = format("%lu", static_cast<unsigned long>(unit)); break;
    }
    parts.push_back("Unit: " + name);
  }
  if (calendar) parts.push_back("Calendar: " + *calendar);
  return joined(parts);
}

std::string QILNotificationService::readableTextFromDateComponents(const NSDateComponents& c) {
  std::vector<std::string> parts;
  if (c.calendar) parts.push_back("Calendar: " + *c.calendar);
  if (c.timeZone) parts.push_back("TimeZone: " + *c.timeZone);
  const std::pair<const char*, std::int64_t> fields[] = {
      {"Era", c.era},         {"Year", c.year},
      {"Month", c.month},     {"Day", c.day},
      {"Hour", c.hour},       {"Minute", c.minute},
      {"Second", c.second},   {"Nanosecond", c.nanosecond},
      {"Weekday", c.weekday}, {"WeekdayOrdinal", c.weekdayOrdinal},
      {"Quarter", c.quarter}, {"WeekOfMonth", c.weekOfMonth},
      {"WeekOfYear", c.weekOfYear}, {"YearForWeekOfYear", c.yearForWeekOfYear},
  };
  for (const auto& [name, value] : fields) {
    if (value != NSDateComponentUndefined) parts.push_back(format("%s: %lld", name, static_cast<long long>(value)));
  }
  if (c.leapMonth) parts.push_back("leapMonth: YES");
  return joined(parts);
}

std::string QILNotificationService::readbleTextFromCLRegion(const CLRegion& region) {
  std::vector<std::string> parts;
  // A region that is not circular has no centre and no radius to tell.
  if (region.center) {
    parts.push_back(format("( Latitude: %f,  Longitude: %f )", region.center->latitude, region.center->longitude));
    parts.push_back(format("Radius: %.2f meters", region.radius));
  }
  if (region.notifyOnEntry) parts.push_back("NotifyOnEntry: YES");
  if (region.notifyOnExit) parts.push_back("NotifyOnExit: YES");
  parts.push_back("Identifier: " + region.identifier);
  return joined(parts);
}

QILJson QILNotificationService::readbleTextFromAttachment(const UNNotificationAttachment& attachment) {
  QILJson record = QILJson::object();
  record["identifier"] = qilvf_safestringfy(attachment.identifier);
  record["URL"] = qilvf_safestringfy(optionalText(attachment.url));
  record["type"] = qilvf_safestringfy(attachment.type);
  return record;
}

// MARK: queueing and pushing

void QILNotificationService::performInMainThread(std::function<void()> block) {
  if (!block) return;
  if (Queue::main().isCurrent()) {
    block();
  } else {
    Queue::main().async(std::move(block));
  }
}

void QILNotificationService::didReceiveNotificationItem(QILNotificationItem item) {
  Kept kept{std::move(item), 0};
  kept.bytes = kept.item.dicPresentation().dump().size();
  sendQueue->async([weak = weak_from_this(), kept = std::move(kept)]() mutable {
    if (auto self = weak.lock()) self->append(std::move(kept));
  });
  uploadNotificationRequest();
}

void QILNotificationService::uploadNotificationRequest() {
  sendQueue->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->uplink_.isWorking || !self->uplink_.isWorking()) return;
    self->pushKept();
  });
}

void QILNotificationService::onAppWorkStateUpdate() {
  sendQueue->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->receivedNotifications.empty()) return;
    if (!self->uplink_.isWorking || !self->uplink_.isWorking()) return;
    self->pushKept();
  });
}

void QILNotificationService::append(Kept kept) {
  keptBytes_ += kept.bytes;
  receivedNotifications.push_back(std::move(kept));
  trim();
}

void QILNotificationService::trim() {
  const auto over = [&] {
    const std::size_t count = sendingNotifications.size() + receivedNotifications.size();
    return count > maxItems_ || (maxBytes_ != 0 && keptBytes_ > maxBytes_);
  };
  while (over()) {
    // The oldest that no push carries now: failed items first, then captured ones (the newest
    // always stays).
    std::deque<Kept>* from = nullptr;
    if (!pushing_ && !sendingNotifications.empty()) {
      from = &sendingNotifications;
    } else if (receivedNotifications.size() > 1) {
      from = &receivedNotifications;
    } else {
      return;
    }
    keptBytes_ -= from->front().bytes;
    from->pop_front();
    ++dropped_;
  }
}

QILJson QILNotificationService::droppedMarker(std::uint64_t count) {
  QILNotificationItem marker;
  marker.title = "Notifications dropped";
  marker.body = format("%llu earlier notifications were dropped while the host could not take them",
                       static_cast<unsigned long long>(count));
  marker.userInfo = {{"dropped", count}};
  marker.fireTimeinterval = currentTimeInterval();
  marker.source = "dropped";
  return marker.dicPresentation();
}

void QILNotificationService::pushKept() {
  if (pushing_) return;  // the answer looks again
  if (receivedNotifications.empty() && sendingNotifications.empty()) return;
  for (Kept& kept : receivedNotifications) sendingNotifications.push_back(std::move(kept));
  receivedNotifications.clear();
  QILJson list = QILJson::array();
  const std::uint64_t droppedCarried = dropped_;
  if (droppedCarried > 0) list.push_back(droppedMarker(droppedCarried));
  for (const Kept& kept : sendingNotifications) list.push_back(kept.item.dicPresentation());
  const std::size_t carried = sendingNotifications.size();
  pushing_ = true;
  std::weak_ptr<QILNotificationService> weak = weak_from_this();
  const auto answered = [weak, carried, droppedCarried](bool success) {
    if (auto self = weak.lock()) {
      self->sendQueue->async([self, success, carried, droppedCarried] {
        self->onPushAnswered(success, carried, droppedCarried);
      });
    }
  };
  uplink_.push(QILJson{{"list", std::move(list)}}, [answered] { answered(true); }, [answered] { answered(false); });
}

void QILNotificationService::onPushAnswered(bool success, std::size_t carried, std::uint64_t droppedCarried) {
  pushing_ = false;
  if (!success) {
    // The items go again, first, with the next push; meanwhile the bound may drop some.
    trim();
    return;
  }
  for (std::size_t i = 0; i < carried && !sendingNotifications.empty(); ++i) {
    keptBytes_ -= sendingNotifications.front().bytes;
    sendingNotifications.pop_front();
  }
  dropped_ -= std::min(dropped_, droppedCarried);
  // What was captured while the push was under way goes now.
  if (!receivedNotifications.empty() && uplink_.isWorking && uplink_.isWorking()) pushKept();
}

// MARK: tests

void QILNotificationService::setBounds(std::size_t maxItems, std::size_t maxBytes) {
  sendQueue->sync([&] {
    maxItems_ = std::max<std::size_t>(1, maxItems);
    maxBytes_ = maxBytes;
    trim();
  });
}

void QILNotificationService::setUplink(Uplink uplink) {
  sendQueue->sync([&] { uplink_ = std::move(uplink); });
}

QILNotificationService::Snapshot QILNotificationService::snapshot() {
  Snapshot snapshot;
  sendQueue->sync([&] {
    for (const Kept& kept : sendingNotifications) snapshot.sending.push_back(kept.item.dicPresentation());
    for (const Kept& kept : receivedNotifications) snapshot.received.push_back(kept.item.dicPresentation());
    snapshot.dropped = dropped_;
    snapshot.pushing = pushing_;
  });
  return snapshot;
}
