#include "host/cli/RunSupport.h"

#include <gtest/gtest.h>

#include "host/common/CommandLine.h"

namespace host {
namespace {

TEST(RunSupport, NamesFromPrograms) {
  struct Case {
    const char* program;
    const char* name;
  };
  for (const Case& c : {Case{"curl", "curl"}, Case{"/usr/bin/python3.11", "python3.11"}, Case{"./my tool", "my-tool"},
                        Case{".hidden", "hidden"}, Case{"/", "app"}, Case{"été", "--t--"}}) {
    EXPECT_EQ(defaultRunName(c.program), c.name) << c.program;
    EXPECT_TRUE(isValidRunName(defaultRunName(c.program))) << c.program;
  }
  for (const char* bad : {"", ".x", "a/b", "a b", "../x"}) EXPECT_FALSE(isValidRunName(bad)) << bad;
  EXPECT_FALSE(isValidRunName(std::string(201, 'a')));
}

TEST(RunSupport, Capture) {
  struct Case {
    const char* text;
    bool valid;
    const char* read;
  };
  for (const Case& c : {Case{"", true, ""}, Case{"network", true, "network"}, Case{" console , network ", true, "network,console"},
                        Case{"console,console", true, "console"}, Case{"files", false, ""}, Case{"network,", false, ""}}) {
    const auto capture = parseRunCapture(c.text);
    ASSERT_EQ(capture.has_value(), c.valid) << c.text;
    if (capture) {
      EXPECT_EQ(capture->text(), c.read) << c.text;
    }
  }
}

TEST(RunSupport, AgentAddressAndBundle) {
  EXPECT_EQ(agentAddressOf("0.0.0.0"), "127.0.0.1");
  EXPECT_EQ(agentAddressOf(""), "127.0.0.1");
  EXPECT_EQ(agentAddressOf("127.0.0.2"), "127.0.0.2");
  const std::string plist = runInfoPlist("a&b", "x<y");
  EXPECT_NE(plist.find("<string>a&amp;b</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>x&lt;y</string>"), std::string::npos);
}

// The program's own arguments pass whole, a later "--" and options of its own included.
TEST(RunSupport, CommandLineKeepsTheProgramsArguments) {
  const ParseResult parsed =
      parseCommandLine({"run", "--name", "n", "--capture=network", "--", "sh", "-c", "x", "--", "--verbose", "-h"});
  ASSERT_TRUE(parsed.invocation) << parsed.error;
  EXPECT_EQ(parsed.invocation->command, "run");
  EXPECT_EQ(parsed.invocation->arguments, (std::vector<std::string>{"sh", "-c", "x", "--", "--verbose", "-h"}));
  EXPECT_EQ(parsed.invocation->value("name"), "n");
  EXPECT_FALSE(parsed.invocation->flag("help"));
  EXPECT_FALSE(parseCommandLine({"run", "--verbose", "--", "curl"}).invocation);
}

}  // namespace
}  // namespace host
