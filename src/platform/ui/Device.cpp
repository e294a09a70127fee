#include "platform/ui/Device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>

namespace platform {

Class Device::staticClass() {
  static const Class cls = registerUIClass("UIDevice", nullptr);
  return cls;
}

const std::shared_ptr<Device>& Device::currentDevice() {
  static const auto* const device = new std::shared_ptr<Device>(makeObject<Device>());
  return *device;
}

Device::Device(Class isa) : UIObject(isa) { reset(); }

void Device::reset() {
  char host[HOST_NAME_MAX + 1] = {};
  std::string name = gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
  struct utsname un {};
  const bool haveUname = uname(&un) == 0;
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
  model_ = haveUname ? un.machine : "";
  systemName_ = haveUname ? un.sysname : "Linux";
  systemVersion_ = haveUname ? un.release : "";
  orientation_ = DeviceOrientation::portrait;
}

std::string Device::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

std::string Device::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

std::string Device::systemName() const {
  std::lock_guard lock(mutex_);
  return systemName_;
}

std::string Device::systemVersion() const {
  std::lock_guard lock(mutex_);
  return systemVersion_;
}

DeviceOrientation Device::orientation() const {
  std::lock_guard lock(mutex_);
  return orientation_;
}

void Device::setOrientation(DeviceOrientation orientation) {
  std::lock_guard lock(mutex_);
  orientation_ = orientation;
}

}  // namespace platform
