// The demo's notifications: it asks for authorisation, schedules pending requests of every
// trigger kind (an hourly interval, a calendar time, a region, a push, and the older form with a
// daily repeat), and a local notification every 15 s (TALLOW_DEMO_NOTIFICATION_SECONDS) that
// its notification delegate presents and whose (simulated) tap it records; it registers for
// remote notifications, and every 40 s (TALLOW_DEMO_REMOTE_SECONDS) a remote notification comes
// in through its application delegate while the app is in the background. All on the main
// queue; the delegates print what they are told.
#pragma once

#include <memory>

namespace demo {

class DemoNotifications {
 public:
  static std::shared_ptr<DemoNotifications> start();
  ~DemoNotifications();

 private:
  DemoNotifications();
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace demo
