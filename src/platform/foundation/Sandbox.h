// The app's sandbox: its home directory and the standard folders inside it.
//
// Home: the directory named by TALLOW_HOME when it is set, else
// "$XDG_DATA_HOME/tallowmere/<bundle identifier>" (XDG_DATA_HOME defaults to
// "~/.local/share"; an identifier that is not a plain file name is replaced by the
// executable's name). The environment is read on every call. Documents, Library,
// Library/Preferences and tmp are created the first time a home is used.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Sandbox {
 public:
  static std::string homeDirectory();
  static std::string documentsDirectory();    // home/Documents
  static std::string libraryDirectory();      // home/Library
  static std::string preferencesDirectory();  // home/Library/Preferences
  static std::string temporaryDirectory();    // home/tmp

  // Makes every call answer with this home instead (none: back to the environment).
  static void setHomeForTesting(std::optional<std::string> home);
};

}  // namespace platform
