// Bundles: a directory with the platform's layout (Info.plist at the root, resources beside
// it, "<language>.lproj" folders, "Frameworks" for private frameworks).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace platform {

class Bundle {
 public:
  // The app's bundle: the directory named by TALLOW_BUNDLE, or else the directory of the
  // running executable. Its Info.plist is read once per path.
  static Bundle mainBundle();
  // A bundle for any directory, also one that does not exist (its info dictionary is empty).
  static Bundle bundleWithPath(std::string path);

  const std::string& bundlePath() const;
  // Info.plist at the bundle root (XML or binary); empty when it is missing or no dictionary.
  const PlistDictionary& infoDictionary() const;
  std::optional<PlistValue> objectForInfoDictionaryKey(std::string_view key) const;
  // "CFBundleIdentifier" when it is a text; "" otherwise.
  std::string bundleIdentifier() const;
  // bundlePath + "/Frameworks".
  std::string privateFrameworksPath() const;
  // The path of the file or directory "<name>.<type>" (just "<name>" when type is empty; a
  // leading dot of type is ignored) at the bundle root, else in "Base.lproj", else in
  // "en.lproj". With an empty name, the first entry at the root (by name) of that type.
  // None when nothing matches.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;
  // The languages of the folders "<language>.lproj" at the bundle root ("Base" included), in
  // plain text order; read afresh on every call.
  std::vector<std::string> localizations() const;

 private:
  struct State;
  explicit Bundle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform
