// The pieces of tallow-host run that read what a person typed and write what the agent reads.
#pragma once

#include <optional>
#include <string>

namespace host {

// The bundle id a program runs under when no --name is given: its file name, with every
// character a bundle id may not hold turned into "-" ("app" when nothing is left).
std::string defaultRunName(const std::string& program);
// Letters, digits, ".", "-", "_"; not empty, not starting with ".", at most 200 characters.
bool isValidRunName(const std::string& name);

struct RunCapture {
  bool network = false;
  bool console = false;
  // As the agent reads it: "network,console", "network", "console" or "".
  std::string text() const;
};
// "network,console" and its parts, any order, spaces around the words; "" is nothing. None for
// any other word.
std::optional<RunCapture> parseRunCapture(const std::string& text);

// The address the agent is told to connect to: the host's listening address, or loopback when
// it listens on every address (or says none).
std::string agentAddressOf(const std::string& listening);

// The Info.plist of the bundle a run makes (XML property list).
std::string runInfoPlist(const std::string& bundleId, const std::string& executable);

}  // namespace host
