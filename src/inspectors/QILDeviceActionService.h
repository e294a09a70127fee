// The device service ("qil.device"): a picture of the screen, a table of facts about the
// device, the process and the app, and a remote tap on the control under a point.
//
// "screenshort" and "onTouchEvent" do their work on the main queue and answer from there;
// "info" answers on the engine's queue (it reads only the screen, the device, the bundle and
// the locale, which may be read from any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/QILTypes.h"
#include "runtime/QILService.h"

namespace platform {
struct Calendar;
class TimeZone;
}  // namespace platform

class QILDeviceActionService : public QILServiceBase<QILDeviceActionService> {
 public:
  static const QILServiceClass& clazz();

  // {"orientation": decimal text}, the PNG of the screen as the payload (none when it could not
  // be encoded).
  void onRequestScreenshort(const std::shared_ptr<QILRequest>& request);
  // {"list": [{"name", "value"[, "tip"]}, ...]}: 24 rows, always in the same order.
  void onRequestInfo(const std::shared_ptr<QILRequest>& request);
  // {"point": "{x, y}"}, fractions of the key window's width and height: the control under that
  // point sends its touch-up-inside actions. Text that is not a point, a point outside the
  // window, or no key window: nothing is touched. The answer is empty either way.
  void onRequestTouchEvent(const std::shared_ptr<QILRequest>& request);

  // The screen as PNG: every visible window of the main screen drawn into its frame, back to
  // front (by window level, then in the application's order), at the screen's scale. Main queue
  // only; none off it or when encoding fails.
  static std::optional<QILBytes> screenshotPng();
  // The rows of "info".
  static QILJson infoList();

  static std::string readbleOrientation(std::int64_t orientation);
  // "<name> <abbreviation> <offset from GMT in seconds>".
  static std::string readbleTimeZone(const platform::TimeZone& zone);
  static std::string readbleCalendar(const platform::Calendar& calendar);
  // Whole mebibytes as "%d MB" up to 1023, then gibibytes as "%.1f GB" (single precision).
  static std::string readblePhysicalMemory(std::uint64_t bytes);
};
