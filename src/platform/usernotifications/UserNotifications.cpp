#include "platform/usernotifications/UserNotifications.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <ctime>

#include "platform/foundation/NotificationCenter.h"
#include "platform/system/Log.h"

namespace platform {

// MARK: dates

double currentTimeInterval() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

bool isSet(std::int64_t value) { return value != NSDateComponentUndefined; }

// The local midnight of the day that holds `t`.
std::time_t localDayStart(std::time_t t) {
  std::tm day{};
  localtime_r(&t, &day);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  return std::mktime(&day);
}

}  // namespace

std::optional<double> nextDateMatching(const NSDateComponents& c, double after) {
  // The finest unit set: 0 year, 1 month, 2 day (or weekday), 3 hour, 4 minute, 5 second.
  int finest = -1;
  if (isSet(c.year)) finest = 0;
  if (isSet(c.month)) finest = 1;
  if (isSet(c.day) || isSet(c.weekday)) finest = 2;
  if (isSet(c.hour)) finest = 3;
  if (isSet(c.minute)) finest = 4;
  if (isSet(c.second)) finest = 5;
  if (finest < 0) return std::nullopt;
  const auto pick = [&](std::int64_t value, int level, std::int64_t first) -> std::optional<std::int64_t> {
    if (isSet(value)) return value;
    if (level > finest) return first;
    return std::nullopt;  // any value
  };
  const std::optional<std::int64_t> month = pick(c.month, 1, 1), day = isSet(c.weekday) ? std::nullopt : pick(c.day, 2, 1);
  const std::optional<std::int64_t> hour = pick(c.hour, 3, 0), minute = pick(c.minute, 4, 0), second = pick(c.second, 5, 0);
  if ((hour && (*hour < 0 || *hour > 23)) || (minute && (*minute < 0 || *minute > 59)) ||
      (second && (*second < 0 || *second > 59))) {
    return std::nullopt;
  }
  if (!std::isfinite(after)) return std::nullopt;
  const std::time_t start = static_cast<std::time_t>(std::floor(after));
  std::time_t dayStart = localDayStart(start);
  for (int d = 0; d < 366 * 8 + 2; ++d) {
    std::tm tm{};
    localtime_r(&dayStart, &tm);
    const bool dayMatches = (!isSet(c.year) || tm.tm_year + 1900 == c.year) && (!month || tm.tm_mon + 1 == *month) &&
                            (!day || tm.tm_mday == *day) && (!isSet(c.weekday) || tm.tm_wday + 1 == c.weekday);
    if (dayMatches) {
      for (int h = hour ? int(*hour) : 0; h <= (hour ? int(*hour) : 23); ++h) {
        for (int m = minute ? int(*minute) : 0; m <= (minute ? int(*minute) : 59); ++m) {
          for (int s = second ? int(*second) : 0; s <= (second ? int(*second) : 59); ++s) {
            std::tm at = tm;
            at.tm_hour = h;
            at.tm_min = m;
            at.tm_sec = s;
            at.tm_isdst = -1;
            const std::time_t t = std::mktime(&at);
            if (t != std::time_t(-1) && double(t) > after) return double(t);
          }
        }
      }
    }
    // The next local midnight (a day is 23 to 25 hours long).
    dayStart = localDayStart(dayStart + 36 * 3600);
  }
  return std::nullopt;
}

CLRegion CLRegion::circular(Coordinate center, double radius, std::string identifier) {
  CLRegion region;
  region.identifier = std::move(identifier);
  region.center = center;
  region.radius = radius;
  return region;
}

// MARK: triggers

std::optional<double> UNNotificationTrigger::nextTriggerDate(double, double) const { return std::nullopt; }

std::optional<double> UNTimeIntervalNotificationTrigger::nextTriggerDate(double scheduledAt, double) const {
  // A repeating request starts over from each delivery (the center sets scheduledAt then).
  if (!std::isfinite(timeInterval_) || timeInterval_ <= 0) return std::nullopt;
  return scheduledAt + timeInterval_;
}

std::optional<double> UNCalendarNotificationTrigger::nextTriggerDate(double scheduledAt, double now) const {
  // A request that has not fired yet fires at the first match after it was added.
  return nextDateMatching(dateComponents_, std::min(scheduledAt, now));
}

namespace {

// One step of a repeat unit from `date`, in local time; none for units without a step.
std::optional<double> stepByUnit(double date, std::uint64_t unit) {
  std::time_t t = static_cast<std::time_t>(date);
  std::tm tm{};
  localtime_r(&t, &tm);
  switch (unit) {
    case NSCalendarUnitYear: tm.tm_year += 1; break;
    case NSCalendarUnitMonth: tm.tm_mon += 1; break;
    case NSCalendarUnitDay: tm.tm_mday += 1; break;
    case NSCalendarUnitWeekday: tm.tm_mday += 7; break;
    case NSCalendarUnitHour: return date + 3600;
    case NSCalendarUnitMinute: return date + 60;
    case NSCalendarUnitSecond: return date + 1;
    default: return std::nullopt;
  }
  tm.tm_isdst = -1;
  const std::time_t next = std::mktime(&tm);
  if (next == std::time_t(-1)) return std::nullopt;
  return double(next) + (date - std::floor(date));
}

}  // namespace

std::optional<double> UNLegacyNotificationTrigger::nextTriggerDate(double, double now) const {
  if (!date_ || !std::isfinite(*date_)) return std::nullopt;
  double next = *date_;
  if (repeatInterval_ == 0) return next;
  // The first repetition at or after now (a bounded walk: a minute's steps over years stop).
  for (int i = 0; next < now && i < 100000; ++i) {
    const std::optional<double> step = stepByUnit(next, repeatInterval_);
    if (!step || *step <= next) return next;
    next = *step;
  }
  return next;
}

// MARK: attachments

std::string fileURLWithPath(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  if (path.empty() || path.front() != '/') url += '/';
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || std::string_view("/-._~!$&'()*+,;=:@").find(char(ch)) != std::string_view::npos) {
      url += char(ch);
    } else {
      url += '%';
      url += hex[ch >> 4];
      url += hex[ch & 15];
    }
  }
  return url;
}

UNNotificationAttachment UNNotificationAttachment::withFile(std::string identifier, const std::string& path,
                                                            std::string type) {
  return {std::move(identifier), fileURLWithPath(path), std::move(type)};
}

// MARK: protocols

void registerUserNotificationProtocols() {
  static std::once_flag once;
  std::call_once(once, [] {
    ObjcProtocol protocol;
    protocol.name = kUNUserNotificationCenterDelegateProtocol;
    protocol.optionalInstanceMethods = {
        {NSSelectorFromString("userNotificationCenter:willPresentNotification:withCompletionHandler:"), "v@:@@@?"},
        {NSSelectorFromString("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:"),
         "v@:@@@?"},
    };
    objc_registerProtocol(std::move(protocol));
  });
}

// MARK: the center

namespace {

const Selector kWillPresent = NSSelectorFromString("userNotificationCenter:willPresentNotification:withCompletionHandler:");
const Selector kDidReceive =
    NSSelectorFromString("userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:");

}  // namespace

Class UNUserNotificationCenter::staticClass() {
  static const Class cls = [] {
    registerUserNotificationProtocols();
    Class made = objc_registerClass("UNUserNotificationCenter");
    return made != nullptr ? made : objc_getClass("UNUserNotificationCenter");
  }();
  return cls;
}

const std::shared_ptr<UNUserNotificationCenter>& UNUserNotificationCenter::currentNotificationCenter() {
  static const auto* const center =
      new std::shared_ptr<UNUserNotificationCenter>(class_createInstance<UNUserNotificationCenter>(staticClass()));
  return *center;
}

UNUserNotificationCenter::UNUserNotificationCenter(Class isa)
    : ObjcObject(isa), timer_(std::make_unique<Timer>(Queue::main())) {}

void UNUserNotificationCenter::setDelegate(const Id& delegate) {
  {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }
  NotificationCenter::defaultCenter().post(kUNUserNotificationCenterDelegateDidChange, this);
}

Id UNUserNotificationCenter::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

UNNotificationSettings UNUserNotificationCenter::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void UNUserNotificationCenter::setSettings(const UNNotificationSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
}

void UNUserNotificationCenter::setAuthorizationAnswer(bool allow) {
  std::lock_guard lock(mutex_);
  allow_ = allow;
}

void UNUserNotificationCenter::requestAuthorizationWithOptions(std::uint64_t options,
                                                               std::function<void(bool)> completion) {
  bool granted;
  {
    std::lock_guard lock(mutex_);
    if (settings_.authorizationStatus == 0) {
      const auto setting = [&](std::uint64_t bit) -> std::int64_t { return allow_ && (options & bit) ? 2 : 1; };
      settings_.authorizationStatus = allow_ ? 2 : 1;
      settings_.badgeSetting = setting(UNAuthorizationOptionBadge);
      settings_.soundSetting = setting(UNAuthorizationOptionSound);
      settings_.alertSetting = setting(UNAuthorizationOptionAlert);
      settings_.carPlaySetting = setting(UNAuthorizationOptionCarPlay);
      settings_.notificationCenterSetting = allow_ ? 2 : 1;
      settings_.lockScreenSetting = allow_ ? 2 : 1;
      settings_.alertStyle = allow_ ? 1 : 0;
    }
    granted = settings_.authorizationStatus == 2;
  }
  if (completion) Queue::global().async([completion = std::move(completion), granted] { completion(granted); });
}

void UNUserNotificationCenter::getNotificationSettingsWithCompletionHandler(
    std::function<void(UNNotificationSettings)> completion) {
  if (!completion) return;
  Queue::global().async([completion = std::move(completion), settings = settings()] { completion(settings); });
}

void UNUserNotificationCenter::addNotificationRequest(UNNotificationRequest request, std::function<void()> completion) {
  auto made = std::make_shared<UNNotificationRequest>(std::move(request));
  made->scheduledAt = currentTimeInterval();
  {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const auto& r) { return r->identifier == made->identifier; });
    pending_.push_back(std::move(made));
  }
  if (completion) Queue::global().async(std::move(completion));
}

void UNUserNotificationCenter::scheduleLocalNotification(const UILocalNotification& notification) {
  UNNotificationRequest request;
  {
    std::lock_guard lock(mutex_);
    request.identifier = format("UILocalNotification-%llu", static_cast<unsigned long long>(++legacyCounter_));
  }
  request.content.title = notification.alertTitle;
  request.content.body = notification.alertBody;
  request.content.launchImageName = notification.alertLaunchImage;
  request.content.sound = notification.soundName;
  request.content.badge = notification.applicationIconBadgeNumber;
  request.content.categoryIdentifier = notification.category;
  request.content.userInfo = notification.userInfo;
  request.trigger = std::make_shared<UNLegacyNotificationTrigger>(notification.fireDate, notification.repeatInterval,
                                                                  notification.repeatCalendar);
  addNotificationRequest(std::move(request));
}

std::vector<UNNotificationRequestRef> UNUserNotificationCenter::pendingNotificationRequests() const {
  std::lock_guard lock(mutex_);
  return {pending_.begin(), pending_.end()};
}

void UNUserNotificationCenter::getPendingNotificationRequestsWithCompletionHandler(
    std::function<void(std::vector<UNNotificationRequestRef>)> completion) {
  if (!completion) return;
  Queue::global().async(
      [completion = std::move(completion), pending = pendingNotificationRequests()]() mutable { completion(std::move(pending)); });
}

void UNUserNotificationCenter::removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& r) {
    return std::find(identifiers.begin(), identifiers.end(), r->identifier) != identifiers.end();
  });
}

void UNUserNotificationCenter::removeAllPendingNotificationRequests() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

void UNUserNotificationCenter::start(Queue::Duration interval) {
  std::weak_ptr<UNUserNotificationCenter> weak = std::static_pointer_cast<UNUserNotificationCenter>(shared_from_this());
  timer_->repeating(interval, [weak] {
    if (auto self = weak.lock()) self->deliverDueRequests(currentTimeInterval());
  });
}

void UNUserNotificationCenter::stop() { timer_->cancel(); }

std::vector<UNNotificationRef> UNUserNotificationCenter::deliverDueRequests(double now) {
  std::vector<UNNotificationRequestRef> due;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<UNNotificationRequest>> kept;
    for (auto& request : pending_) {
      std::optional<double> next =
          request->trigger ? request->trigger->nextTriggerDate(request->scheduledAt, now) : request->scheduledAt;
      if (!next || *next > now) {
        kept.push_back(std::move(request));
        continue;
      }
      due.push_back(request);
      if (request->trigger && request->trigger->repeats()) {
        // The next round starts from this one.
        auto again = std::make_shared<UNNotificationRequest>(*request);
        again->scheduledAt = now;
        kept.push_back(std::move(again));
      }
    }
    pending_ = std::move(kept);
  }
  std::vector<UNNotificationRef> delivered;
  for (const auto& request : due) delivered.push_back(deliver(request, now));
  return delivered;
}

UNNotificationRef UNUserNotificationCenter::deliver(const UNNotificationRequestRef& request, double now) {
  auto notification = std::make_shared<const UNNotification>(UNNotification{now, request});
  const Id target = delegate();
  if (target && objectRespondsToSelector(target, kWillPresent)) {
    std::weak_ptr<UNUserNotificationCenter> weak = std::static_pointer_cast<UNUserNotificationCenter>(shared_from_this());
    UNPresentationCompletion completion = [weak](std::uint64_t options) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mutex_);
      self->lastPresentationOptions_ = options;
      ++self->presentationCompletions_;
    };
    objc_msgSend(target, kWillPresent, Id(shared_from_this()), UNNotificationRef(notification), std::move(completion));
  }
  return notification;
}

void UNUserNotificationCenter::respond(const UNNotificationRef& notification, const std::string& actionIdentifier) {
  const Id target = delegate();
  if (!notification || !target || !objectRespondsToSelector(target, kDidReceive)) return;
  auto response = std::make_shared<const UNNotificationResponse>(UNNotificationResponse{notification, actionIdentifier});
  std::weak_ptr<UNUserNotificationCenter> weak = std::static_pointer_cast<UNUserNotificationCenter>(shared_from_this());
  UNResponseCompletion completion = [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      ++self->responseCompletions_;
    }
  };
  objc_msgSend(target, kDidReceive, Id(shared_from_this()), UNNotificationResponseRef(response), std::move(completion));
}

std::optional<std::uint64_t> UNUserNotificationCenter::lastPresentationOptions() const {
  std::lock_guard lock(mutex_);
  return lastPresentationOptions_;
}

std::uint64_t UNUserNotificationCenter::presentationCompletions() const {
  std::lock_guard lock(mutex_);
  return presentationCompletions_;
}

std::uint64_t UNUserNotificationCenter::responseCompletions() const {
  std::lock_guard lock(mutex_);
  return responseCompletions_;
}

void UNUserNotificationCenter::reset() {
  std::unique_lock lock(mutex_);
  delegate_.reset();
  settings_ = {};
  allow_ = true;
  pending_.clear();
  lastPresentationOptions_.reset();
  presentationCompletions_ = responseCompletions_ = 0;
  lock.unlock();
  timer_->cancel();
}

}  // namespace platform
