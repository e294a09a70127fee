// The client commands: they find the serve process through its HTTP API and print what it says.
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "host/ApiCodec.h"
#include "host/Commands.h"
#include "host/HttpApi.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// A progress bar on standard error, shown only on a terminal and only once a call has taken
// more than a moment. It redraws itself from a thread of its own, so that it moves also while
// a long step (sending a large payload, decoding the answer) keeps the caller busy.
class ProgressBar {
 public:
  explicit ProgressBar(std::string label) : label_(std::move(label)) {
    if (isatty(STDERR_FILENO)) thread_ = std::thread([this] { run(); });
  }
  ~ProgressBar() { finish(); }

  // What is happening now, and how far it is (negative: unknown).
  void phase(const std::string& text, float progress = -1) {
    std::lock_guard lock(mutex_);
    phase_ = text;
    progress_ = progress;
  }
  void progress(float progress) {
    std::lock_guard lock(mutex_);
    progress_ = progress;
  }
  // Stops drawing and clears the line.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    bool shown = false;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(150), [&] { return stopped_; })) {
      const auto elapsed = Clock::now() - start_;
      if (elapsed < std::chrono::milliseconds(500)) continue;
      constexpr int kWidth = 24;
      std::string bar(kWidth, ' ');
      std::string percent = "    ";
      if (progress_ >= 0) {
        const float p = std::min(1.0f, progress_);
        std::fill_n(bar.begin(), static_cast<int>(p * kWidth + 0.5f), '#');
        char text[8];
        std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(p * 100 + 0.5f));
        percent = text;
      } else {
        // Unknown progress: a block that moves to and fro.
        const long step = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 150;
        const long at = step % (2 * (kWidth - 3));
        std::fill_n(bar.begin() + (at < kWidth - 3 ? at : 2 * (kWidth - 3) - at), 3, '#');
      }
      std::fprintf(stderr, "\r\033[K[%s] %s %6.1f s  %s: %s", bar.c_str(), percent.c_str(),
                   std::chrono::duration<double>(elapsed).count(), label_.c_str(), phase_.c_str());
      std::fflush(stderr);
      shown = true;
    }
    if (shown) {
      std::fprintf(stderr, "\r\033[K");
      std::fflush(stderr);
    }
  }

  const std::string label_;
  const Clock::time_point start_ = Clock::now();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string phase_ = "starting";
  float progress_ = -1;
  bool stopped_ = false;
  std::thread thread_;
};

// The bar on screen, if any: messages clear it first so that they start on a line of their own.
ProgressBar* gActiveBar = nullptr;

void clearProgress() {
  if (gActiveBar) gActiveBar->finish();
}

int fail(const std::string& message) {
  clearProgress();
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

void clearProgressOnError(const httplib::Result& result) {
  if (!result || result->status >= 400) clearProgress();
}

// A reply of the API: its status and JSON, or a failure already reported.
struct Reply {
  int status = 0;
  QILJson json;
};

std::optional<Reply> readReply(const httplib::Result& result, const Endpoint& endpoint) {
  clearProgressOnError(result);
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

// Reads a whole file, or standard input when the path is "-". On failure the result is empty and
// `error` holds the message; an empty file is a success with zero bytes.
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
  // Reaching the end of the file is normal here, so only bad(), a real read error, counts as
  // failure.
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
  // Closing before the test matters: buffered bytes may be written only now, so a full disk can
  // show up as late as this.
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
  // Serializing is the UTF-8 check: by default dump() throws on an invalid sequence, and the catch
  // turns that into "not text". The loop above has already ruled out control characters.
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
  ProgressBar bar(request.service + "/" + request.action);
  gActiveBar = &bar;
  bar.phase("preparing the call");
  const std::string upload = dump(encodeCallRequest(request));
  bar.phase("sending the call to tallow-host", 0);
  // Sent in slices, so that the bar can follow a large payload.
  auto provider = [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    const std::size_t slice = std::min<std::size_t>(length, 1u << 20);
    bar.progress(upload.empty() ? 1.0f : static_cast<float>(offset) / static_cast<float>(upload.size()));
    return sink.write(upload.data() + offset, slice);
  };
  auto started = readReply(client.Post(base + "/calls", upload.size(), provider, "application/json"), *endpoint);
  if (!started) return kExitFailure;
  const std::string callId = text(started->json, "call");
  if (callId.empty()) return fail("tallow-host did not start the call");

  // The host ends every call by its time-out; the extra margin only guards against a host
  // that stopped answering altogether.
  const auto giveUp = Clock::now() + std::chrono::milliseconds(static_cast<long>(request.timeout * 1000)) +
                      std::chrono::seconds(30);
  bar.phase("the app is working on it", 0);
  Reply result;
  for (;;) {
    auto reply = readReply(client.Get("/api/v1/calls/" + pathSegment(callId),
                                      [&](std::uint64_t done, std::uint64_t total) {
                                        // Only a finished call has a body worth following.
                                        if (total > (1u << 20)) {
                                          bar.phase("receiving the answer", static_cast<float>(done) / total);
                                        }
                                        return true;
                                      }),
                           *endpoint);
    if (!reply) return kExitFailure;
    if (text(reply->json, "state") != "running") {
      result = std::move(*reply);
      break;
    }
    if (Clock::now() > giveUp) return fail("tallow-host did not finish the call in time");
    bar.progress(reply->json.value("progress", 0.0f));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bar.phase("decoding the answer");

  QILJson& answer = result.json;
  QILPayload payload;
  if (auto decoded = payloadFromJson(answer.value("payload", QILJson()))) {
    payload = *decoded;
  } else {
    return fail("tallow-host sent a payload that is not base64");
  }
  if (out) {
    bar.phase("saving the payload");
    std::string error;
    if (!writeOutput(*out, payload ? *payload : QILBytes(), error)) return fail(error);
  }
  bar.finish();
  gActiveBar = nullptr;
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
