// The command line of the file and console verbs: what each accepts, what it refuses, and
// that --help names them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/common/CommandLine.h"

namespace {

struct ParseCase {
  std::vector<std::string> args;
  std::string command;                          // "" : refused
  std::vector<std::string> arguments;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::string error;                            // part of the message when refused
};

TEST(CommandLineTest, FileAndConsoleVerbs) {
  const ParseCase cases[] = {
      {{"tree", "1"}, "tree", {"1"}, {}, {}, ""},
      {{"tree", "demo", "Documents", "--group", "group.x", "--json"},
       "tree", {"demo", "Documents"}, {{"group", "group.x"}}, {"json"}, ""},
      {{"get", "1", "Documents/a.txt", "--out=-", "--force"}, "get", {"1", "Documents/a.txt"}, {{"out", "-"}}, {"force"}, ""},
      {{"get", "1", "a", "--out", "-", "--timeout", "5"}, "get", {"1", "a"}, {{"out", "-"}, {"timeout", "5"}}, {}, ""},
      {{"put", "1", "local.bin", "Documents/", "--group=g"}, "put", {"1", "local.bin", "Documents/"}, {{"group", "g"}}, {}, ""},
      {{"rm", "1", "Documents/old", "--recursive"}, "rm", {"1", "Documents/old"}, {}, {"recursive"}, ""},
      {{"mkdir", "1", "a/b/c", "--group", "g"}, "mkdir", {"1", "a/b/c"}, {{"group", "g"}}, {}, ""},
      {{"watch", "1", "--json"}, "watch", {"1"}, {}, {"json"}, ""},
      {{"watch", "1", "Documents", "--group", "g", "--api", "9"}, "watch", {"1", "Documents"}, {{"group", "g"}, {"api", "9"}}, {}, ""},
      {{"console", "1", "--no-start"}, "console", {"1"}, {}, {"no-start"}, ""},
      // A path that looks like an option goes after "--".
      {{"rm", "1", "--", "--odd-name"}, "rm", {"1", "--odd-name"}, {}, {}, ""},
      // Options a verb does not have.
      {{"tree", "1", "--force"}, "", {}, {}, {}, "\"tree\" has no option --force"},
      {{"mkdir", "1", "a", "--recursive"}, "", {}, {}, {}, "\"mkdir\" has no option --recursive"},
      {{"console", "1", "--group", "g"}, "", {}, {}, {}, "\"console\" has no option --group"},
      {{"put", "1", "a", "b", "--out", "x"}, "", {}, {}, {}, "\"put\" has no option --out"},
      {{"watch", "1", "--follow"}, "", {}, {}, {}, "\"watch\" has no option --follow"},
      {{"get", "1", "a", "--group"}, "", {}, {}, {}, "--group needs a value"},
      {{"rm", "1", "a", "--recursive=yes"}, "", {}, {}, {}, "--recursive takes no value"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto parsed = host::parseCommandLine(c.args);
    if (c.command.empty()) {
      EXPECT_FALSE(parsed.invocation);
      EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
      continue;
    }
    ASSERT_TRUE(parsed.invocation) << parsed.error;
    EXPECT_EQ(parsed.invocation->command, c.command);
    EXPECT_EQ(parsed.invocation->arguments, c.arguments);
    EXPECT_EQ(parsed.invocation->values, c.values);
    EXPECT_EQ(parsed.invocation->flags, c.flags);
  }
}

TEST(CommandLineTest, HelpNamesEveryVerbWithItsArguments) {
  const std::string help = host::usageText();
  for (const char* verb : {"tallow-host tree APP [PATH]", "tallow-host get APP PATH", "tallow-host put APP LOCAL_FILE PATH",
                           "tallow-host rm APP PATH", "tallow-host mkdir APP PATH", "tallow-host watch APP [PATH]",
                           "tallow-host console APP", "--group ID", "--no-start", "--recursive", "--force"}) {
    EXPECT_NE(help.find(verb), std::string::npos) << verb;
  }
}

}  // namespace
