// `tallow-host console APP`: switches on the app's console capture and shows, live, what the
// app writes to its standard output and standard error (exactly as written) and the entries it
// logs (one line each), until Ctrl-C switches the capture off again.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "host/cli/ClientSupport.h"
#include "host/common/ClientFormat.h"
#include "host/common/Commands.h"

namespace host {
namespace {

constexpr double kControlTimeout = 10.0;

bool colourWanted() {
  if (!isatty(STDOUT_FILENO) || std::getenv("NO_COLOR")) return false;
  const char* term = std::getenv("TERM");
  return !term || std::strcmp(term, "dumb") != 0;
}

int consoleCall(const Endpoint& endpoint, const std::string& app, const char* action) {
  CallRequest request;
  request.service = "qil.console";
  request.action = action;
  request.timeout = kControlTimeout;
  auto outcome = callApp(endpoint, app, request);
  if (!outcome) return kExitFailure;
  if (outcome->hasErrorCode()) return appError(outcome->body);
  return kExitOk;
}

// Writes the console text as it came and log entries as lines, each on a line of its own.
class ConsolePrinter {
 public:
  ConsolePrinter(std::string dataDir, bool colour) : dataDir_(std::move(dataDir)), colour_(colour) {}

  void record(const QILJson& record) {
    if (text(record, "service") != "qil.logger") return;
    const std::string action = text(record, "action");
    const QILJson userinfo = record.value("userinfo", QILJson());
    if (action == "console") {
      const QILJson list = userinfo.is_object() ? userinfo.value("list", QILJson()) : QILJson();
      if (!list.is_array()) return;
      for (const QILJson& chunk : list) {
        if (!chunk.is_string()) continue;
        const std::string& raw = chunk.get_ref<const std::string&>();
        if (raw.empty()) continue;
        std::fwrite(raw.data(), 1, raw.size(), stdout);
        atLineStart_ = raw.back() == '\n';
      }
    } else if (action == "log") {
      const QILJson payload = record.value("payload", QILJson());
      std::optional<std::uint64_t> size;
      std::string saved;
      if (payload.is_object()) {
        const QILJson bytes = payload.value("size", QILJson());
        size = bytes.is_number_unsigned() ? bytes.get<std::uint64_t>() : 0;
        const std::string relative = text(payload, "savedAs");
        if (!relative.empty()) saved = dataDir_.empty() ? relative : dataDir_ + "/" + relative;
      }
      // A log line starts on a line of its own, also after console text without a line end.
      if (!atLineStart_) std::fputc('\n', stdout);
      const std::string line = logEntryText(userinfo, size, saved, colour_) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      atLineStart_ = true;
    }
    std::fflush(stdout);
  }

 private:
  const std::string dataDir_;
  const bool colour_;
  bool atLineStart_ = true;
};

// The console text and log entries kept so far that contain the text, page by page.
int showMatches(const Endpoint& endpoint, const std::string& app, const QILJson& info, const std::string& grep,
                bool json) {
  if (grep.empty()) return usage("--grep needs some text");
  ConsolePrinter printer(text(info, "dataDir"), !json && colourWanted());
  std::uint64_t since = 0;
  for (;;) {
    auto reply = getJson(endpoint,
                         "/api/v1/apps/" + pathSegment(app) + "/events?since=" + std::to_string(since) +
                             "&limit=1000&q=" + pathSegment(grep),
                         std::chrono::seconds(60));
    if (!reply) return kExitFailure;
    const QILJson& events = (*reply)["events"];
    if (!events.is_array() || events.empty()) return kExitOk;
    for (const QILJson& record : events) {
      if (json) {
        if (text(record, "service") == "qil.logger") std::cout << dump(record) << "\n";
      } else {
        printer.record(record);
      }
      const QILJson& seq = record.value("seq", QILJson());
      if (seq.is_number_unsigned()) since = std::max(since, seq.get<std::uint64_t>());
    }
    std::cout.flush();
  }
}

}  // namespace

int runConsole(const Invocation& inv) {
  // Before any thread starts, so that only the wait below sees Ctrl-C.
  blockStopSignals();
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("console needs APP");
  const bool start = !inv.flag("no-start");
  const bool json = inv.flag("json");

  // From here on the app is named by its number.
  auto info = appInfo(*endpoint, inv.arguments[0]);
  if (!info) return kExitFailure;
  const std::string app = text(*info, "id");
  if (auto grep = inv.value("grep")) return showMatches(*endpoint, app, *info, *grep, json);
  auto since = lastSeqOf(*endpoint, app);
  if (!since) return kExitFailure;
  if (start) {
    if (int s = consoleCall(*endpoint, app, "start"); s != kExitOk) return s;
  }
  std::cerr << "showing the console of app " << app << (start ? "" : " (capture left as it is)")
            << "; stop with Ctrl-C\n";

  ConsolePrinter printer(text(*info, "dataDir"), !json && colourWanted());
  EventFollower follower(*endpoint, app, *since);
  EventFollower::End end = EventFollower::End::stopped;
  const bool signalled = followUntilStopSignal(
      follower,
      [&](const QILJson& record) {
        if (!json) return printer.record(record);
        if (text(record, "service") == "qil.logger") std::cout << dump(record) << std::endl;
      },
      end);
  if (!signalled) {
    if (end != EventFollower::End::disconnected) return kExitFailure;
    std::cerr << "tallow-host: app " << app << " disconnected\n";
    return kExitOk;
  }
  return start ? consoleCall(*endpoint, app, "stop") : kExitOk;
}

}  // namespace host
