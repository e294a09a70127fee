// The inspector verbs of tallow-host: info (who the app is), defaults (its user defaults:
// list, set, rm), keychain (its password items, and one item's secret when asked) and strings
// (its string tables, the languages side by side). Each is one or a few calls of the app's services through the serve process;
// values travel as keyed archives, read and written with the platform layer's coder.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <algorithm>
#include <set>
#include <variant>
#include <vector>

#include "base/QILJsonUtil.h"
#include "host/cli/ClientSupport.h"
#include "host/common/ClientFormat.h"
#include "host/common/Commands.h"
#include "host/common/InspectorValues.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/security/Keychain.h"

namespace host {
namespace {

void printField(const char* label, const std::string& value) {
  std::printf("%-12s %s\n", label, printable(value.empty() ? "?" : value).c_str());
}

}  // namespace

int runInfo(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("info needs APP");
  const std::string& app = inv.arguments[0];
  auto record = appInfo(*endpoint, app);
  if (!record) return kExitFailure;
  QILJson live;
  if (record->value("connected", false)) {
    // Asked again: what the app says now, not what it said when it connected.
    auto outcome = callService(*endpoint, app, "qil.appinfo", "appinfo", QILJson::object());
    if (auto* status = std::get_if<int>(&outcome)) return *status;
    live = std::get<CallOutcome>(outcome).body;
  }
  QILJson info = *record;
  if (live.is_object()) {
    for (const char* key : {"bundleId", "appName", "deviceName", "appVersion", "buildVersion"}) {
      if (live.contains(key) && live[key].is_string()) info[key] = live[key];
    }
  }
  if (inv.flag("json")) {
    std::cout << dump(info, 2) << "\n";
    return kExitOk;
  }
  printField("app", text(info, "id"));
  printField("name", text(info, "appName"));
  printField("bundle id", text(info, "bundleId"));
  printField("version", appVersionText(info));
  printField("device", text(info, "deviceName"));
  printField("peer", text(info, "peer"));
  const bool connected = info.value("connected", false);
  printField("state", connected ? "connected since " + text(info, "connectedAt")
                                : "gone since " + text(info, "disconnectedAt"));
  printField("pushes", text(info, "pushes"));
  return kExitOk;
}

namespace {

// The whole defaults domain of the app, or the exit status (already reported).
std::variant<platform::PlistDictionary, int> readDefaults(const Endpoint& endpoint, const std::string& app,
                                                         const QILJson& where) {
  auto outcome = callService(endpoint, app, "qil.userdefaults", "requestData", where);
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  const QILPayload& payload = std::get<CallOutcome>(outcome).payload;
  if (!payload) return fail("the app sent no user defaults");
  auto value = platform::unarchiveObjectWithData(*payload);
  if (!value || !value->isDictionary()) return fail("the app's user defaults are no keyed archive of a dictionary");
  return std::move(*value->asDictionary());
}

int listDefaults(const Endpoint& endpoint, const std::string& app, const QILJson& where, bool json) {
  auto read = readDefaults(endpoint, app, where);
  if (auto* status = std::get_if<int>(&read)) return *status;
  const auto& defaults = std::get<platform::PlistDictionary>(read);
  if (json) {
    std::cout << dump(defaultsEntries(defaults), 2) << "\n";
    return kExitOk;
  }
  if (defaults.empty()) {
    std::cout << "no user defaults\n";
    return kExitOk;
  }
  std::size_t width = 3;
  for (const auto& entry : defaults) width = std::max(width, printable(entry.first).size());
  std::printf("%-*s  %-6s  %s\n", static_cast<int>(width), "KEY", "TYPE", "VALUE");
  for (const auto& [key, value] : defaults) {
    std::printf("%-*s  %-6s  %s\n", static_cast<int>(width), printable(key).c_str(), plistTypeName(value),
                printable(plistValueText(value)).c_str());
  }
  return kExitOk;
}

int setDefault(const Endpoint& endpoint, const std::string& app, const QILJson& where, const std::string& key,
               const std::string& valueText, std::optional<std::string> type) {
  if (key.empty()) return usage("KEY must not be empty");
  if (type && !isPlistTypeName(*type)) {
    return usage("--type must be one of string, int, real, bool, date, data, array, dict");
  }
  if (!type) {
    // The type the key has now; a new key is a text.
    auto read = readDefaults(endpoint, app, where);
    if (auto* status = std::get_if<int>(&read)) return *status;
    const auto* current = std::get<platform::PlistDictionary>(read).find(key);
    type = current ? plistTypeName(*current) : "string";
    if (*type == std::string("?")) type = "string";
  }
  std::string problem;
  auto value = plistValueFromText(*type, valueText, problem);
  if (!value) return usage(problem);
  QILJson body = where;
  body["key"] = key;
  auto outcome = callService(endpoint, app, "qil.userdefaults", "updateValue", std::move(body),
                             qilMakePayload(platform::archivedDataWithRootObject(*value)));
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  const QILJson& answer = std::get<CallOutcome>(outcome).body;
  if (answer.is_object() && answer.value("success", 1) == 0) {
    const std::string reason = text(answer, "reason");
    return fail("the app refused the value: " + (reason.empty() ? std::string("no reason given") : reason));
  }
  std::cout << "set " << printable(key) << " (" << *type << ")\n";
  return kExitOk;
}

int removeDefault(const Endpoint& endpoint, const std::string& app, const QILJson& where, const std::string& key) {
  if (key.empty()) return usage("KEY must not be empty");
  QILJson body = where;
  body["key"] = key;
  auto outcome = callService(endpoint, app, "qil.userdefaults", "remove", std::move(body));
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  const QILJson& answer = std::get<CallOutcome>(outcome).body;
  if (!answer.is_object() || answer.value("success", 0) != 1) {
    return fail("no user default \"" + printable(key) + "\" to remove");
  }
  std::cout << "removed " << printable(key) << "\n";
  return kExitOk;
}

}  // namespace

int runDefaults(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  const auto& args = inv.arguments;
  if (args.empty()) return usage("defaults needs APP");
  QILJson where = QILJson::object();
  if (auto suite = inv.value("suite")) {
    if (suite->empty()) return usage("--suite needs a name");
    where["suitename"] = *suite;
  }
  const std::string& app = args[0];
  if (args.size() == 1) {
    if (inv.value("type")) return usage("--type goes with set");
    return listDefaults(*endpoint, app, where, inv.flag("json"));
  }
  if (args[1] == "set") {
    if (args.size() != 4) return usage("defaults APP set needs KEY VALUE");
    return setDefault(*endpoint, app, where, args[2], args[3], inv.value("type"));
  }
  if (args[1] == "rm") {
    if (args.size() != 3) return usage("defaults APP rm needs KEY");
    if (inv.value("type")) return usage("--type goes with set");
    return removeDefault(*endpoint, app, where, args[2]);
  }
  return usage("defaults APP takes set KEY VALUE or rm KEY, not \"" + printable(args[1]) + "\"");
}

namespace {

// One password item as the app lists it (attributes only, never the secret).
struct KeychainItem {
  int kind = 0;  // 0 generic, 1 internet: the service's "type"
  QILJson record;
  std::string ref() const { return text(record, platform::kSecValuePersistentRef); }
};

// Both kinds of items, generic first; or the exit status (already reported).
std::variant<std::vector<KeychainItem>, int> listKeychain(const Endpoint& endpoint, const std::string& app) {
  std::vector<KeychainItem> items;
  for (int kind : {0, 1}) {
    auto outcome = callService(endpoint, app, "qil.keychain", "list", {{"type", kind}});
    if (auto* status = std::get_if<int>(&outcome)) return *status;
    const QILJson& body = std::get<CallOutcome>(outcome).body;
    const std::string listText = body.is_object() ? text(body, "list") : std::string();
    // An empty text: some item's attributes could not be written as JSON.
    if (listText.empty()) return fail("the app could not list its keychain items");
    QILJson list = qil_parseJson(listText).value;
    if (!list.is_array()) return fail("the app's keychain list is no JSON array");
    for (QILJson& record : list) {
      if (record.is_object()) items.push_back({kind, std::move(record)});
    }
  }
  return items;
}

std::string itemWhere(const KeychainItem& item) {
  if (item.kind == 0) return text(item.record, platform::kSecAttrService);
  return text(item.record, platform::kSecAttrServer) + text(item.record, platform::kSecAttrPath);
}

std::string itemModified(const KeychainItem& item) {
  const QILJson& date = item.record.value(platform::kSecAttrModificationDate, QILJson());
  return date.is_number() ? localTimeText(date.get<double>()) : std::string();
}

int listKeychainItems(const Endpoint& endpoint, const std::string& app, bool json) {
  auto listed = listKeychain(endpoint, app);
  if (auto* status = std::get_if<int>(&listed)) return *status;
  const auto& items = std::get<std::vector<KeychainItem>>(listed);
  if (json) {
    QILJson out = QILJson::array();
    for (const auto& item : items) {
      out.push_back({{"kind", item.kind == 1 ? "internet" : "generic"}, {"attributes", item.record}});
    }
    std::cout << dump(out, 2) << "\n";
    return kExitOk;
  }
  if (items.empty()) {
    std::cout << "no keychain items\n";
    return kExitOk;
  }
  std::size_t account = 7, where = 5;
  for (const auto& item : items) {
    account = std::max(account, printable(text(item.record, platform::kSecAttrAccount)).size());
    where = std::max(where, printable(itemWhere(item)).size());
  }
  std::printf("%-3s %-8s  %-*s  %-*s  %-19s  %s\n", "#", "KIND", static_cast<int>(account), "ACCOUNT",
              static_cast<int>(where), "WHERE", "MODIFIED", "REF");
  int number = 1;
  for (const auto& item : items) {
    std::printf("%-3d %-8s  %-*s  %-*s  %-19s  %s\n", number++, item.kind == 1 ? "internet" : "generic",
                static_cast<int>(account), printable(text(item.record, platform::kSecAttrAccount)).c_str(),
                static_cast<int>(where), printable(itemWhere(item)).c_str(), itemModified(item).c_str(),
                printable(item.ref()).c_str());
  }
  std::cout << "(show an item's secret with: tallow-host keychain APP secret # or REF)\n";
  return kExitOk;
}

int showSecret(const Endpoint& endpoint, const std::string& app, const std::string& ref, bool json) {
  if (ref.empty()) return usage("REF must not be empty");
  auto listed = listKeychain(endpoint, app);
  if (auto* status = std::get_if<int>(&listed)) return *status;
  const auto& items = std::get<std::vector<KeychainItem>>(listed);
  // The item's number in the listing, or its handle.
  const KeychainItem* item = nullptr;
  if (auto number = parseCount(ref); number && *number >= 1 && *number <= items.size()) {
    item = &items[static_cast<std::size_t>(*number - 1)];
  } else {
    for (const auto& candidate : items) {
      if (candidate.ref() == ref) item = &candidate;
    }
  }
  if (!item) return fail("the app has no keychain item \"" + printable(ref) + "\" (see tallow-host keychain APP)");
  QILJson body = {{"type", item->kind}, {platform::kSecValuePersistentRef, item->ref()}};
  auto outcome = callService(endpoint, app, "qil.keychain", "getPassword", std::move(body));
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  const QILJson& answer = std::get<CallOutcome>(outcome).body;
  const std::string encoded = answer.is_object() ? text(answer, platform::kSecValueData) : std::string();
  auto secret = platform::base64Decode(encoded);
  if (encoded.empty() || !secret) return fail("the app gave no secret for that item (gone, or access refused)");
  const std::string bytes(secret->begin(), secret->end());
  bool readable = printable(bytes) == bytes;
  try {
    (void)QILJson(bytes).dump();  // throws on bytes that are no UTF-8
  } catch (...) {
    readable = false;
  }
  if (json) {
    QILJson out = {{"secretBase64", encoded}};
    if (readable) out["secret"] = bytes;
    std::cout << dump(out, 2) << "\n";
  } else if (readable) {
    std::cout << bytes << "\n";
  } else {
    std::cout << "(not text; base64) " << encoded << "\n";
  }
  return kExitOk;
}

}  // namespace

int runKeychain(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  const auto& args = inv.arguments;
  if (args.empty()) return usage("keychain needs APP");
  if (args.size() == 1) return listKeychainItems(*endpoint, args[0], inv.flag("json"));
  if (args[1] == "secret" && args.size() == 3) return showSecret(*endpoint, args[0], args[2], inv.flag("json"));
  return usage("keychain APP takes only secret REF");
}

namespace {

// Strings from a JSON array of texts (other members skipped).
std::vector<std::string> textsOf(const QILJson& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const QILJson& item : array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

int runStrings(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  const auto& args = inv.arguments;
  if (args.empty() || args.size() > 2) return usage("strings needs APP and optionally LANG");
  const std::string& app = args[0];
  const std::optional<std::string> only = args.size() == 2 ? std::optional<std::string>(args[1]) : std::nullopt;
  if (only && only->empty()) return usage("LANG must not be empty");
  auto info = callService(*endpoint, app, "qil.localization", "info", QILJson::object());
  if (auto* code = std::get_if<int>(&info)) return *code;
  const QILJson& bundles = std::get<CallOutcome>(info).body.value("bundleList", QILJson::array());
  QILJson printed = QILJson::array();
  bool languageFound = false;
  bool anyTable = false;
  for (const QILJson& bundle : bundles) {
    if (!bundle.is_object()) continue;
    const std::string name = text(bundle, "name");
    const auto files = textsOf(bundle.value("stringFiles", QILJson()));
    if (name.empty() || files.empty()) continue;
    // Every language that has one of the tables ("Base" too), in the bundle's order.
    std::vector<std::string> languages;
    const QILJson mapping = bundle.value("fileLanguagesMapping", QILJson::object());
    const auto addTo = [](std::vector<std::string>& list, const std::vector<std::string>& more) {
      for (const auto& language : more) {
        if (std::find(list.begin(), list.end(), language) == list.end()) list.push_back(language);
      }
    };
    for (const auto& file : files) addTo(languages, textsOf(mapping.value(file, QILJson())));
    if (only) languageFound = languageFound || std::find(languages.begin(), languages.end(), *only) != languages.end();
    QILJson request = {{"bundleName", name}, {"fileNames", dump(QILJson(files))}, {"languages", dump(QILJson(languages))}};
    auto content = callService(*endpoint, app, "qil.localization", "getContent", std::move(request));
    if (auto* code = std::get_if<int>(&content)) return *code;
    const QILJson& contents = std::get<CallOutcome>(content).body.value("contents", QILJson::array());
    for (const QILJson& record : contents) {
      if (!record.is_object()) continue;
      anyTable = true;
      const std::string file = text(record, "fileName");
      const QILJson byLanguage = record.value("languages", QILJson::object());
      if (inv.flag("json")) {
        printed.push_back({{"bundle", name}, {"file", file}, {"languages", byLanguage}});
        continue;
      }
      // The table's columns: the languages that have it and those of the bundle that lack it.
      std::vector<std::string> shown;
      if (only) {
        shown.push_back(*only);
      } else {
        addTo(shown, textsOf(mapping.value(file, QILJson())));
        addTo(shown, textsOf(bundle.value("languages", QILJson())));
      }
      std::cout << stringTableText(name, file, shown, byLanguage.is_object() ? byLanguage : QILJson::object());
    }
  }
  if (!anyTable && !inv.flag("json")) {
    std::cout << "the app has no string tables\n";
    return kExitOk;
  }
  if (only && !languageFound) return fail("the app has no strings in \"" + printable(*only) + "\"");
  if (inv.flag("json")) std::cout << dump(printed, 2) << "\n";
  return kExitOk;
}

}  // namespace host
