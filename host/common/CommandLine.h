// The command line of tallow-host: a command word, its positional arguments and its options
// ("--name value", "--name=value" or a bare flag; "--" ends the options).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {

struct Invocation {
  std::string command;                        // "serve", "apps", "call", "events", "tree", ...
  std::vector<std::string> arguments;         // positional, after the command
  std::map<std::string, std::string> values;  // options with a value, without the "--"; the last given
  std::map<std::string, std::vector<std::string>> allValues;  // every value of each, in the order given
  std::set<std::string> flags;                // options without a value

  bool flag(const std::string& name) const { return flags.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const;
  // Every value of an option that may be given several times; empty when it was not given.
  std::vector<std::string> valuesOf(const std::string& name) const;
};

// Options that take a value; every other "--name" is a flag.
extern const std::set<std::string> kValueOptions;
// Flags each command accepts, and options with values; anything else is a usage error.
bool isKnownOption(const std::string& command, const std::string& name);

// Parses argv (without the program name). An error message for a malformed line.
struct ParseResult {
  std::optional<Invocation> invocation;
  std::string error;
};
ParseResult parseCommandLine(const std::vector<std::string>& args);

// Reads a port number (0...65535); none otherwise.
std::optional<std::uint16_t> parsePort(const std::string& text);
// Reads a time in seconds (0 < t <= 3600); none otherwise.
std::optional<double> parseSeconds(const std::string& text);

// The text of `tallow-host --help`.
const char* usageText();

}  // namespace host
