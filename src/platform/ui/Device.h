// The device the app runs on: names read from the host system, and the orientation, which only
// the app (the demo, tests) changes. Readable and settable from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/ui/UIObject.h"

namespace platform {

enum class DeviceOrientation : int {
  unknown = 0,
  portrait = 1,
  portraitUpsideDown = 2,
  landscapeLeft = 3,
  landscapeRight = 4,
  faceUp = 5,
  faceDown = 6,
};

class Device : public UIObject {
 public:
  static Class staticClass();  // "UIDevice"
  static const std::shared_ptr<Device>& currentDevice();

  explicit Device(Class isa);

  // The host's name (gethostname).
  std::string name() const;
  // The machine's hardware name (uname: "x86_64", "aarch64").
  std::string model() const;
  // "Linux" (uname's system name).
  std::string systemName() const;
  // The kernel release (uname: "6.1.0-18-amd64").
  std::string systemVersion() const;

  // Portrait unless set.
  DeviceOrientation orientation() const;
  void setOrientation(DeviceOrientation orientation);
  // Names and orientation as the host gives them, orientation portrait.
  void reset();

 private:
  mutable std::mutex mutex_;
  std::string name_, model_, systemName_, systemVersion_;
  DeviceOrientation orientation_ = DeviceOrientation::portrait;
};

}  // namespace platform
