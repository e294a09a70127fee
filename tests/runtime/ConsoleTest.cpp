#include <string>

#include <gtest/gtest.h>

#include "runtime/QILConsole.h"

namespace {

TEST(Console, LogWritesOnePrefixedLine) {
  testing::internal::CaptureStdout();
  qilConsoleLog("service \"%s\" created (%d)", "qil.sandbox", 7);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[🌿Tallowmere]: service \"qil.sandbox\" created (7)\n");
}

TEST(Console, LogWithoutArgumentsAndLongText) {
  const std::string longText(10000, 'x');
  testing::internal::CaptureStdout();
  qilConsoleLog("plain");
  qilConsoleLog("%s", longText.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[🌿Tallowmere]: plain\n[🌿Tallowmere]: " + longText + "\n");
}

TEST(Console, DebugLogHasNoEffect) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  qilDebugLog("trace %d", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
