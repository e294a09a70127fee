#include "organizer/QILLaunchEnvironment.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct EnvironmentCase {
  const char* name;
  std::map<std::string, std::string> variables;
  bool network;
  bool console;
  long boundMs;
  bool children;
  std::optional<std::string> notices;
};

class LaunchEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(LaunchEnvironmentTest, Reads) {
  const EnvironmentCase& c = GetParam();
  const QILLaunchEnvironment environment = QILLaunchEnvironment::read([&](const char* name) -> std::optional<std::string> {
    auto it = c.variables.find(name);
    if (it == c.variables.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(environment.captureNetwork, c.network);
  EXPECT_EQ(environment.captureConsole, c.console);
  EXPECT_EQ(environment.exitFlushBound.count(), c.boundMs);
  EXPECT_EQ(environment.children, c.children);
  EXPECT_EQ(environment.noticeFile, c.notices);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchEnvironmentTest,
    ::testing::Values(
        EnvironmentCase{"none", {}, false, false, 1000, false, std::nullopt},
        EnvironmentCase{"both", {{"TALLOW_CAPTURE", "network,console"}}, true, true, 1000, false, std::nullopt},
        EnvironmentCase{"spacesCaseUnknown", {{"TALLOW_CAPTURE", " Console , files,,"}}, false, true, 1000, false, std::nullopt},
        EnvironmentCase{"emptyCapture", {{"TALLOW_CAPTURE", ""}}, false, false, 1000, false, std::nullopt},
        EnvironmentCase{"bound", {{"TALLOW_EXIT_FLUSH_MS", "250"}}, false, false, 250, false, std::nullopt},
        EnvironmentCase{"boundZero", {{"TALLOW_EXIT_FLUSH_MS", "0"}}, false, false, 0, false, std::nullopt},
        EnvironmentCase{"boundCapped", {{"TALLOW_EXIT_FLUSH_MS", "99999999999999999999"}}, false, false, 10000, false, std::nullopt},
        EnvironmentCase{"boundNotANumber", {{"TALLOW_EXIT_FLUSH_MS", "-5"}}, false, false, 1000, false, std::nullopt},
        EnvironmentCase{"children", {{"TALLOW_CHILDREN", "1"}}, false, false, 1000, true, std::nullopt},
        EnvironmentCase{"childrenOther", {{"TALLOW_CHILDREN", "yes"}}, false, false, 1000, false, std::nullopt},
        EnvironmentCase{"noticesOff", {{"TALLOW_NOTICES", "OFF"}}, false, false, 1000, false, std::string()},
        EnvironmentCase{"noticesFile", {{"TALLOW_NOTICES", "/tmp/a.log"}}, false, false, 1000, false, std::string("/tmp/a.log")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreloadWithout, TakesOutOnlyTheAgent) {
  struct Case {
    const char* preload;
    const char* kept;
  };
  const std::string agent = "/opt/t/lib/libtallowmere.so";
  for (const Case& c : {Case{"/opt/t/lib/libtallowmere.so", ""},
                        Case{"/a/liba.so:/opt/t/lib/libtallowmere.so /b/libb.so", "/a/liba.so:/b/libb.so"},
                        Case{"libtallowmere.so", ""},  // by file name, as the loader searches it
                        Case{"/elsewhere/libtallowmere.so:", ""},
                        Case{"/a/libtallowmere.so.1:/a/liba.so", "/a/libtallowmere.so.1:/a/liba.so"},
                        Case{"", ""}}) {
    EXPECT_EQ(qilPreloadWithout(c.preload, agent), c.kept) << c.preload;
  }
}

}  // namespace
