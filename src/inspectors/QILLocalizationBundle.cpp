/*
 * Builds the record of one bundle's string tables from its language folders, and converts such a
 * record to JSON and back. The scan takes the localizations in the bundle's order and the files of
 * each folder in text order, filling the file list, the table list and the languages per table in
 * one pass. The language and table lists are sorted only afterwards, so the other two keep the
 * order of discovery.
 */
#include "inspectors/QILLocalizationBundle.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>

#include "base/QILValueFilters.h"

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The names in a folder, in plain text order; nothing when it is missing.
std::vector<std::string> folderContents(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; without the sort, the order of first sight kept in the record
  // could change from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> textList(const QILJson& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const QILJson& item : value) {
    // Entries of another type are dropped, not turned into text: ["en", 5, "de"] gives en and de.
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<QILLocalizationBundle> QILLocalizationBundle::bundleWithPlatformBundle(const platform::Bundle& bundle,
                                                                                   bool isMainBundle) {
  const std::vector<std::string> localizations = bundle.localizations();
  if (localizations.empty()) return std::nullopt;
  QILLocalizationBundle record;
  for (const std::string& language : localizations) {
    for (const std::string& file : folderContents(bundle.bundlePath() + "/" + language + ".lproj")) {
      if (!contains(record.localizationFiles, file)) record.localizationFiles.push_back(file);
      // Tests the bare ending, so "Main.strings" is a table while "Main.stringsdict" stays in
      // localizationFiles only.
      if (!file.ends_with("strings")) continue;
      if (!contains(record.stringFiles, file)) record.stringFiles.push_back(file);
      auto entry = std::find_if(record.fileLanguagesMapping.begin(), record.fileLanguagesMapping.end(),
                                [&](const auto& e) { return e.first == file; });
      if (entry == record.fileLanguagesMapping.end()) {
        record.fileLanguagesMapping.emplace_back(file, std::vector<std::string>{});
        // Adding an element may move the vector's storage and invalidate the old iterator, so it
        // is taken anew.
        entry = std::prev(record.fileLanguagesMapping.end());
      }
      // With A.strings and B.strings in en and only A.strings in de, the mapping ends as
      // A.strings: en, de and B.strings: en.
      entry->second.push_back(language);
    }
  }
  if (record.stringFiles.empty()) return std::nullopt;
  record.bundle = bundle;
  record.name = std::filesystem::path(bundle.bundlePath()).filename().string();
  // A path ending in "/" has an empty last component: for "/x/Demo.app/" the parent path is
  // "/x/Demo.app", which gives "Demo.app".
  if (record.name.empty()) record.name = std::filesystem::path(bundle.bundlePath()).parent_path().filename().string();
  record.isMainBundle = isMainBundle;
  for (const std::string& language : localizations) {
    if (language != "Base") record.languages.push_back(language);
  }
  std::sort(record.languages.begin(), record.languages.end());
  std::stable_sort(record.stringFiles.begin(), record.stringFiles.end(),
                   [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  return record;
}

QILJson QILLocalizationBundle::dicRepresitation() const {
  QILJson out = QILJson::object();
  if (!name.empty()) out["name"] = name;
  out["isMainBundle"] = isMainBundle ? 1 : 0;
  if (!stringFiles.empty()) out["stringFiles"] = stringFiles;
  if (!languages.empty()) out["languages"] = languages;
  if (!fileLanguagesMapping.empty()) {
    QILJson mapping = QILJson::object();
    for (const auto& [file, fileLanguages] : fileLanguagesMapping) mapping[file] = fileLanguages;
    out["fileLanguagesMapping"] = std::move(mapping);
  }
  if (!localizationFiles.empty()) out["localizationFiles"] = localizationFiles;
  return out;
}

QILLocalizationBundle QILLocalizationBundle::bundleWithData(const QILJson& data) {
  QILLocalizationBundle record;
  if (!data.is_object()) return record;
  // Checks for the key first, because [] on a const JSON object must not be used with an absent
  // key.
  const auto field = [&](const char* key) { return data.contains(key) ? data[key] : QILJson(); };
  record.name = qilvf_safestringfy(field("name"));
  record.isMainBundle = qilvf_boolValue(field("isMainBundle"));
  record.stringFiles = textList(field("stringFiles"));
  record.languages = textList(field("languages"));
  // Held in a variable because items() only refers to the object it walks, which has to outlive
  // the loop.
  const QILJson mapping = field("fileLanguagesMapping");
  if (mapping.is_object()) {
    for (const auto& [file, fileLanguages] : mapping.items()) record.fileLanguagesMapping.emplace_back(file, textList(fileLanguages));
  }
  record.localizationFiles = textList(field("localizationFiles"));
  return record;
}
