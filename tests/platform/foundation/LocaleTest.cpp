#include "platform/foundation/Locale.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/foundation/TimeZone.h"
#include "support/Process.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    tzset();
  }
  ~ScopedEnv() {
    old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_);
    tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LocaleTest, POSIXNamesBecomeIdentifiers) {
  struct Case {
    const char* name;
    const char* identifier;
    const char* language;
    const char* country;
  } cases[] = {
      {"en_US.UTF-8", "en_US", "en", "US"},
      {"de_DE@euro", "de_DE", "de", "DE"},
      {"fr_CA.ISO-8859-1@mod", "fr_CA", "fr", "CA"},
      {"pt_br", "pt_BR", "pt", "BR"},
      {"de", "de", "de", ""},
      {"es_419", "es_419", "es", "419"},
      {"C", "en_US_POSIX", "en", "US"},
      {"C.UTF-8", "en_US_POSIX", "en", "US"},
      {"POSIX", "en_US_POSIX", "en", "US"},
      {"", "en_US_POSIX", "en", "US"},
      {".UTF-8", "en_US_POSIX", "en", "US"},
      // Not a locale name: the neutral locale rather than a made-up identifier.
      {"e", "en_US_POSIX", "en", "US"},
      {"english_", "en_US_POSIX", "en", "US"},
      {"en_US_x", "en_US_POSIX", "en", "US"},
      {"../../etc", "en_US_POSIX", "en", "US"},
  };
  for (const Case& c : cases) {
    const Locale locale = Locale::localeWithPOSIXName(c.name);
    EXPECT_EQ(locale.identifier, c.identifier) << c.name;
    EXPECT_EQ(locale.languageCode, c.language) << c.name;
    EXPECT_EQ(locale.countryCode, c.country) << c.name;
  }
}

TEST(LocaleTest, CurrentLocaleTakesTheFirstVariableSetAndNotEmpty) {
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", std::nullopt);
  EXPECT_EQ(Locale::currentLocale().identifier, "en_US_POSIX");
  {
    ScopedEnv l("LANG", "sv_SE.UTF-8");
    EXPECT_EQ(Locale::currentLocale().identifier, "sv_SE");
    ScopedEnv m("LC_MESSAGES", "");
    EXPECT_EQ(Locale::currentLocale().identifier, "sv_SE");
    ScopedEnv m2("LC_MESSAGES", "nb_NO");
    EXPECT_EQ(Locale::currentLocale().identifier, "nb_NO");
    ScopedEnv a("LC_ALL", "ja_JP.eucJP");
    EXPECT_EQ(Locale::currentLocale().languageCode, "ja");
    EXPECT_EQ(Locale::currentLocale().countryCode, "JP");
  }
}

TEST(LocaleTest, CalendarIsGregorian) {
  EXPECT_EQ(Calendar::currentCalendar().calendarIdentifier, "gregorian");
  EXPECT_EQ(Calendar::autoupdatingCurrentCalendar().calendarIdentifier, "gregorian");
}

class TimeZoneNameTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = tmp.path() + "/" + name;
    testsupport::writeFile(path, content);
    return path;
  }
  std::string link(const std::string& name, const std::string& target) {
    const std::string path = tmp.path() + "/" + name;
    fs::create_symlink(target, path);
    return path;
  }
  testsupport::TempDir tmp;
};

TEST_F(TimeZoneNameTest, ResolvesFromTZThenTheFiles) {
  const std::string none = tmp.path() + "/missing";
  const std::string berlinFile = file("timezone", "Europe/Berlin\n");
  const std::string blankFile = file("blank", "  \n");
  const std::string tokyoLink = link("localtime", "../usr/share/zoneinfo/Asia/Tokyo");
  const std::string posixLink = link("localtime-posix", "/usr/share/zoneinfo/posix/America/Chicago");
  const std::string plainLink = link("localtime-plain", "/etc/somewhere/zone");
  struct Case {
    const char* tz;
    std::string timezoneFile, localtimeLink;
    const char* expected;
  } cases[] = {
      {"America/New_York", berlinFile, tokyoLink, "America/New_York"},
      {":Europe/Paris", berlinFile, tokyoLink, "Europe/Paris"},
      {"/usr/share/zoneinfo/Australia/Perth", none, none, "Australia/Perth"},
      {"EST5EDT", none, none, "EST5EDT"},
      {"", berlinFile, tokyoLink, "UTC"},
      {":", berlinFile, tokyoLink, "UTC"},
      {nullptr, berlinFile, tokyoLink, "Europe/Berlin"},
      {nullptr, blankFile, tokyoLink, "Asia/Tokyo"},
      {nullptr, none, tokyoLink, "Asia/Tokyo"},
      {nullptr, none, posixLink, "America/Chicago"},
      {nullptr, none, plainLink, "UTC"},
      {nullptr, none, berlinFile, "UTC"},  // a file, not a link
      {nullptr, none, none, "UTC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localTimeZoneName(c.tz, c.timezoneFile, c.localtimeLink), c.expected)
        << (c.tz ? c.tz : "(unset)") << " " << c.timezoneFile << " " << c.localtimeLink;
  }
}

TEST(TimeZoneTest, LocalZoneFollowsTZForNameAbbreviationAndOffset) {
  {
    ScopedEnv tz("TZ", "EST5");
    const TimeZone local = TimeZone::localTimeZone();
    EXPECT_EQ(local.name(), "EST5");
    EXPECT_EQ(local.abbreviation(), "EST");
    EXPECT_EQ(local.secondsFromGMT(), -5 * 3600);
  }
  {
    ScopedEnv tz("TZ", "XYZ-5:30");
    EXPECT_EQ(TimeZone::localTimeZone().abbreviation(), "XYZ");
    EXPECT_EQ(TimeZone::localTimeZone().secondsFromGMT(), 5 * 3600 + 30 * 60);
  }
}

TEST(TimeZoneTest, DefaultZoneIsLocalUntilTheAppSetsOne) {
  ScopedEnv tz("TZ", "EST5");
  EXPECT_TRUE(TimeZone::defaultTimeZone().isLocal());
  EXPECT_EQ(TimeZone::defaultTimeZone().name(), "EST5");

  TimeZone::setDefaultTimeZone(TimeZone::timeZoneForSecondsFromGMT(-(5 * 3600 + 30 * 60)));
  EXPECT_EQ(TimeZone::defaultTimeZone().name(), "GMT-0530");
  EXPECT_EQ(TimeZone::defaultTimeZone().abbreviation(), "GMT-5:30");
  EXPECT_EQ(TimeZone::defaultTimeZone().secondsFromGMT(), -(5 * 3600 + 30 * 60));
  EXPECT_EQ(TimeZone::localTimeZone().name(), "EST5");

  TimeZone::setDefaultTimeZone(std::nullopt);
  EXPECT_EQ(TimeZone::defaultTimeZone().name(), "EST5");
}

TEST(TimeZoneTest, FixedOffsetZones) {
  struct Case {
    long seconds;
    const char* name;
    const char* abbreviation;
    long offset;
  } cases[] = {
      {0, "GMT", "GMT", 0},
      {3600, "GMT+0100", "GMT+1", 3600},
      {-9 * 3600, "GMT-0900", "GMT-9", -9 * 3600},
      {20 * 3600, "GMT+1800", "GMT+18", 18 * 3600},
      {-1000000, "GMT-1800", "GMT-18", -18 * 3600},
  };
  for (const Case& c : cases) {
    const TimeZone zone = TimeZone::timeZoneForSecondsFromGMT(c.seconds);
    EXPECT_EQ(zone.name(), c.name) << c.seconds;
    EXPECT_EQ(zone.abbreviation(), c.abbreviation) << c.seconds;
    EXPECT_EQ(zone.secondsFromGMT(), c.offset) << c.seconds;
  }
}

}  // namespace
}  // namespace platform
