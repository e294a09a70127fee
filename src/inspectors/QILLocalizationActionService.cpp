#include "inspectors/QILLocalizationActionService.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>

#include "base/QILJsonUtil.h"
#include "base/QILValueFilters.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringsTable.h"

const QILServiceClass& QILLocalizationActionService::clazz() {
  // Allocated once and never deleted, so the reference stays valid even while the process is
  // shutting down.
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILLocalizationActionService>("qil.localization")
          .action("info", "onRequestLocalizationInfo:", &QILLocalizationActionService::onRequestLocalizationInfo)
          .action("getContent", "onRequestContent:", &QILLocalizationActionService::onRequestContent)
          .build());
  return clazz;
}

namespace {

namespace fs = std::filesystem;

// A name that stays one entry of its folder.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A JSON text holding an array of texts; anything else gives an empty list (entries that are
// no texts read as "").
std::vector<std::string> textListFromJsonText(const QILJson& value) {
  std::vector<std::string> out;
  // A real JSON array is turned away as well: the list must arrive as text, such as the string
  // ["A.strings","B.strings"], which is parsed in the next step.
  if (!value.is_string()) return out;
  const QILJson list = qil_jsonObject(std::string_view(value.get_ref<const std::string&>()));
  if (!list.is_array()) return out;
  for (const QILJson& item : list) out.push_back(qilvf_safestringfy(item));
  return out;
}

// A missing key and a body that is no object both read as JSON null, so callers need no check of
// their own.
QILJson member(const QILJson& body, const char* key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it == body.end() ? QILJson() : *it;
}

}  // namespace

std::vector<platform::Bundle> QILLocalizationActionService::candidateBundles() {
  const platform::Bundle main = platform::Bundle::mainBundle();
  std::vector<platform::Bundle> bundles{main};
  std::vector<std::string> paths;
  std::error_code error;
  const auto options = fs::directory_options::skip_permission_denied;
  // The walk uses the error_code forms, which report instead of throwing; an error ends the loop
  // and the paths found so far are kept.
  for (fs::recursive_directory_iterator it(main.bundlePath(), options, error), end; !error && it != end;
       it.increment(error)) {
    // Kept apart from the walk's own error: a failed type lookup skips this one entry, while
    // writing to the other variable would end the whole walk.
    std::error_code typeError;
    const std::string path = it->path().string();
    if (path.ends_with(".bundle") && it->symlink_status(typeError).type() == fs::file_type::directory) {
      paths.push_back(path);
    }
  }
  // The file system gives entries in no fixed order. Sorting makes the listing repeatable and
  // decides which of several bundles with the same name bundleNamed finds.
  std::sort(paths.begin(), paths.end());
  for (std::string& path : paths) bundles.push_back(platform::Bundle::bundleWithPath(std::move(path)));
  return bundles;
}

std::vector<QILLocalizationBundle> QILLocalizationActionService::localizationBundles() {
  std::vector<QILLocalizationBundle> records;
  bool first = true;
  for (const platform::Bundle& bundle : candidateBundles()) {
    if (auto record = QILLocalizationBundle::bundleWithPlatformBundle(bundle, first)) records.push_back(std::move(*record));
    // Cleared even when the candidate gave no record. Otherwise, with a main bundle that has no
    // string tables, the next bundle would be marked as the main one.
    first = false;
  }
  // Stable, so names that are equal ignoring case stay in path order. Main Demo.app, b.bundle,
  // A.bundle become Demo.app, A.bundle, b.bundle.
  std::stable_sort(records.begin(), records.end(), [](const QILLocalizationBundle& a, const QILLocalizationBundle& b) {
    if (a.isMainBundle != b.isMainBundle) return a.isMainBundle;
    return strcasecmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  return records;
}

bool QILLocalizationActionService::checkArray(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

namespace {

// The first candidate bundle of that name.
std::optional<platform::Bundle> bundleNamed(const std::string& bundleName) {
  // Two bundles in different folders may share a directory name; only the first in candidate order
  // can be reached, with the main bundle ahead of the others.
  for (const platform::Bundle& bundle : QILLocalizationActionService::candidateBundles()) {
    if (fs::path(bundle.bundlePath()).filename().string() == bundleName) return bundle;
  }
  return std::nullopt;
}

std::optional<QILJson> readTable(const platform::Bundle& bundle, const std::string& fileName, const std::string& language) {
  // Must come before the names are joined into a path: a language of "../x" would otherwise lead
  // out of the bundle's directory.
  if (!isPlainName(fileName) || !isPlainName(language)) return std::nullopt;
  const std::string folder = bundle.bundlePath() + "/" + language + ".lproj";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  const auto table = platform::dictionaryWithContentsOfFile(folder + "/" + fileName);
  if (!table) return std::nullopt;
  // A table that was read but has no entries gives an empty object, which differs from the empty
  // optional of a table that could not be read.
  QILJson out = QILJson::object();
  for (const auto& [key, value] : *table) out[key] = platform::jsonFromPlist(value);
  return out;
}

}  // namespace

std::optional<QILJson> QILLocalizationActionService::getContentsInBundle(const std::string& bundleName,
                                                                         const std::string& fileName,
                                                                         const std::string& language) {
  const auto bundle = bundleNamed(bundleName);
  if (!bundle) return std::nullopt;
  return readTable(*bundle, fileName, language);
}

QILJson QILLocalizationActionService::getContentsInBundle(const std::string& bundleName,
                                                         const std::vector<std::string>& fileNames,
                                                         const std::vector<std::string>& languages) {
  // The bundle tree is walked once per request, not once per table.
  const auto bundle = fileNames.empty() || languages.empty() ? std::nullopt : bundleNamed(bundleName);
  QILJson contents = QILJson::array();
  // Each requested file keeps its record and position, even with an unknown bundle. For A.strings
  // and B.strings in en and de, where de has no B.strings, the second record's "languages" holds
  // en alone.
  for (const std::string& fileName : fileNames) {
    QILJson byLanguage = QILJson::object();
    for (const std::string& language : languages) {
      if (!bundle) break;
      if (auto table = readTable(*bundle, fileName, language)) byLanguage[language] = std::move(*table);
    }
    contents.push_back({{"fileName", fileName}, {"languages", std::move(byLanguage)}});
  }
  return contents;
}

void QILLocalizationActionService::onRequestLocalizationInfo(const std::shared_ptr<QILRequest>& request) {
  QILJson list = QILJson::array();
  for (const QILLocalizationBundle& record : localizationBundles()) list.push_back(record.dicRepresitation());
  request->finishWithBody({{"bundleList", std::move(list)}});
}

// An unknown bundle name gives records with empty "languages"; absent file names give an empty
// "contents" array.
void QILLocalizationActionService::onRequestContent(const std::shared_ptr<QILRequest>& request) {
  const std::string bundleName = qilvf_safestringfy(member(request->body, "bundleName"));
  const auto fileNames = textListFromJsonText(member(request->body, "fileNames"));
  const auto languages = textListFromJsonText(member(request->body, "languages"));
  request->finishWithBody({{"contents", getContentsInBundle(bundleName, fileNames, languages)}});
}
