// The client commands: they find the serve process through its HTTP API and print what it says.
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "host/ApiCodec.h"
#include "host/Commands.h"
#include "host/HttpApi.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

int fail(const std::string& message) {
  std::cerr << "tallow-host: " << message << "\n";
  return kExitFailure;
}

int usage(const std::string& message) {
  std::cerr << "tallow-host: " << message << "\n(see tallow-host --help)\n";
  return kExitUsage;
}

std::string dump(const QILJson& json, int indent = -1) {
  return json.dump(indent, ' ', false, QILJson::error_handler_t::replace);
}

// Where the serve process is, from --host and --api.
struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = kDefaultApiPort;
  std::string describe() const { return host + ":" + std::to_string(port); }
};

std::optional<Endpoint> endpointOf(const Invocation& inv, int& status) {
  Endpoint endpoint;
  if (auto host = inv.value("host")) endpoint.host = *host;
  if (auto port = inv.value("api")) {
    auto p = parsePort(*port);
    if (!p || *p == 0) {
      status = usage("--api must be a port number");
      return std::nullopt;
    }
    endpoint.port = *p;
  }
  return endpoint;
}

std::string pathSegment(const std::string& text) {
  // Percent-encodes everything but unreserved characters.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A reply of the API: its status and JSON, or a failure already reported.
struct Reply {
  int status = 0;
  QILJson json;
};

std::optional<Reply> readReply(const httplib::Result& result, const Endpoint& endpoint) {
  if (!result) {
    std::cerr << "tallow-host: cannot reach tallow-host at " << endpoint.describe() << " ("
              << httplib::to_string(result.error()) << "); is `tallow-host serve` running?\n";
    return std::nullopt;
  }
  Reply reply{result->status, QILJson::parse(result->body, nullptr, false)};
  if (reply.json.is_discarded() || !reply.json.is_object()) {
    std::cerr << "tallow-host: " << endpoint.describe() << " gave an answer that is not from tallow-host (HTTP "
              << result->status << ")\n";
    return std::nullopt;
  }
  if (reply.status >= 400) {
    const QILJson& error = reply.json["error"];
    std::cerr << "tallow-host: " << (error.is_string() ? error.get<std::string>() : "HTTP " + std::to_string(reply.status))
              << "\n";
    return std::nullopt;
  }
  return reply;
}

httplib::Client makeClient(const Endpoint& endpoint, std::chrono::seconds readTimeout) {
  httplib::Client client(endpoint.host, endpoint.port);
  client.set_connection_timeout(std::chrono::seconds(3));
  client.set_read_timeout(readTimeout);
  client.set_write_timeout(std::chrono::seconds(30));
  return client;
}

std::string text(const QILJson& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dump(*it);
}

// A progress bar on standard error, shown only on a terminal and only once a call has taken
// more than a moment.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)), enabled_(isatty(STDERR_FILENO)) {}
  ~ProgressBar() { clear(); }

  void update(float progress) {
    if (!enabled_ || Clock::now() - start_ < std::chrono::milliseconds(500)) return;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(progress * kWidth + 0.5f);
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::fprintf(stderr, "\r[%s%s] %3d%%  %.1f s  %s", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, ' ').c_str(), static_cast<int>(progress * 100 + 0.5f), seconds,
                 label_.c_str());
    std::fflush(stderr);
    shown_ = true;
  }
  void clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  const std::string label_;
  const bool enabled_;
  const Clock::time_point start_ = Clock::now();
  bool shown_ = false;
};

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
  const QILJson& payload = record["payload"];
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
  auto client = makeClient(*endpoint, std::chrono::seconds(10));
  auto reply = readReply(client.Get("/api/v1/apps"), *endpoint);
  if (!reply) return kExitFailure;
  const QILJson& apps = reply->json["apps"];
  if (inv.flag("json")) {
    std::cout << dump(apps, 2) << "\n";
    return kExitOk;
  }
  if (!apps.is_array() || apps.empty()) {
    std::cout << "no app has connected yet\n";
    return kExitOk;
  }
  std::printf("%-4s %-20s %-28s %-16s %-22s %s\n", "ID", "APP", "BUNDLE ID", "DEVICE", "PEER", "STATE");
  for (const QILJson& app : apps) {
    const std::string name = text(app, "name");
    const std::string state = app.value("connected", false) ? "connected" : "gone";
    std::printf("%-4s %-20s %-28s %-16s %-22s %s\n", text(app, "id").c_str(), name.c_str(),
                text(app, "bundleId").empty() ? "?" : text(app, "bundleId").c_str(),
                text(app, "deviceName").empty() ? "?" : text(app, "deviceName").c_str(), text(app, "peer").c_str(),
                state.c_str());
  }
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
    QILJson userinfo = QILJson::parse(inv.arguments[3], nullptr, false);
    if (userinfo.is_discarded()) return fail("the userinfo is not valid JSON: " + inv.arguments[3]);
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

  const auto readTimeout = std::chrono::seconds(static_cast<long>(request.timeout) + 30);
  auto client = makeClient(*endpoint, readTimeout);
  const std::string base = "/api/v1/apps/" + pathSegment(app);
  auto started = readReply(client.Post(base + "/calls", dump(encodeCallRequest(request)), "application/json"), *endpoint);
  if (!started) return kExitFailure;
  const std::string callId = text(started->json, "call");
  if (callId.empty()) return fail("tallow-host did not start the call");

  // The host ends every call by its time-out; the extra margin only guards against a host
  // that stopped answering altogether.
  const auto giveUp = Clock::now() + std::chrono::milliseconds(static_cast<long>(request.timeout * 1000)) +
                      std::chrono::seconds(30);
  ProgressBar bar(request.service + "/" + request.action);
  Reply result;
  for (;;) {
    auto reply = readReply(client.Get("/api/v1/calls/" + pathSegment(callId)), *endpoint);
    if (!reply) {
      bar.clear();
      return kExitFailure;
    }
    if (text(reply->json, "state") != "running") {
      result = std::move(*reply);
      break;
    }
    if (Clock::now() > giveUp) {
      bar.clear();
      return fail("tallow-host did not finish the call in time");
    }
    bar.update(reply->json.value("progress", 0.0f));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bar.clear();

  QILJson& answer = result.json;
  QILPayload payload;
  if (auto decoded = payloadFromJson(answer.value("payload", QILJson()))) {
    payload = *decoded;
  } else {
    return fail("tallow-host sent a payload that is not base64");
  }
  if (out) {
    std::string error;
    if (!writeOutput(*out, payload ? *payload : QILBytes(), error)) return fail(error);
  }
  const QILJson body = answer.value("body", QILJson::object());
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
  if (body.is_object() && body.contains("errorCode")) {
    std::cerr << "tallow-host: the app answered with errorCode " << dump(body["errorCode"]) << "\n";
    return kExitAppError;
  }
  return kExitOk;
}

int runEvents(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("events needs APP");
  const std::string app = pathSegment(inv.arguments[0]);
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
  const bool json = inv.flag("json");

  if (!inv.flag("follow")) {
    auto client = makeClient(*endpoint, std::chrono::seconds(30));
    auto reply = readReply(client.Get("/api/v1/apps/" + app + "/events?since=" + std::to_string(since) + limit),
                           *endpoint);
    if (!reply) return kExitFailure;
    const QILJson& events = reply->json["events"];
    if (!json && events.empty()) std::cout << "no pushes yet\n";
    for (const QILJson& record : events) printRecord(record, json);
    return kExitOk;
  }

  // Following: read the event stream and print each push as it comes. The stream sends a
  // comment at least every 15 s, so a read that waits much longer means the host is gone.
  auto client = makeClient(*endpoint, std::chrono::seconds(45));
  std::string buffer;
  std::string event, data;
  bool ended = false;
  httplib::Headers headers = {{"Accept", "text/event-stream"}};
  auto result = client.Get(
      "/api/v1/apps/" + app + "/events/stream?since=" + std::to_string(since), headers,
      [&](const httplib::Response& response) {
        if (response.status < 400) return true;
        return false;
      },
      [&](const char* bytes, std::size_t length) {
        buffer.append(bytes, length);
        std::size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
          std::string line = buffer.substr(0, end);
          buffer.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) {
            if (event == "push") {
              QILJson record = QILJson::parse(data, nullptr, false);
              if (!record.is_discarded()) printRecord(record, json);
              std::cout.flush();
            } else if (event == "disconnected") {
              ended = true;
            }
            event.clear();
            data.clear();
          } else if (line.rfind("event: ", 0) == 0) {
            event = line.substr(7);
          } else if (line.rfind("data: ", 0) == 0) {
            data += line.substr(6);
          }
        }
        return true;
      });
  if (ended) {
    std::cerr << "tallow-host: app " << inv.arguments[0] << " disconnected\n";
    return kExitOk;
  }
  if (!result) {
    if (result.error() == httplib::Error::Canceled) {
      // The host refused the stream; ask again without streaming for its message.
      auto plain = makeClient(*endpoint, std::chrono::seconds(10));
      readReply(plain.Get("/api/v1/apps/" + app + "/events/stream?since=" + std::to_string(since)), *endpoint);
      return kExitFailure;
    }
    return fail("lost the event stream of tallow-host at " + endpoint->describe() + " (" +
                httplib::to_string(result.error()) + ")");
  }
  if (result->status >= 400) return fail("tallow-host refused the event stream (HTTP " + std::to_string(result->status) + ")");
  return fail("tallow-host ended the event stream (it is stopping)");
}

}  // namespace host
