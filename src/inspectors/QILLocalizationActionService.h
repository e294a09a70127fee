// The localization service ("qil.localization"): which bundles of the app carry string tables,
// in which languages, and the contents of chosen tables in chosen languages side by side.
//
// Nothing is cached: every request walks the app bundle afresh. File and language names from
// the host are plain names (no "/", not "." or ".."); others read nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "runtime/QILService.h"
#include "inspectors/QILLocalizationBundle.h"
#include "platform/foundation/Bundle.h"

class QILLocalizationActionService : public QILServiceBase<QILLocalizationActionService> {
 public:
  static const QILServiceClass& clazz();

  void onRequestLocalizationInfo(const std::shared_ptr<QILRequest>& request);  // "info"
  void onRequestContent(const std::shared_ptr<QILRequest>& request);           // "getContent"

  // The main bundle, then every directory below it whose path ends in ".bundle" (at any depth,
  // links not followed), in path order.
  static std::vector<platform::Bundle> candidateBundles();
  // The records of the bundles with string tables: the main bundle first, then by name
  // ignoring case.
  static std::vector<QILLocalizationBundle> localizationBundles();

  static bool checkArray(const std::vector<std::string>& list, const std::string& item);
  // One content record per file name: {"fileName", "languages": {language: {key: text}}}.
  static QILJson getContentsInBundle(const std::string& bundleName, const std::vector<std::string>& fileNames,
                                     const std::vector<std::string>& languages);
  // One table as a JSON object, or none when it cannot be read.
  static std::optional<QILJson> getContentsInBundle(const std::string& bundleName, const std::string& fileName,
                                                    const std::string& language);
};
