// Turns what the notification hooks report into notification items, keeps them while no host
// is connected and pushes them to the host ("qil.notification"/"notificationReceived", body
// {"list": [item dictionaries]}). Also keeps the device token of remote notifications and makes
// the items of pending requests for the notification service.
//
// Lists. Captured items wait in `receivedNotifications`; a push takes them all into
// `sendingNotifications`, which holds them until the host acknowledges that push. One push is
// under way at a time: an acknowledged push drops exactly the items it carried, a failed one
// leaves them to go first in the next push (started by the next capture or connection). Both
// lists belong to `sendQueue`: every read and change of them runs there.
//
// Bound. While pushes keep failing or no host connects, the kept items are bounded by count
// (kDefaultMaxItems) and by the bytes of their dictionaries (kDefaultMaxBytes): past either, the
// oldest that no push carries right now go, and the next push starts with one item (source
// "dropped") that says how many went. The newest item is always kept.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "notification/QILNotificationItem.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/usernotifications/UserNotifications.h"

class QILNotificationService : public std::enable_shared_from_this<QILNotificationService> {
 public:
  static constexpr std::size_t kDefaultMaxItems = 1000;
  static constexpr std::size_t kDefaultMaxBytes = std::size_t(4) << 20;

  // Where pushes go: by default the host through the API client while the organizer reports a
  // working connection. `push` must call exactly one of its callbacks, once, on any thread.
  struct Uplink {
    std::function<bool()> isWorking;
    std::function<void(const QILJson& body, std::function<void()> onSuccess, std::function<void()> onFailed)> push;
  };

  static QILNotificationService& sharedService();
  // A service of its own (tests); it observes QILOrganizerWorkStatusUpdate like the shared one.
  static std::shared_ptr<QILNotificationService> make(Uplink uplink);
  explicit QILNotificationService(Uplink uplink);
  ~QILNotificationService();
  QILNotificationService(const QILNotificationService&) = delete;
  QILNotificationService& operator=(const QILNotificationService&) = delete;

  // Capture entry points (any thread). Below OS version 10 the first two do nothing.
  void willPresentNotification(const platform::UNNotificationRef& notification);
  void didReceiveNotificationResponse(const platform::UNNotificationResponseRef& response);
  // Kept only while the application is in the background (checked on the main queue).
  void didReceiveRemoteNotification(const QILJson& payload);
  void didRegisterForRemoteNotificationsWithDeviceToken(const std::vector<std::uint8_t>& deviceToken);

  // The item of a request (none below OS version 10); a null request gives an empty item.
  std::optional<QILNotificationItem> itemWithRequest(const platform::UNNotificationRequestRef& request) const;
  static QILNotificationItem itemWithRemoteUserInfo(const QILJson& userInfo);

  void didReceiveNotificationItem(QILNotificationItem item);
  void uploadNotificationRequest();
  void onAppWorkStateUpdate();
  // Runs the block now on the main queue's thread, else later on the main queue.
  static void performInMainThread(std::function<void()> block);

  // The device token as upper-case hexadecimal; "" until reported.
  std::string apsToken() const;

  // Readable texts of triggers; parts joined by two spaces.
  static std::string readbleTextFromCalendarUnit(std::uint64_t unit, const std::optional<std::string>& calendar);
  static std::string readableTextFromDateComponents(const platform::NSDateComponents& components);
  static std::string readbleTextFromCLRegion(const platform::CLRegion& region);
  static QILJson readbleTextFromAttachment(const platform::UNNotificationAttachment& attachment);
  // "%02.2hhX" of every byte.
  static std::string hexTextOfToken(const std::vector<std::uint8_t>& token);

  // The bound (at least one item; 0 bytes: no byte bound). Tests.
  void setBounds(std::size_t maxItems, std::size_t maxBytes);
  void setUplink(Uplink uplink);
  // The dictionaries of the items kept (sending, then received) and the count dropped so far
  // that no acknowledged push has reported yet. Waits for the send queue.
  struct Snapshot {
    std::vector<QILJson> sending, received;
    std::uint64_t dropped = 0;
    bool pushing = false;
  };
  Snapshot snapshot();

  // The dictionary of the item that stands for `count` dropped items.
  static QILJson droppedMarker(std::uint64_t count);

 private:
  struct Kept {
    QILNotificationItem item;
    std::size_t bytes = 0;
  };
  // Send queue.
  void append(Kept kept);
  void trim();
  void pushKept();
  void onPushAnswered(bool success, std::size_t carried, std::uint64_t droppedCarried);

  std::shared_ptr<platform::Queue> sendQueue;
  platform::NotificationCenter::Token workStatusToken_ = 0;
  mutable std::mutex tokenMutex_;
  std::string apsToken_;  // tokenMutex_

  // Send queue only.
  Uplink uplink_;
  std::deque<Kept> receivedNotifications;
  std::deque<Kept> sendingNotifications;
  std::size_t keptBytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool pushing_ = false;
  std::size_t maxItems_ = kDefaultMaxItems;
  std::size_t maxBytes_ = kDefaultMaxBytes;
};
