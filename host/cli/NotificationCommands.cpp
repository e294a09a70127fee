// `tallow-host notifications APP`: the app's notification settings with its device token, and
// its pending local notification requests with their triggers and next fire times.
// `tallow-host notifications APP --follow`: the notifications the app receives, live, one line
// each with where it came from, until Ctrl-C.
#include <iostream>

#include "host/cli/ClientSupport.h"
#include "host/cli/NotificationFormat.h"
#include "host/common/Commands.h"

namespace host {
namespace {

constexpr const char* kService = "qil.notification";

bool isNotificationPush(const QILJson& record) {
  return text(record, "service") == kService && text(record, "action") == "notificationReceived";
}

int showNotifications(const Endpoint& endpoint, const std::string& app, bool json) {
  auto info = callService(endpoint, app, kService, "info");
  if (auto* code = std::get_if<int>(&info)) return *code;
  auto pending = callService(endpoint, app, kService, "localNotificatioins");
  if (auto* code = std::get_if<int>(&pending)) return *code;
  const QILJson& settings = std::get<CallOutcome>(info).body;
  const QILJson list = std::get<CallOutcome>(pending).body.value("list", QILJson::array());
  if (json) {
    std::cout << dump(QILJson{{"settings", settings}, {"pending", list}}, 2) << "\n";
    return kExitOk;
  }
  std::cout << settingsText(settings);
  const std::size_t count = list.is_array() ? list.size() : 0;
  std::cout << "\nPending requests: " << count << "\n";
  if (list.is_array()) {
    for (const QILJson& item : list) std::cout << "  " << pendingLine(item) << "\n";
  }
  return kExitOk;
}

int followNotifications(const Endpoint& endpoint, const std::string& app, bool json) {
  auto since = lastSeqOf(endpoint, app);
  if (!since) return kExitFailure;
  std::cerr << "showing the notifications app " << app << " receives; stop with Ctrl-C\n";
  EventFollower follower(endpoint, app, *since);
  EventFollower::End end = EventFollower::End::stopped;
  const bool signalled = followUntilStopSignal(
      follower,
      [&](const QILJson& record) {
        if (!isNotificationPush(record)) return;
        const QILJson userinfo = record.value("userinfo", QILJson());
        const QILJson list = userinfo.is_object() ? userinfo.value("list", QILJson()) : QILJson();
        if (!list.is_array()) return;
        for (const QILJson& item : list) std::cout << (json ? dump(item) : receivedLine(item)) << "\n";
        std::cout.flush();
      },
      end);
  if (signalled) return kExitOk;
  if (end != EventFollower::End::disconnected) return kExitFailure;
  std::cerr << "tallow-host: app " << app << " disconnected\n";
  return kExitOk;
}

}  // namespace

int runNotifications(const Invocation& inv) {
  // Before any thread starts, so that only the wait sees Ctrl-C.
  const bool follow = inv.flag("follow");
  if (follow) blockStopSignals();
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("notifications needs APP");
  if (!follow) return showNotifications(*endpoint, inv.arguments[0], inv.flag("json"));
  auto info = appInfo(*endpoint, inv.arguments[0]);
  if (!info) return kExitFailure;
  return followNotifications(*endpoint, text(*info, "id"), inv.flag("json"));
}

}  // namespace host
