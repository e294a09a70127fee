// `tallow-host web APP`: what the pages of the app's web views write to their consoles, and
// their uncaught errors, live, one line each with its level and page, and each web view the app
// makes or finishes loading; until Ctrl-C.
// `tallow-host web APP eval 'JS'`: runs the script in the web view the app is showing (the one
// its web console service finds) and prints the result.
#include <iostream>

#include "host/cli/ClientSupport.h"
#include "host/cli/WebFormat.h"
#include "host/common/Commands.h"

namespace host {
namespace {

constexpr const char* kPushService = "qil.webservice";

int evaluate(const Endpoint& endpoint, const std::string& app, const std::string& script, bool json) {
  auto outcome = callService(endpoint, app, "qil.webconsole", "jscall", QILJson{{"js", script}});
  if (auto* code = std::get_if<int>(&outcome)) return *code;
  const QILJson& body = std::get<CallOutcome>(outcome).body;
  if (json) {
    std::cout << dump(body, 2) << "\n";
    return text(body, "success") == "1" ? kExitOk : kExitFailure;
  }
  if (text(body, "success") != "1") {
    const std::string reason = text(body, "msg");
    return fail(reason.empty() ? "the script did not run" : reason);
  }
  std::cout << text(body, "response") << "\n";
  return kExitOk;
}

int follow(const Endpoint& endpoint, const std::string& app, bool json) {
  auto since = lastSeqOf(endpoint, app);
  if (!since) return kExitFailure;
  std::cerr << "showing the web pages' consoles of app " << app << "; stop with Ctrl-C\n";
  EventFollower follower(endpoint, app, *since);
  EventFollower::End end = EventFollower::End::stopped;
  const bool signalled = followUntilStopSignal(
      follower,
      [&](const QILJson& record) {
        if (text(record, "service") != kPushService) return;
        const std::string action = text(record, "action");
        const QILJson userinfo = record.value("userinfo", QILJson::object());
        if (json) {
          std::cout << dump(record) << std::endl;
        } else if (action == "log") {
          std::cout << webMessageLine(userinfo.is_object() ? userinfo.value("message", QILJson()) : QILJson())
                    << std::endl;
        } else if (action == "webviewUpdate") {
          std::cout << webViewLine(userinfo) << std::endl;
        }
      },
      end);
  if (signalled) return kExitOk;
  if (end != EventFollower::End::disconnected) return kExitFailure;
  std::cerr << "tallow-host: app " << app << " disconnected\n";
  return kExitOk;
}

}  // namespace

int runWeb(const Invocation& inv) {
  const bool following = inv.arguments.size() == 1;
  // Before any thread starts, so that only the wait sees Ctrl-C.
  if (following) blockStopSignals();
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.empty()) return usage("web needs APP");
  if (!following && (inv.arguments.size() != 3 || inv.arguments[1] != "eval")) {
    return usage("web takes APP, or APP eval 'JS'");
  }
  if (!following) return evaluate(*endpoint, inv.arguments[0], inv.arguments[2], inv.flag("json"));
  auto info = appInfo(*endpoint, inv.arguments[0]);
  if (!info) return kExitFailure;
  return follow(*endpoint, text(*info, "id"), inv.flag("json"));
}

}  // namespace host
