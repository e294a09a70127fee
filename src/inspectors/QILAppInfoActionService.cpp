#include "inspectors/QILAppInfoActionService.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/QILValueFilters.h"
#include "platform/foundation/Bundle.h"

const QILServiceClass& QILAppInfoActionService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILAppInfoActionService>("qil.appinfo")
          .action("appinfo", "onRequestAppInfo:", &QILAppInfoActionService::onRequestAppInfo)
          .action("closeapp", "onRequestCloseApp:", &QILAppInfoActionService::onRequestCloseApp)
          .action("entitlement", "onRequestEntitlement:", &QILAppInfoActionService::onRequestEntitlement)
          .build());
  return clazz;
}

namespace {

std::mutex& closeActionMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

QILAppInfoActionService::CloseAppAction& closeAction() {
  static auto& action = *new QILAppInfoActionService::CloseAppAction;
  return action;
}

// A text value of the main bundle's information dictionary; "" when missing or no text.
std::string infoText(const platform::Bundle& bundle, const char* key) {
  const auto value = bundle.objectForInfoDictionaryKey(key);
  if (!value || !value->isString()) return "";
  return *value->asString();
}

std::optional<QILBytes> readWholeFile(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  QILBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

void QILAppInfoActionService::setCloseAppAction(CloseAppAction action) {
  std::lock_guard lock(closeActionMutex());
  closeAction() = std::move(action);
}

std::string QILAppInfoActionService::deviceName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

QILJson QILAppInfoActionService::appIdentity() {
  const platform::Bundle bundle = platform::Bundle::mainBundle();
  std::string appName = infoText(bundle, "CFBundleDisplayName");
  if (appName.empty()) appName = infoText(bundle, "CFBundleName");
  QILJson reply = QILJson::object();
  reply["deviceName"] = qilvf_safestringfy(deviceName());
  reply["bundleId"] = qilvf_safestringfy(infoText(bundle, "CFBundleIdentifier"));
  reply["appName"] = qilvf_safestringfy(appName);
  // Added to the three keys the protocol began with: the version people see and the build
  // number. A host that does not know them ignores them; an app without them sends "".
  reply["appVersion"] = qilvf_safestringfy(infoText(bundle, "CFBundleShortVersionString"));
  reply["buildVersion"] = qilvf_safestringfy(infoText(bundle, "CFBundleVersion"));
  return reply;
}

void QILAppInfoActionService::onRequestAppInfo(const std::shared_ptr<QILRequest>& request) {
  request->finishWithBody(appIdentity());
}

void QILAppInfoActionService::onRequestCloseApp(const std::shared_ptr<QILRequest>& request) {
  CloseAppAction action;
  {
    // Copied out so that the lock is not held while the organizer's code runs.
    std::lock_guard lock(closeActionMutex());
    action = closeAction();
  }
  if (!action) {
    request->finish();
    return;
  }
  action([request] { request->finish(); });
}

void QILAppInfoActionService::onRequestEntitlement(const std::shared_ptr<QILRequest>& request) {
  const auto path = platform::Bundle::mainBundle().pathForResource("embedded", "mobileprovision");
  std::optional<QILBytes> bytes;
  if (path) bytes = readWholeFile(*path);
  request->finishWithBody(QILJson::object(), bytes ? qilMakePayload(std::move(*bytes)) : nullptr);
}
