#include "platform/foundation/TimeZone.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace platform {

namespace {

constexpr long kMaxOffset = 18 * 3600;

// The part of a zone file's path below "zoneinfo/" ("posix/" and "right/" variants dropped);
// none when the path lies below no such folder.
std::optional<std::string> zoneBelowZoneinfo(const std::string& path) {
  const std::size_t at = path.rfind("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  std::string zone = path.substr(at + 9);
  for (const char* variant : {"posix/", "right/"}) {
    if (zone.rfind(variant, 0) == 0) zone.erase(0, std::char_traits<char>::length(variant));
  }
  if (zone.empty()) return std::nullopt;
  return zone;
}

std::string trim(std::string text) {
  const char* spaces = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(spaces);
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of(spaces);
  return text.substr(first, last - first + 1);
}

struct DefaultZone {
  std::mutex mutex;
  std::optional<TimeZone> zone;
};

DefaultZone& defaultZone() {
  static DefaultZone& state = *new DefaultZone;
  return state;
}

struct LocalNow {
  std::string abbreviation;
  long offset = 0;
};

LocalNow localNow() {
  const time_t now = time(nullptr);
  struct tm parts {};
  tzset();
  if (localtime_r(&now, &parts) == nullptr) return {"UTC", 0};
  return {parts.tm_zone != nullptr ? parts.tm_zone : "", parts.tm_gmtoff};
}

}  // namespace

std::string localTimeZoneName(const char* tz, const std::string& timezoneFile, const std::string& localtimeLink) {
  if (tz != nullptr) {
    std::string value = tz;
    if (!value.empty() && value.front() == ':') value.erase(0, 1);
    if (value.empty()) return "UTC";
    if (auto zone = zoneBelowZoneinfo(value); zone && value.front() == '/') return *zone;
    return value;
  }
  {
    std::ifstream in(timezoneFile);
    std::string line;
    if (in && std::getline(in, line)) {
      line = trim(std::move(line));
      if (!line.empty()) return line;
    }
  }
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(localtimeLink, error);
  if (!error) {
    if (auto zone = zoneBelowZoneinfo(target.string())) return *zone;
  }
  return "UTC";
}

TimeZone TimeZone::localTimeZone() {
  return TimeZone(localTimeZoneName(std::getenv("TZ"), "/etc/timezone", "/etc/localtime"), true, 0);
}

TimeZone TimeZone::defaultTimeZone() {
  {
    DefaultZone& state = defaultZone();
    std::lock_guard lock(state.mutex);
    if (state.zone) return *state.zone;
  }
  return localTimeZone();
}

void TimeZone::setDefaultTimeZone(std::optional<TimeZone> zone) {
  DefaultZone& state = defaultZone();
  std::lock_guard lock(state.mutex);
  state.zone = std::move(zone);
}

TimeZone TimeZone::timeZoneForSecondsFromGMT(long seconds) {
  if (seconds > kMaxOffset) seconds = kMaxOffset;
  if (seconds < -kMaxOffset) seconds = -kMaxOffset;
  if (seconds == 0) return TimeZone("GMT", false, 0);
  const long magnitude = seconds < 0 ? -seconds : seconds;
  char name[48];
  std::snprintf(name, sizeof name, "GMT%c%02ld%02ld", seconds < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return TimeZone(name, false, seconds);
}

std::string TimeZone::abbreviation() const {
  if (local_) return localNow().abbreviation;
  if (offset_ == 0) return "GMT";
  const long magnitude = offset_ < 0 ? -offset_ : offset_;
  char text[48];
  if (magnitude % 3600 / 60 != 0) {
    std::snprintf(text, sizeof text, "GMT%c%ld:%02ld", offset_ < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  } else {
    std::snprintf(text, sizeof text, "GMT%c%ld", offset_ < 0 ? '-' : '+', magnitude / 3600);
  }
  return text;
}

long TimeZone::secondsFromGMT() const { return local_ ? localNow().offset : offset_; }

}  // namespace platform
