#include "host/cli/ClientSupport.h"

#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/QILJsonUtil.h"
#include "host/common/ApiToken.h"
#include "host/common/Commands.h"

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

// A reply of the API: its status and JSON, or a failure already reported.
struct Reply {
  int status = 0;
  QILJson json;
};

std::optional<Reply> readReply(const httplib::Result& result, const Endpoint& endpoint) {
  if (!result || result->status >= 400) clearProgress();
  if (!result) {
    std::cerr << "tallow-host: cannot reach tallow-host at " << endpoint.describe() << " ("
              << httplib::to_string(result.error()) << "); is `tallow-host serve` running?\n";
    return std::nullopt;
  }
  Reply reply{result->status, qil_parseJson(result->body).value};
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

void configure(httplib::Client& client, const Endpoint& endpoint, std::chrono::seconds readTimeout) {
  client.set_bearer_token_auth(endpoint.token);
  client.set_connection_timeout(std::chrono::seconds(3));
  client.set_read_timeout(readTimeout);
  client.set_write_timeout(std::chrono::seconds(30));
}

}  // namespace

int fail(const std::string& message) {
  clearProgress();
  std::cerr << "tallow-host: " << message << "\n";
  return kExitFailure;
}

int usage(const std::string& message) {
  std::cerr << "tallow-host: " << message << "\n(see tallow-host --help)\n";
  return kExitUsage;
}

std::string dump(const QILJson& json, int indent) {
  return json.dump(indent, ' ', false, QILJson::error_handler_t::replace);
}

std::string text(const QILJson& json, const char* key) {
  if (!json.is_object()) return "";
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dump(*it);
}

std::string pathSegment(const std::string& text) {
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

std::optional<Endpoint> endpointOf(const Invocation& inv, int& status) {
  Endpoint endpoint;
  endpoint.port = kDefaultApiPort;
  if (auto host = inv.value("host")) endpoint.host = *host;
  if (auto port = inv.value("api")) {
    auto p = parsePort(*port);
    if (!p || *p == 0) {
      status = usage("--api must be a port number");
      return std::nullopt;
    }
    endpoint.port = *p;
  }
  auto token = readApiToken(inv.value("data-dir").value_or(defaultDataDirectory()));
  if (auto* problem = std::get_if<TokenProblem>(&token)) {
    status = fail(problem->message);
    return std::nullopt;
  }
  endpoint.token = std::get<std::string>(std::move(token));
  return endpoint;
}

std::optional<QILJson> getJson(const Endpoint& endpoint, const std::string& path, std::chrono::seconds timeout) {
  httplib::Client client(endpoint.host, endpoint.port);
  configure(client, endpoint, timeout);
  auto reply = readReply(client.Get(path), endpoint);
  if (!reply) return std::nullopt;
  return std::move(reply->json);
}

std::optional<QILJson> postJson(const Endpoint& endpoint, const std::string& path, const QILJson& body) {
  httplib::Client client(endpoint.host, endpoint.port);
  configure(client, endpoint, std::chrono::seconds(10));
  auto reply = readReply(client.Post(path, dump(body), "application/json"), endpoint);
  if (!reply) return std::nullopt;
  return std::move(reply->json);
}

namespace {

// Slices of a payload handed to or taken from the socket at a time.
constexpr std::size_t kSlice = 1u << 20;
// Longest call request that travels in a header beside a raw payload (the server reads header
// lines up to 8 KiB).
constexpr std::size_t kMaxCallHeader = 7u << 10;

// Reads a local file into the request body a slice at a time.
class FileUpload {
 public:
  explicit FileUpload(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) error_ = "cannot read " + path + ": " + std::strerror(errno);
  }
  ~FileUpload() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& error() const { return error_; }
  bool send(std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    buffer_.resize(std::min(length, kSlice));
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::pread(fd_, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n == 0 ? path_ + " became shorter while it was sent" : "cannot read " + path_ + ": " + std::strerror(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return sink.write(buffer_.data(), buffer_.size());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::string error_;
  std::vector<char> buffer_;
};

}  // namespace

std::optional<CallOutcome> callApp(const Endpoint& endpoint, const std::string& app, const CallRequest& request,
                                   const CallOptions& options) {
  const auto readTimeout = std::chrono::seconds(static_cast<long>(request.timeout) + 30);
  httplib::Client client(endpoint.host, endpoint.port);
  configure(client, endpoint, readTimeout);
  const std::string base = "/api/v1/apps/" + pathSegment(app);
  ProgressBar bar(request.service + "/" + request.action);
  gActiveBar = &bar;
  struct Unset {
    ~Unset() { gActiveBar = nullptr; }
  } unset;
  bar.phase("preparing the call");

  // A payload goes as raw bytes, the request's JSON beside it in a header; without one, or
  // with parameters too long for a header, the whole request goes as JSON.
  CallRequest bare = request;
  bare.payload = nullptr;
  const std::string header = QILJson(encodeCallRequest(bare)).dump(-1, ' ', true, QILJson::error_handler_t::replace);
  const bool hasPayload = options.uploadFile || (request.payload && !request.payload->empty());
  const bool raw = hasPayload && header.size() <= kMaxCallHeader;
  if (options.uploadFile && !raw) {
    fail("the parameters of the call are too long to go with a file (at most " + std::to_string(kMaxCallHeader) +
         " bytes as JSON)");
    return std::nullopt;
  }
  std::optional<FileUpload> file;
  if (options.uploadFile) {
    file.emplace(*options.uploadFile);
    if (!file->error().empty()) {
      fail(file->error());
      return std::nullopt;
    }
  }
  const std::string json = raw ? std::string() : dump(encodeCallRequest(request));
  const std::size_t total = raw ? (file ? options.uploadSize : request.payload->size()) : json.size();
  bar.phase("sending the call to tallow-host", 0);
  // Sent in slices, so that the bar can follow a large payload.
  auto provider = [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    bar.progress(total == 0 ? 1.0f : static_cast<float>(offset) / static_cast<float>(total));
    if (file) return file->send(offset, length, sink);
    const char* data = raw ? reinterpret_cast<const char*>(request.payload->data()) : json.data();
    return sink.write(data + offset, std::min(length, kSlice));
  };
  httplib::Headers headers;
  if (raw) headers.emplace(kCallHeader, header);
  const char* type = raw ? "application/octet-stream" : "application/json";
  auto posted = total == 0 ? client.Post(base + "/calls", headers, std::string(), type)
                           : client.Post(base + "/calls", headers, total, provider, type);
  if (file && !file->error().empty()) {
    fail(file->error());
    return std::nullopt;
  }
  auto started = readReply(posted, endpoint);
  if (!started) return std::nullopt;
  const std::string callId = text(started->json, "call");
  if (callId.empty()) {
    fail("tallow-host did not start the call");
    return std::nullopt;
  }

  // The host ends every call by its time-out; the extra margin only guards against a host
  // that stopped answering altogether.
  const auto giveUp = Clock::now() + std::chrono::milliseconds(static_cast<long>(request.timeout * 1000)) +
                      std::chrono::seconds(30);
  bar.phase("the app is working on it", 0);
  Reply result;
  for (;;) {
    // The host answers as soon as the call ends, or after a moment with its progress.
    auto reply = readReply(client.Get("/api/v1/calls/" + pathSegment(callId) + "?payload=separate&wait=200"), endpoint);
    if (!reply) return std::nullopt;
    if (text(reply->json, "state") != "running") {
      result = std::move(*reply);
      break;
    }
    if (Clock::now() > giveUp) {
      fail("tallow-host did not finish the call in time");
      return std::nullopt;
    }
    bar.progress(reply->json.value("progress", 0.0f));
  }

  CallOutcome outcome;
  outcome.body = result.json.value("body", QILJson::object());
  const QILJson size = result.json.value("payloadSize", QILJson());
  outcome.payloadSize = size.is_number_unsigned() ? size.get<std::uint64_t>() : 0;
  outcome.payloadUrl = text(result.json, "payloadUrl");
  if (!options.leavePayload && !outcome.payloadUrl.empty()) {
    bar.phase("receiving the answer", 0);
    QILBytes bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(outcome.payloadSize, std::uint64_t{1} << 30)));
    const bool fetched = fetchPayload(endpoint, outcome, [&](const char* data, std::size_t length) {
      bytes.insert(bytes.end(), data, data + length);
      if (outcome.payloadSize > 0) bar.progress(static_cast<float>(bytes.size()) / static_cast<float>(outcome.payloadSize));
      return true;
    });
    if (!fetched) return std::nullopt;
    outcome.payload = qilMakePayload(std::move(bytes));
    outcome.payloadUrl.clear();
  }
  bar.finish();
  return outcome;
}

bool fetchPayload(const Endpoint& endpoint, const CallOutcome& outcome,
                  const std::function<bool(const char* data, std::size_t size)>& sink) {
  if (outcome.payloadUrl.empty()) return true;
  httplib::Client client(endpoint.host, endpoint.port);
  configure(client, endpoint, std::chrono::seconds(60));
  std::uint64_t received = 0;
  bool stopped = false;
  std::string refusal;
  auto result = client.Get(
      outcome.payloadUrl,
      [&](const httplib::Response& response) {
        if (response.status < 400) return true;
        refusal = "HTTP " + std::to_string(response.status);
        return false;
      },
      [&](const char* data, std::size_t length) {
        received += length;
        if (sink(data, length)) return true;
        stopped = true;
        return false;
      });
  if (stopped) return false;  // the sink reported why
  if (!refusal.empty()) {
    // Ask again for the host's message.
    httplib::Client plain(endpoint.host, endpoint.port);
    configure(plain, endpoint, std::chrono::seconds(10));
    readReply(plain.Get(outcome.payloadUrl), endpoint);
    return false;
  }
  if (!result) {
    fail("lost the answer's payload from tallow-host at " + endpoint.describe() + " (" + httplib::to_string(result.error()) + ")");
    return false;
  }
  if (received != outcome.payloadSize) {
    fail("tallow-host sent " + std::to_string(received) + " of the answer's " + std::to_string(outcome.payloadSize) + " bytes");
    return false;
  }
  return true;
}

int appError(const QILJson& body) {
  std::cerr << "tallow-host: the app answered with errorCode " << dump(body.value("errorCode", QILJson())) << "\n";
  return kExitAppError;
}

std::variant<CallOutcome, int> callService(const Endpoint& endpoint, const std::string& app, const char* service,
                                           const char* action, QILJson userinfo, QILPayload payload, double timeout) {
  CallRequest request;
  request.service = service;
  request.action = action;
  request.userinfo = std::move(userinfo);
  request.payload = std::move(payload);
  request.timeout = timeout;
  auto outcome = callApp(endpoint, app, request);
  if (!outcome) return kExitFailure;
  if (outcome->hasErrorCode()) return appError(outcome->body);
  return std::move(*outcome);
}

std::optional<QILJson> appInfo(const Endpoint& endpoint, const std::string& app) {
  return getJson(endpoint, "/api/v1/apps/" + pathSegment(app));
}

std::optional<std::uint64_t> lastSeqOf(const Endpoint& endpoint, const std::string& app) {
  // No record is that new: the answer holds only the newest number.
  auto reply = getJson(endpoint, "/api/v1/apps/" + pathSegment(app) + "/events?since=999999999999999999&limit=1");
  if (!reply) return std::nullopt;
  const QILJson& last = (*reply)["lastSeq"];
  return last.is_number_unsigned() ? last.get<std::uint64_t>() : 0;
}

// ---- the event stream -------------------------------------------------------------------------

struct EventFollower::Impl {
  Endpoint endpoint;
  std::string app;
  std::uint64_t since = 0;
  httplib::Client client;
  std::atomic<bool> stopped{false};

  Impl(Endpoint e, std::string a, std::uint64_t s)
      : endpoint(std::move(e)), app(std::move(a)), since(s), client(endpoint.host, endpoint.port) {
    // The stream sends a comment at least every 15 s, so a read that waits much longer means
    // the host is gone.
    configure(client, endpoint, std::chrono::seconds(45));
  }
};

EventFollower::EventFollower(Endpoint endpoint, std::string app, std::uint64_t since)
    : impl_(std::make_unique<Impl>(std::move(endpoint), std::move(app), since)) {}

EventFollower::~EventFollower() = default;

void EventFollower::stop() {
  impl_->stopped = true;
  impl_->client.stop();
}

EventFollower::End EventFollower::run(const std::function<void(const QILJson& record)>& onRecord) {
  Impl& s = *impl_;
  const std::string path =
      "/api/v1/apps/" + pathSegment(s.app) + "/events/stream?since=" + std::to_string(s.since);
  std::string buffer, event, data;
  bool ended = false;
  httplib::Headers headers = {{"Accept", "text/event-stream"}};
  auto result = s.client.Get(
      path, headers, [&](const httplib::Response& response) { return response.status < 400; },
      [&](const char* bytes, std::size_t length) {
        if (s.stopped) return false;
        buffer.append(bytes, length);
        std::size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
          std::string line = buffer.substr(0, end);
          buffer.erase(0, end + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.empty()) {
            if (event == "push") {
              QILJson record = qil_parseJson(data).value;
              if (record.is_object()) onRecord(record);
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
        return !s.stopped.load();
      });
  if (s.stopped) return End::stopped;
  if (ended) return End::disconnected;
  if (!result) {
    if (result.error() == httplib::Error::Canceled) {
      // The host refused the stream; ask again without streaming for its message.
      httplib::Client plain(s.endpoint.host, s.endpoint.port);
      configure(plain, s.endpoint, std::chrono::seconds(10));
      readReply(plain.Get(path), s.endpoint);
      return End::refused;
    }
    fail("lost the event stream of tallow-host at " + s.endpoint.describe() + " (" + httplib::to_string(result.error()) +
         ")");
    return End::lost;
  }
  if (result->status >= 400) {
    fail("tallow-host refused the event stream (HTTP " + std::to_string(result->status) + ")");
    return End::refused;
  }
  fail("tallow-host ended the event stream (it is stopping)");
  return End::hostStopping;
}

// ---- signals ------------------------------------------------------------------------------------

namespace {

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool waitForStopSignal(std::chrono::milliseconds timeout) {
  const sigset_t set = stopSignalSet();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return sigtimedwait(&set, nullptr, &wait) > 0;
}

bool followUntilStopSignal(EventFollower& follower, const std::function<void(const QILJson& record)>& onRecord,
                           EventFollower::End& end) {
  std::atomic<bool> finished{false};
  std::thread reader([&] {
    end = follower.run(onRecord);
    finished = true;
  });
  bool signalled = false;
  while (!finished.load()) {
    if (waitForStopSignal(std::chrono::milliseconds(100))) {
      signalled = true;
      follower.stop();
      break;
    }
  }
  reader.join();
  return signalled;
}

}  // namespace host
