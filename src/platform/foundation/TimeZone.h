// Time zones: the system's local zone and the app's default zone, with the abbreviation and the
// offset from GMT they have now.
//
// The local zone's name comes from TZ (a leading ':' dropped; a path below a "zoneinfo" folder
// gives the part below it; TZ set but empty is UTC, as for the C library), else the first line
// of /etc/timezone, else the target of the /etc/localtime link below "zoneinfo", else "UTC".
// Its abbreviation and offset are the C library's for the current moment (localtime_r), so they
// follow daylight saving time.
//
// The default zone is the local zone until the app sets one, and again after it clears it.
// Every function is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class TimeZone {
 public:
  static TimeZone localTimeZone();
  static TimeZone defaultTimeZone();
  // None: back to the local zone.
  static void setDefaultTimeZone(std::optional<TimeZone> zone);
  // A zone at a fixed offset: "GMT" for 0, else "GMT+0100" / "GMT-0530" (abbreviations "GMT+1",
  // "GMT-5:30"). Offsets beyond 18 hours either way are clamped to 18 hours.
  static TimeZone timeZoneForSecondsFromGMT(long seconds);

  const std::string& name() const { return name_; }
  // For the current moment.
  std::string abbreviation() const;
  long secondsFromGMT() const;

  bool isLocal() const { return local_; }

 private:
  TimeZone(std::string name, bool local, long offset) : name_(std::move(name)), local_(local), offset_(offset) {}
  std::string name_;
  bool local_ = true;
  long offset_ = 0;  // for a fixed zone
};

// The local zone's name by the rules above, from the value of TZ (null when unset) and the two
// files; for tests.
std::string localTimeZoneName(const char* tz, const std::string& timezoneFile, const std::string& localtimeLink);

}  // namespace platform
