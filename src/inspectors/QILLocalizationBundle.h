// One bundle of the app that carries string tables, as the localization service lists it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/QILTypes.h"
#include "platform/foundation/Bundle.h"

class QILLocalizationBundle {
 public:
  // The bundle itself (not sent); none for a record rebuilt from its dictionary.
  std::optional<platform::Bundle> bundle;
  // The last component of the bundle's directory path ("Demo.app", "Extras.bundle").
  std::string name;
  bool isMainBundle = false;
  // String-table files found in any language folder, sorted ignoring case.
  std::vector<std::string> stringFiles;
  // The bundle's localizations without "Base", in plain text order.
  std::vector<std::string> languages;
  // Per string-table file, the localizations whose folder holds it, in the bundle's order
  // ("Base" included); files in order of first sight.
  std::vector<std::pair<std::string, std::vector<std::string>>> fileLanguagesMapping;
  // Every file name found in any language folder, each once, in the order first found.
  std::vector<std::string> localizationFiles;

  // Reads the bundle's language folders; none when it has no localizations or no string table.
  static std::optional<QILLocalizationBundle> bundleWithPlatformBundle(const platform::Bundle& bundle, bool isMainBundle);

  // {"name", "isMainBundle": 1|0, "stringFiles", "languages", "fileLanguagesMapping",
  //  "localizationFiles"}; empty fields leave their key out.
  QILJson dicRepresitation() const;
  // The reverse, for a reader of such dictionaries; fields of the wrong type are left empty.
  static QILLocalizationBundle bundleWithData(const QILJson& data);
};
