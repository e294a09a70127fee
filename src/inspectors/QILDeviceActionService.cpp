#include "inspectors/QILDeviceActionService.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "base/QILValueFilters.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/TimeZone.h"
#include "platform/system/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Canvas.h"
#include "platform/ui/Control.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

const QILServiceClass& QILDeviceActionService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILDeviceActionService>("qil.device")
          .action("screenshort", "onRequestScreenshort:", &QILDeviceActionService::onRequestScreenshort)
          .action("info", "onRequestInfo:", &QILDeviceActionService::onRequestInfo)
          .action("onTouchEvent", "onRequestTouchEvent:", &QILDeviceActionService::onRequestTouchEvent)
          .build());
  return clazz;
}

namespace {

std::string infoText(const platform::Bundle& bundle, const char* key) {
  const auto value = bundle.objectForInfoDictionaryKey(key);
  if (!value || !value->isString()) return "";
  return *value->asString();
}

long processorCount() {
  const long count = sysconf(_SC_NPROCESSORS_CONF);
  return count > 0 ? count : 1;
}

// The processors this process may run on; the online ones when the affinity cannot be read.
long activeProcessorCount() {
  for (std::size_t cpus = 1024; cpus <= 1u << 16; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (error != EINVAL) break;  // EINVAL: the kernel's mask is larger than this one
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

std::uint64_t physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

QILJson row(const char* name, const std::string& value) {
  QILJson entry = QILJson::object();
  entry["name"] = name;
  entry["value"] = qilvf_safestringfy(value);
  return entry;
}

QILJson row(const char* name, const std::string& value, const char* tip) {
  QILJson entry = row(name, value);
  entry["tip"] = tip;
  return entry;
}

}  // namespace

std::string QILDeviceActionService::readbleOrientation(std::int64_t orientation) {
  switch (orientation) {
    case 1: return "Portrait, home button on the bottom";
    case 2: return "PortraitUpsideDown, home button on the top";
    case 3: return "LandscapeLeft, home button on the right";
    case 4: return "LandscapeRight, home button on the left";
    case 5: return "FaceUp, Device oriented flat, face up";
    case 6: return "FaceDown, Device oriented flat, face down";
    default: return "Unknown";
  }
}

std::string QILDeviceActionService::readbleTimeZone(const platform::TimeZone& zone) {
  return zone.name() + " " + zone.abbreviation() + " " + std::to_string(zone.secondsFromGMT());
}

std::string QILDeviceActionService::readbleCalendar(const platform::Calendar& calendar) {
  return calendar.calendarIdentifier;
}

std::string QILDeviceActionService::readblePhysicalMemory(std::uint64_t bytes) {
  // Whole mebibytes as a 32-bit number; more than that many (2 PiB and up) reads as the most
  // it holds rather than wrapping round to a small or negative count.
  const std::uint64_t mebibytes = bytes >> 20;
  const std::int32_t m = mebibytes > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(mebibytes);
  if (m > 1023) return platform::format("%.1f GB", static_cast<double>(static_cast<float>(m) * 0.0009765625f));
  return platform::format("%d MB", m);
}

QILJson QILDeviceActionService::infoList() {
  const auto& device = platform::Device::currentDevice();
  const auto& screen = platform::Screen::mainScreen();
  const platform::Size size = screen->bounds().size;
  const double scale = screen->scale();
  const platform::Bundle bundle = platform::Bundle::mainBundle();
  const platform::Locale locale = platform::Locale::currentLocale();

  QILJson list = QILJson::array();
  list.push_back(row("Device Name", device->name()));
  list.push_back(row("Device Model", device->model()));
  list.push_back(row("System Name", device->systemName()));
  list.push_back(row("System Version", device->systemVersion()));
  list.push_back(row("Orientation", readbleOrientation(static_cast<std::int64_t>(device->orientation()))));
  list.push_back(row("Resolution", platform::format("%.f x %.f", size.width * scale, size.height * scale)));
  list.push_back(row("Size (in points)", platform::format("%.f x %.f", size.width, size.height)));
  list.push_back(row("Scale", platform::format("%.1f", scale)));
  list.push_back(row("Process Name", program_invocation_short_name));
  list.push_back(row("Process ID", platform::format("%d", static_cast<int>(getpid()))));
  list.push_back(row("Processor Count", std::to_string(processorCount())));
  list.push_back(row("Active Processor Count", std::to_string(activeProcessorCount())));
  list.push_back(row("Physical Memory", readblePhysicalMemory(physicalMemory())));
  list.push_back(row("App Name", infoText(bundle, "CFBundleDisplayName")));
  list.push_back(row("App Bundle Identifier", infoText(bundle, "CFBundleIdentifier")));
  list.push_back(row("App Version", infoText(bundle, "CFBundleShortVersionString")));
  list.push_back(row("App Build", infoText(bundle, "CFBundleVersion")));
  list.push_back(row("Locale Identifier", locale.identifier));
  list.push_back(row("Locale Language Code", locale.languageCode));
  list.push_back(row("Locale Country Code", locale.countryCode));
  list.push_back(row("Local Timezone", readbleTimeZone(platform::TimeZone::localTimeZone()),
                     "The localTimeZone always reflects the current system time zone"));
  list.push_back(row("Default Timezone", readbleTimeZone(platform::TimeZone::defaultTimeZone()),
                     "The defaultTimeZone is used by the app for date and time operations"));
  list.push_back(row("Current Calendar", readbleCalendar(platform::Calendar::currentCalendar()), "System Calendar"));
  list.push_back(row("Autoupdating Current Calendar",
                     readbleCalendar(platform::Calendar::autoupdatingCurrentCalendar()),
                     "Settings you get from this calendar do change as the user\u2019s settings change (contrast with "
                     "currentCalendar)."));
  return list;
}

std::optional<QILBytes> QILDeviceActionService::screenshotPng() {
  if (!platform::requireMainThread("QILDeviceActionService::screenshotPng")) return std::nullopt;
  const auto& screen = platform::Screen::mainScreen();
  platform::Canvas canvas(screen->bounds().size, screen->scale());

  // Back to front as the application lists them: by window level, and within a level in the
  // order they became visible.
  for (const auto& window : platform::Application::sharedApplication()->windows()) {
    if (!window || window->isHidden() || window->screen() != screen) continue;
    window->drawViewHierarchyInRect(canvas, window->frame());
  }
  return platform::encodePng(canvas.image());
}

void QILDeviceActionService::onRequestScreenshort(const std::shared_ptr<QILRequest>& request) {
  platform::Queue::main().async([request] {
    std::optional<QILBytes> png = screenshotPng();
    if (!png) platform::NSLog("[Tallowmere]: the screenshot could not be encoded");
    QILJson body = QILJson::object();
    body["orientation"] =
        qilvf_string_integer(static_cast<std::int64_t>(platform::Device::currentDevice()->orientation()));
    request->finishWithBody(body, png ? qilMakePayload(std::move(*png)) : nullptr);
  });
}

void QILDeviceActionService::onRequestInfo(const std::shared_ptr<QILRequest>& request) {
  QILJson body = QILJson::object();
  body["list"] = infoList();
  request->finishWithBody(body);
}

void QILDeviceActionService::onRequestTouchEvent(const std::shared_ptr<QILRequest>& request) {
  const std::string text = request->body.is_object() ? qilvf_safestringfy(request->body.value("point", QILJson())) : "";
  platform::Queue::main().async([request, text] {
    platform::NSLog("%s", text.c_str());
    // The strict form: text that is no point touches nothing (rather than the window's top left
    // corner, where the lenient form would put it).
    const std::optional<platform::Point> fraction = platform::parsePoint(text);
    const std::shared_ptr<platform::Window> window = platform::Application::sharedApplication()->keyWindow();
    if (fraction && window) {
      const platform::Rect bounds = window->bounds();
      const platform::Point point{fraction->x * bounds.size.width, fraction->y * bounds.size.height};
      const std::shared_ptr<platform::View> view = window->pointInside(point) ? window->hitTest(point, nullptr) : nullptr;
      platform::NSLog("%s", view ? view->description().c_str() : "(null)");
      if (auto control = std::dynamic_pointer_cast<platform::Control>(view)) {
        control->sendActionsForControlEvents(platform::ControlEventTouchUpInside);
      }
    }
    request->finish();
  });
}
