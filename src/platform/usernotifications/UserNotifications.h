// The user-notification stand-in: the app's current notification center with the user's
// settings, authorisation requests, pending requests (content and trigger), the older
// local-notification form, the delivery of due requests by a timer on the main queue, and the
// delegate (a runtime object) that is asked how to present a notification and told of the
// user's responses. The app, a test or the demo drives it: nothing here talks to a system.
//
// Delegate messages (sent with the runtime, so that hooks see them):
//   "userNotificationCenter:willPresentNotification:withCompletionHandler:"
//       (Id center, UNNotificationRef notification, UNPresentationCompletion completion)
//   "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:"
//       (Id center, UNNotificationResponseRef response, UNResponseCompletion completion)
// Each is sent only when the delegate answers it. Both are described by the protocol
// "UNUserNotificationCenterDelegate" (registered on first use of the center).
//
// Threads: the center may be used from any thread. Its state sits behind one mutex that is
// never held while a delegate or a callback runs. Delegate messages are sent on the main
// queue; the answers of the get* calls come on the global queue, as the platform's do.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/dispatch/Queue.h"
#include "platform/objc/ObjcRuntime.h"

namespace platform {

// MARK: dates and regions

// The marker of a date component that is not set.
inline constexpr std::int64_t NSDateComponentUndefined = std::numeric_limits<std::int64_t>::max();

// Calendar units (the values of the platform's calendar-unit bits).
enum NSCalendarUnit : std::uint64_t {
  NSCalendarUnitEra = 2,
  NSCalendarUnitYear = 4,
  NSCalendarUnitMonth = 8,
  NSCalendarUnitDay = 16,
  NSCalendarUnitHour = 32,
  NSCalendarUnitMinute = 64,
  NSCalendarUnitSecond = 128,
  NSCalendarUnitWeekday = 512,
};

struct NSDateComponents {
  std::optional<std::string> calendar;  // the calendar's identifier ("gregorian")
  std::optional<std::string> timeZone;  // the time zone's description text
  std::int64_t era = NSDateComponentUndefined;
  std::int64_t year = NSDateComponentUndefined;
  std::int64_t month = NSDateComponentUndefined;
  std::int64_t day = NSDateComponentUndefined;
  std::int64_t hour = NSDateComponentUndefined;
  std::int64_t minute = NSDateComponentUndefined;
  std::int64_t second = NSDateComponentUndefined;
  std::int64_t nanosecond = NSDateComponentUndefined;
  std::int64_t weekday = NSDateComponentUndefined;  // 1 is Sunday
  std::int64_t weekdayOrdinal = NSDateComponentUndefined;
  std::int64_t quarter = NSDateComponentUndefined;
  std::int64_t weekOfMonth = NSDateComponentUndefined;
  std::int64_t weekOfYear = NSDateComponentUndefined;
  std::int64_t yearForWeekOfYear = NSDateComponentUndefined;
  bool leapMonth = false;
};

// The first instant after `after` (seconds since 1970) whose local date and time match the
// components' year, month, day, weekday, hour, minute and second. Units finer than the finest
// one set count as their first value (an hour of 9 alone is 09:00:00); coarser ones that are
// not set match any value. None when nothing is set or nothing matches within eight years.
// Read in the process's local time zone.
std::optional<double> nextDateMatching(const NSDateComponents& components, double after);

// A region the device can enter or leave. A circular region has a centre and a radius.
struct CLRegion {
  struct Coordinate {
    double latitude = 0, longitude = 0;
  };
  std::string identifier;
  bool notifyOnEntry = true;
  bool notifyOnExit = true;
  std::optional<Coordinate> center;  // none: not a circular region
  double radius = 0;                 // metres

  static CLRegion circular(Coordinate center, double radius, std::string identifier);
};

// MARK: triggers

class UNNotificationTrigger {
 public:
  explicit UNNotificationTrigger(bool repeats) : repeats_(repeats) {}
  virtual ~UNNotificationTrigger() = default;
  bool repeats() const { return repeats_; }
  // When the trigger fires next, in seconds since 1970, for a request added at `scheduledAt`
  // and asked at `now`; none when it does not fire by time.
  virtual std::optional<double> nextTriggerDate(double scheduledAt, double now) const;

 private:
  bool repeats_;
};

class UNTimeIntervalNotificationTrigger final : public UNNotificationTrigger {
 public:
  UNTimeIntervalNotificationTrigger(double timeInterval, bool repeats)
      : UNNotificationTrigger(repeats), timeInterval_(timeInterval) {}
  double timeInterval() const { return timeInterval_; }
  std::optional<double> nextTriggerDate(double scheduledAt, double now) const override;

 private:
  double timeInterval_;
};

class UNCalendarNotificationTrigger final : public UNNotificationTrigger {
 public:
  UNCalendarNotificationTrigger(NSDateComponents dateComponents, bool repeats)
      : UNNotificationTrigger(repeats), dateComponents_(std::move(dateComponents)) {}
  const NSDateComponents& dateComponents() const { return dateComponents_; }
  std::optional<double> nextTriggerDate(double scheduledAt, double now) const override;

 private:
  NSDateComponents dateComponents_;
};

class UNLocationNotificationTrigger final : public UNNotificationTrigger {
 public:
  UNLocationNotificationTrigger(CLRegion region, bool repeats)
      : UNNotificationTrigger(repeats), region_(std::move(region)) {}
  const CLRegion& region() const { return region_; }

 private:
  CLRegion region_;
};

// The trigger of a remote notification.
class UNPushNotificationTrigger final : public UNNotificationTrigger {
 public:
  UNPushNotificationTrigger() : UNNotificationTrigger(false) {}
};

// The trigger of a request made from the older local-notification form: a fire date and a
// repeat unit (0: once) in a calendar.
class UNLegacyNotificationTrigger final : public UNNotificationTrigger {
 public:
  UNLegacyNotificationTrigger(std::optional<double> date, std::uint64_t repeatInterval,
                              std::optional<std::string> repeatCalendar)
      : UNNotificationTrigger(repeatInterval != 0),
        date_(date),
        repeatInterval_(repeatInterval),
        repeatCalendar_(std::move(repeatCalendar)) {}
  const std::optional<double>& date() const { return date_; }
  std::uint64_t repeatInterval() const { return repeatInterval_; }
  const std::optional<std::string>& repeatCalendar() const { return repeatCalendar_; }
  std::optional<double> nextTriggerDate(double scheduledAt, double now) const override;

 private:
  std::optional<double> date_;
  std::uint64_t repeatInterval_;
  std::optional<std::string> repeatCalendar_;
};

// MARK: requests and notifications

struct UNNotificationAttachment {
  std::string identifier;
  std::optional<std::string> url;  // the file's URL text ("file:///..."); none without a file
  std::string type;                // a type identifier ("public.png"); may be empty

  // An attachment of the file at the path (its URL made with fileURLWithPath).
  static UNNotificationAttachment withFile(std::string identifier, const std::string& path, std::string type = "");
};

// "file://" and the absolute path with the characters a URL may not hold percent-encoded.
std::string fileURLWithPath(const std::string& path);

struct UNNotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  std::optional<std::int64_t> badge;
  std::optional<std::string> sound;  // a sound name; "default" for the default sound
  std::string categoryIdentifier;
  std::string launchImageName;
  QILJson userInfo = QILJson::object();
  std::vector<UNNotificationAttachment> attachments;
};

struct UNNotificationRequest {
  std::string identifier;
  UNNotificationContent content;
  std::shared_ptr<const UNNotificationTrigger> trigger;  // none: deliver at once
  double scheduledAt = 0;                                // set when the center adds it
};
using UNNotificationRequestRef = std::shared_ptr<const UNNotificationRequest>;

struct UNNotification {
  double date = 0;  // delivery, seconds since 1970
  UNNotificationRequestRef request;
};
using UNNotificationRef = std::shared_ptr<const UNNotification>;

inline constexpr const char* UNNotificationDefaultActionIdentifier = "com.apple.UNNotificationDefaultActionIdentifier";
inline constexpr const char* UNNotificationDismissActionIdentifier = "com.apple.UNNotificationDismissActionIdentifier";

struct UNNotificationResponse {
  UNNotificationRef notification;
  std::string actionIdentifier;
};
using UNNotificationResponseRef = std::shared_ptr<const UNNotificationResponse>;

// How a notification is shown while the app is in front (bits).
enum UNNotificationPresentationOptions : std::uint64_t {
  UNNotificationPresentationOptionNone = 0,
  UNNotificationPresentationOptionBadge = 1,
  UNNotificationPresentationOptionSound = 2,
  UNNotificationPresentationOptionAlert = 4,
};
using UNPresentationCompletion = std::function<void(std::uint64_t options)>;
using UNResponseCompletion = std::function<void()>;

// MARK: settings

enum UNAuthorizationOptions : std::uint64_t {
  UNAuthorizationOptionBadge = 1,
  UNAuthorizationOptionSound = 2,
  UNAuthorizationOptionAlert = 4,
  UNAuthorizationOptionCarPlay = 8,
};

// The platform's values: authorisation 0 not determined, 1 denied, 2 authorised (3 and up newer
// kinds); each setting 0 not supported, 1 disabled, 2 enabled; alert style 0 none, 1 banner,
// 2 alert; previews 0 always, 1 when authenticated, 2 never.
struct UNNotificationSettings {
  std::int64_t authorizationStatus = 0;
  std::int64_t soundSetting = 0;
  std::int64_t badgeSetting = 0;
  std::int64_t alertSetting = 0;
  std::int64_t notificationCenterSetting = 0;
  std::int64_t lockScreenSetting = 0;
  std::int64_t carPlaySetting = 0;
  std::int64_t alertStyle = 0;
  std::int64_t showPreviewsSetting = 0;
};

// MARK: the older local-notification form

struct UILocalNotification {
  std::optional<double> fireDate;  // seconds since 1970; none: at once
  std::uint64_t repeatInterval = 0;  // an NSCalendarUnit, 0 for once
  std::optional<std::string> repeatCalendar;
  std::string alertTitle;
  std::string alertBody;
  std::string alertLaunchImage;
  std::optional<std::string> soundName;
  std::optional<std::int64_t> applicationIconBadgeNumber;
  std::string category;
  QILJson userInfo = QILJson::object();
};

// MARK: the center

// Seconds since 1970, now.
double currentTimeInterval();

class UNUserNotificationCenter final : public ObjcObject {
 public:
  static Class staticClass();  // "UNUserNotificationCenter"
  static const std::shared_ptr<UNUserNotificationCenter>& currentNotificationCenter();

  explicit UNUserNotificationCenter(Class isa);

  // The delegate is not owned. Setting it posts kUNUserNotificationCenterDelegateDidChange
  // (object: the center) on the calling thread.
  void setDelegate(const Id& delegate);
  Id delegate() const;

  // The user's settings as they are now, and the answer the user gives to an authorisation
  // request that is still undetermined (true: allow).
  UNNotificationSettings settings() const;
  void setSettings(const UNNotificationSettings& settings);
  void setAuthorizationAnswer(bool allow);

  // Asks the user (once: a decided status stays). Allowing makes the status authorised and the
  // asked-for settings enabled (the others disabled), the notification-center and lock-screen
  // settings enabled, and the alert style banner. The completion runs on the global queue.
  void requestAuthorizationWithOptions(std::uint64_t options, std::function<void(bool granted)> completion);
  void getNotificationSettingsWithCompletionHandler(std::function<void(UNNotificationSettings)> completion);

  // Adds a request, replacing a pending one of the same identifier. A request without a trigger
  // is due at once. The completion (may be empty) runs on the global queue.
  void addNotificationRequest(UNNotificationRequest request, std::function<void()> completion = {});
  // The older form: a pending request with a legacy trigger (identifier made up).
  void scheduleLocalNotification(const UILocalNotification& notification);
  void getPendingNotificationRequestsWithCompletionHandler(
      std::function<void(std::vector<UNNotificationRequestRef>)> completion);
  std::vector<UNNotificationRequestRef> pendingNotificationRequests() const;
  void removePendingNotificationRequestsWithIdentifiers(const std::vector<std::string>& identifiers);
  void removeAllPendingNotificationRequests();

  // Delivery. start() runs a timer on the main queue that delivers every due request each
  // `interval`; stop() ends it. deliverDueRequests(now) does one round at once (tests): each
  // request whose next date is at or before `now` is delivered, then removed, or kept for its
  // next date when it repeats. Answers the notifications delivered. Main queue or tests.
  void start(Queue::Duration interval = std::chrono::milliseconds(250));
  void stop();
  std::vector<UNNotificationRef> deliverDueRequests(double now);

  // Delivers a notification of the request now: the delegate is asked how to present it (when
  // it answers the message); the options it answers are recorded. Main queue.
  UNNotificationRef deliver(const UNNotificationRequestRef& request, double now);
  // The user acts on a delivered notification: the delegate hears of the response (when it
  // answers the message). Main queue.
  void respond(const UNNotificationRef& notification, const std::string& actionIdentifier);

  // The presentation options of the last completion the delegate called, and how many
  // completions of each kind came back (tests and the demo).
  std::optional<std::uint64_t> lastPresentationOptions() const;
  std::uint64_t presentationCompletions() const;
  std::uint64_t responseCompletions() const;

  // For tests: no delegate, no requests, default settings, allow, timer stopped.
  void reset();

 private:
  mutable std::mutex mutex_;  // everything below
  std::weak_ptr<ObjcObject> delegate_;
  UNNotificationSettings settings_;
  bool allow_ = true;
  std::vector<std::shared_ptr<UNNotificationRequest>> pending_;
  std::uint64_t legacyCounter_ = 0;
  std::optional<std::uint64_t> lastPresentationOptions_;
  std::uint64_t presentationCompletions_ = 0;
  std::uint64_t responseCompletions_ = 0;
  const std::unique_ptr<Timer> timer_;  // bound to the main queue; safe from any thread itself
};

inline constexpr const char* kUNUserNotificationCenterDelegateDidChange = "UNUserNotificationCenterDelegateDidChange";
// The delegate protocol's name.
inline constexpr const char* kUNUserNotificationCenterDelegateProtocol = "UNUserNotificationCenterDelegate";
// Registers "UNUserNotificationCenterDelegate" (done by the center's class on first use).
void registerUserNotificationProtocols();

}  // namespace platform
