// The client commands: they find the serve process through its HTTP API and print what it says.
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/QILJsonUtil.h"
#include "host/cli/ClientSupport.h"
#include "host/common/ApiCodec.h"
#include "host/common/ClientFormat.h"
#include "host/common/Commands.h"

namespace host {
namespace {

std::optional<QILBytes> readInput(const std::string& path, std::string& error) {
  QILBytes bytes;
  if (path == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return bytes;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  return bytes;
}

bool writeOutput(const std::string& path, const QILBytes& bytes, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// Printable text (UTF-8 without control characters other than tab and line ends)?
bool looksLikeText(const QILBytes& bytes) {
  for (std::uint8_t b : bytes) {
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
    if (b == 0x7f) return false;
  }
  QILJson probe = std::string(bytes.begin(), bytes.end());
  try {
    (void)probe.dump();
  } catch (...) {
    return false;
  }
  return true;
}

void printRecord(const QILJson& record, bool json) {
  if (json) {
    std::cout << dump(record) << "\n";
    return;
  }
  std::string time = text(record, "time");
  if (time.size() >= 23) time = time.substr(11, 12);
  std::cout << "#" << text(record, "seq") << "  " << time << "  " << text(record, "service") << "/"
            << text(record, "action") << "  " << dump(record.value("userinfo", QILJson()));
  const QILJson payload = record.value("payload", QILJson());
  if (payload.is_object()) {
    std::cout << "  [payload " << text(payload, "size") << " bytes";
    if (payload.contains("file")) std::cout << ": " << text(payload, "file");
    std::cout << "]";
  }
  std::cout << "\n";
}

}  // namespace

int runApps(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (!inv.arguments.empty()) return usage("apps takes no arguments");
  auto reply = getJson(*endpoint, "/api/v1/apps");
  if (!reply) return kExitFailure;
  const QILJson& apps = (*reply)["apps"];
  if (inv.flag("json")) {
    std::cout << dump(apps, 2) << "\n";
    return kExitOk;
  }
  if (!apps.is_array() || apps.empty()) {
    std::cout << "no app has connected yet\n";
    return kExitOk;
  }
  std::printf("%-4s %-20s %-28s %-12s %-16s %-22s %-14s %s\n", "ID", "APP", "BUNDLE ID", "VERSION", "DEVICE", "PEER",
              "LINK", "STATE");
  for (const QILJson& app : apps) {
    const std::string name = text(app, "name");
    const std::string state = app.value("connected", false) ? "connected" : "gone";
    const std::string version = printable(appVersionText(app));
    const std::string link = printable(text(app, "link"));
    std::printf("%-4s %-20s %-28s %-12s %-16s %-22s %-14s %s\n", text(app, "id").c_str(), name.c_str(),
                text(app, "bundleId").empty() ? "?" : text(app, "bundleId").c_str(), version.empty() ? "?" : version.c_str(),
                text(app, "deviceName").empty() ? "?" : text(app, "deviceName").c_str(), text(app, "peer").c_str(),
                link.empty() ? "?" : link.c_str(), state.c_str());
  }
  return kExitOk;
}

int runPage(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (!inv.arguments.empty()) return usage("page takes no arguments");
  auto reply = postJson(*endpoint, "/api/v1/login", QILJson::object());
  if (!reply) return kExitFailure;
  std::cout << text(*reply, "url") << "\n";
  return kExitOk;
}

int runCall(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() < 3 || inv.arguments.size() > 4) {
    return usage("call needs APP SERVICE ACTION and optionally a JSON userinfo");
  }
  CallRequest request;
  const std::string& app = inv.arguments[0];
  request.service = inv.arguments[1];
  request.action = inv.arguments[2];
  if (request.service.empty() || request.action.empty()) return usage("SERVICE and ACTION must not be empty");
  if (inv.arguments.size() == 4) {
    QILJsonParseResult parsed = qil_parseJson(inv.arguments[3]);
    if (parsed.tooDeep) return fail("the userinfo is refused: " + parsed.error);
    if (!parsed.ok()) return fail("the userinfo is not valid JSON: " + inv.arguments[3]);
    QILJson userinfo = std::move(parsed.value);
    if (!userinfo.is_object()) return fail("the userinfo must be a JSON object, like {\"key\": 1}");
    request.userinfo = std::move(userinfo);
  }
  if (auto seconds = inv.value("timeout")) {
    auto s = parseSeconds(*seconds);
    if (!s) return usage("--timeout must be a number of seconds, more than 0 and at most 3600");
    request.timeout = *s;
  }
  if (auto path = inv.value("payload")) {
    std::string error;
    auto bytes = readInput(*path, error);
    if (!bytes) return fail(error);
    request.payload = qilMakePayload(std::move(*bytes));
  }
  const std::optional<std::string> out = inv.value("out");
  if (out && out->empty()) return usage("--out needs a file name");

  auto outcome = callApp(*endpoint, app, request);
  if (!outcome) return kExitFailure;
  const QILPayload& payload = outcome->payload;
  if (out) {
    std::string error;
    if (!writeOutput(*out, payload ? *payload : QILBytes(), error)) return fail(error);
  }
  const QILJson& body = outcome->body;
  if (inv.flag("json")) {
    QILJson printed = {{"body", body}, {"payloadSize", payload ? payload->size() : 0}};
    if (out) {
      printed["payloadFile"] = *out;
    } else {
      printed["payload"] = payloadToJson(payload);
    }
    std::cout << dump(printed, 2) << "\n";
  } else {
    std::cout << dump(body, 2) << "\n";
    if (payload) {
      std::cout << "payload: " << payload->size() << " bytes";
      if (out) {
        std::cout << ", saved to " << *out << "\n";
      } else if (payload->size() <= 4096 && looksLikeText(*payload)) {
        std::cout << ": " << std::string(payload->begin(), payload->end()) << "\n";
      } else {
        std::cout << " (save them with --out FILE)\n";
      }
    }
  }
  if (outcome->hasErrorCode()) return appError(body);
  return kExitOk;
}

namespace {

// The events path of an app: of this run, or with --run of an earlier one (APP a number then).
std::optional<std::string> eventsPath(const Invocation& inv, const std::string& app, int& status) {
  if (auto run = inv.value("run")) {
    if (!parseCount(*run) || !parseCount(app)) {
      status = usage("with --run, APP is the app's number in that run");
      return std::nullopt;
    }
    return "/api/v1/runs/" + *run + "/apps/" + app + "/events";
  }
  return "/api/v1/apps/" + pathSegment(app) + "/events";
}

std::string grepParameter(const Invocation& inv) {
  auto text = inv.value("grep");
  return text ? "&q=" + pathSegment(*text) : std::string();
}

}  // namespace

int runEvents(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("events needs APP");
  const std::string& app = inv.arguments[0];
  std::uint64_t since = 0;
  if (auto text = inv.value("since")) {
    auto n = parseCount(*text);
    if (!n) return usage("--since must be a record number");
    since = *n;
  }
  std::string limit;
  if (auto text = inv.value("limit")) {
    auto n = parseCount(*text);
    if (!n || *n == 0) return usage("--limit must be a positive number");
    limit = "&limit=" + std::to_string(*n);
  }
  if (auto text = inv.value("grep"); text && text->empty()) return usage("--grep needs some text");
  const bool json = inv.flag("json");
  auto path = eventsPath(inv, app, status);
  if (!path) return status;

  if (!inv.flag("follow")) {
    auto reply = getJson(*endpoint, *path + "?since=" + std::to_string(since) + limit + grepParameter(inv),
                         std::chrono::seconds(30));
    if (!reply) return kExitFailure;
    const QILJson& events = (*reply)["events"];
    if (!json && events.empty()) std::cout << (inv.value("grep") ? "no push matches\n" : "no pushes yet\n");
    for (const QILJson& record : events) printRecord(record, json);
    return kExitOk;
  }
  if (inv.value("grep") || inv.value("run")) return usage("--follow goes with neither --grep nor --run");

  EventFollower follower(*endpoint, app, since);
  const auto end = follower.run([&](const QILJson& record) {
    printRecord(record, json);
    std::cout.flush();
  });
  if (end == EventFollower::End::disconnected) {
    std::cerr << "tallow-host: app " << app << " disconnected\n";
    return kExitOk;
  }
  return kExitFailure;
}

namespace {

// "512 bytes", "12.3 KiB", "4.0 MiB", "1.25 GiB".
std::string byteText(std::uint64_t bytes) {
  char text[32];
  const double value = static_cast<double>(bytes);
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < (1ull << 20)) {
    std::snprintf(text, sizeof text, "%.1f KiB", value / 1024);
  } else if (bytes < (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.1f MiB", value / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.2f GiB", value / (1 << 30));
  }
  return text;
}

}  // namespace

int runRuns(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (!inv.arguments.empty()) return usage("runs takes no arguments");
  auto reply = getJson(*endpoint, "/api/v1/runs");
  if (!reply) return kExitFailure;
  const QILJson& runs = (*reply)["runs"];
  if (inv.flag("json")) {
    std::cout << dump(runs, 2) << "\n";
    return kExitOk;
  }
  for (const QILJson& run : runs) {
    std::cout << "run " << text(run, "run") << "  " << text(run, "name") << "  " << text(run, "startedAt")
              << (run.value("current", false) ? "  (this run)" : run.value("imported", false) ? "  (imported)" : "");
    // What the run takes on disk (hosts before this one did not say).
    if (const QILJson& bytes = run.value("bytes", QILJson()); bytes.is_number_unsigned()) {
      std::cout << "  " << byteText(bytes.get<std::uint64_t>()) << " on disk";
    }
    std::cout << "\n";
    if (!run.contains("apps") || !run["apps"].is_array()) continue;
    for (const QILJson& app : run["apps"]) {
      const QILJson info = app.value("info", QILJson::object());
      std::string name = info.is_object() ? text(info, "name") : std::string();
      std::cout << "  app " << text(app, "id") << "  " << (name.empty() ? "?" : name) << "  " << text(app, "records")
                << " records\n";
    }
  }
  return kExitOk;
}

int runExport(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("export needs APP");
  if (auto text = inv.value("grep"); text && text->empty()) return usage("--grep needs some text");
  const std::optional<std::string> out = inv.value("out");
  if (out && out->empty()) return usage("--out needs a file name");
  auto path = eventsPath(inv, inv.arguments[0], status);
  if (!path) return status;
  std::ofstream file;
  if (out && *out != "-") {
    file.open(*out, std::ios::binary | std::ios::trunc);
    if (!file) return fail("cannot write " + *out + ": " + std::strerror(errno));
  }
  std::ostream& sink = file.is_open() ? static_cast<std::ostream&>(file) : std::cout;
  // Page by page: the host reads no more than one page at a time, and neither does this.
  std::uint64_t since = 0;
  for (;;) {
    auto reply = getJson(*endpoint, *path + "?since=" + std::to_string(since) + "&limit=1000" + grepParameter(inv),
                         std::chrono::seconds(60));
    if (!reply) return kExitFailure;
    const QILJson& events = (*reply)["events"];
    if (!events.is_array() || events.empty()) break;
    for (const QILJson& record : events) {
      sink << dump(record) << "\n";
      const QILJson& seq = record.value("seq", QILJson());
      if (seq.is_number_unsigned()) since = std::max(since, seq.get<std::uint64_t>());
    }
    if (!sink) return fail("cannot write " + (out ? *out : std::string("the output")));
  }
  sink.flush();
  if (!sink) return fail("cannot write " + (out ? *out : std::string("the output")));
  return kExitOk;
}

}  // namespace host
