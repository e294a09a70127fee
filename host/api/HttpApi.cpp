#include "host/api/HttpApi.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "base/QILJsonUtil.h"
#include "host/api/ApiServer.h"
#include "host/api/FolderArchive.h"
#include "host/api/NetworkApi.h"
#include "host/api/SqliteFileAccess.h"
#include "host/api/UserDefaultsAccess.h"
#include "host/api/WebPage.h"
#include "host/common/ApiCodec.h"
#include "host/common/ApiToken.h"
#include "host/common/InspectorValues.h"
#include "host/serve/HostServer.h"
#include "host/store/AnswerStore.h"
#include "platform/system/Log.h"
#include "protocol/QILProtocol.h"
#include "platform/foundation/PropertyList.h"
#include "protocol/QILSession.h"

namespace host {
namespace {

constexpr std::size_t kMaxJsonBytes = 768u << 20;        // a base64 payload of 512 MiB and then some
// Raw payloads up to the protocol's limit; the server's own cap only stops what nobody reads.
constexpr std::size_t kMaxBodyBytes = QILProtocol::kMaxPayloadSize + (1u << 20);
constexpr std::size_t kSendSlice = 1u << 20;              // bytes of a payload handed to the socket at a time
constexpr std::uint64_t kMaxPollWait = 5000;              // milliseconds a result request may wait for the end
constexpr std::size_t kMaxStreams = 24;                   // event streams at once (each holds a thread)
constexpr std::size_t kMaxKeptCalls = 1000;               // started calls whose results nobody fetched
constexpr auto kHeartbeat = std::chrono::seconds(15);     // comment line on a quiet event stream
constexpr std::size_t kDefaultEventLimit = 1000;
constexpr std::size_t kMaxEditBytes = 64u << 20;          // one user default's edit, as JSON
constexpr std::size_t kMaxPlistBytes = 16u << 20;         // a property list the page has decoded

std::string dump(const QILJson& json) { return json.dump(-1, ' ', false, QILJson::error_handler_t::replace); }

void sendJson(httplib::Response& res, int status, const QILJson& json) {
  res.status = status;
  res.set_content(dump(json) + "\n", "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, status, {{"error", message}});
}

const char* failureReason(PendingCall::Failure failure) {
  switch (failure) {
    case PendingCall::Failure::timedOut: return "timeout";
    case PendingCall::Failure::disconnected: return "disconnected";
    case PendingCall::Failure::notConnected: return "not-connected";
    case PendingCall::Failure::tooLarge: return "too-large";
    case PendingCall::Failure::none: break;
  }
  return "failed";
}

int failureStatus(PendingCall::Failure failure) {
  switch (failure) {
    case PendingCall::Failure::timedOut: return 504;
    case PendingCall::Failure::disconnected: return 502;
    case PendingCall::Failure::notConnected: return 409;
    case PendingCall::Failure::tooLarge: return 413;
    case PendingCall::Failure::none: break;
  }
  return 500;
}

// `payloadUrl` non-empty: the payload is not in the answer but fetched from there, as raw bytes.
void sendOutcome(httplib::Response& res, const PendingCall::Snapshot& s, const std::string& payloadUrl = "") {
  if (s.state == PendingCall::State::answered) {
    const std::size_t size = s.payload ? s.payload->size() : 0;
    QILJson answer = {{"state", "answered"}, {"body", s.body}, {"payloadSize", size}};
    if (payloadUrl.empty()) {
      answer["payload"] = payloadToJson(s.payload);
    } else {
      answer["payload"] = nullptr;
      answer["payloadUrl"] = size > 0 ? QILJson(payloadUrl) : QILJson();
    }
    sendJson(res, 200, answer);
    return;
  }
  if (s.state == PendingCall::State::failed) {
    sendJson(res, failureStatus(s.failure),
             {{"state", "failed"}, {"error", s.message}, {"reason", failureReason(s.failure)}});
    return;
  }
  sendJson(res, 200, {{"state", "running"}, {"progress", s.progress}});
}

void sendResult(httplib::Response& res, const std::variant<QILJson, ApiProblem>& result) {
  if (auto* problem = std::get_if<ApiProblem>(&result)) return sendError(res, problem->status, problem->message);
  sendJson(res, 200, std::get<QILJson>(result));
}

std::string sseEvent(const char* name, std::optional<std::uint64_t> id, const QILJson& data) {
  std::string out;
  if (id) out += "id: " + std::to_string(*id) + "\n";
  out += std::string("event: ") + name + "\n";
  out += "data: " + dump(data) + "\n\n";
  return out;
}

// The reading calls whose last answer is kept for when the app is gone (AnswerStore.h): the
// file tree, the keychain's item list (without secrets) and the string tables. The decoded user
// defaults are kept as "defaults" "values" with {"suite"}.
bool keepsAnswer(const std::string& service, const std::string& action) {
  return (service == "qil.sandbox" && action == "sandbox") || (service == "qil.keychain" && action == "list") ||
         (service == "qil.localization" && (action == "info" || action == "getContent"));
}
constexpr const char* kDefaultsService = "defaults";
constexpr const char* kDefaultsAction = "values";

constexpr std::size_t kLoginCodeBytes = 16;

// The answer to a request without the token: who to ask, and nothing of what was asked for.
void refuse(const httplib::Request& req, httplib::Response& res) {
  res.set_header("WWW-Authenticate", "Bearer");
  if (req.path.rfind("/api/", 0) == 0) {
    return sendError(res, 401, "the API needs its token (Authorization: Bearer, from the api-token file in serve's data folder)");
  }
  res.status = 401;
  res.set_content("tallow-host: open the login address that `tallow-host serve` printed, or make a new one with "
                  "`tallow-host page`.\n",
                  "text/plain; charset=utf-8");
}

}  // namespace

struct HttpApi::Impl {
  std::shared_ptr<HostServer> server;
  const std::string token;
  ApiServer http{ApiServer::Limits{.workers = kMaxStreams + 8}};
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listenEnded{false};
  std::atomic<std::size_t> streams{0};

  std::mutex callsMutex;  // guards calls and nextCall; nothing is called under it
  std::map<std::uint64_t, std::shared_ptr<PendingCall>> calls;
  std::uint64_t nextCall = 1;

  std::shared_ptr<AnswerStore> answers;  // null when the database could not take the table

  // Login codes not used yet, oldest first, with the time each stops letting in.
  std::mutex loginMutex;  // guards loginCodes; nothing is called under it
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> loginCodes;

  Impl(std::shared_ptr<HostServer> s, std::string t) : server(std::move(s)), token(std::move(t)) {
    const std::string directory = server->store().dataDirectory();
    const std::string run = std::filesystem::path(server->store().runDirectory()).filename().string();
    auto opened = AnswerStore::open(directory.empty() ? ":memory:" : directory + "/tallow.db", run);
    if (auto* error = std::get_if<std::string>(&opened)) {
      platform::logLine("tallow-host: the last answers of gone apps are not kept: " + *error);
    } else {
      answers = std::get<std::shared_ptr<AnswerStore>>(std::move(opened));
    }
  }

  // The app a path names, or an answer already given.
  std::optional<int> appOf(const httplib::Request& req, httplib::Response& res) {
    auto resolved = server->resolveApp(req.matches[1].str());
    if (auto* message = std::get_if<std::string>(&resolved)) {
      sendError(res, 404, *message);
      return std::nullopt;
    }
    return std::get<int>(resolved);
  }

  // since=N, limit=M and q=TEXT (grep=TEXT) of an events request, or an answer already given.
  std::optional<EventQuery> eventQueryOf(const httplib::Request& req, httplib::Response& res) {
    EventQuery query;
    query.limit = kDefaultEventLimit;
    if (req.has_param("since")) {
      auto n = parseCount(req.get_param_value("since"));
      if (!n) {
        sendError(res, 400, "\"since\" must be a sequence number");
        return std::nullopt;
      }
      query.since = *n;
    }
    if (req.has_param("limit")) {
      auto n = parseCount(req.get_param_value("limit"));
      if (!n || *n == 0) {
        sendError(res, 400, "\"limit\" must be a positive number");
        return std::nullopt;
      }
      query.limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, EventStore::kMaxPage));
    }
    for (const char* name : {"q", "grep"}) {
      if (req.has_param(name)) query.text = req.get_param_value(name);
    }
    return query;
  }

  // The call request of a POST: JSON (a payload as base64 in it), or the payload itself as an
  // application/octet-stream body with the request's JSON in kCallHeader. A raw payload is read
  // once, into the buffer the protocol sends it from.
  std::optional<CallRequest> callRequestOf(const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    const std::string type = req.get_header_value("Content-Type");
    std::optional<std::uint64_t> length;
    if (req.has_header("Content-Length")) length = parseCount(req.get_header_value("Content-Length"));
    // JSON only or raw bytes: a browser cannot send either across origins without asking first.
    if (type.rfind("application/json", 0) == 0) {
      if (length && *length > kMaxJsonBytes) {
        sendError(res, 413, "a call sent as JSON is at most " + std::to_string(kMaxJsonBytes >> 20) +
                                " MiB; send a larger payload as application/octet-stream");
        return std::nullopt;
      }
      std::string body;
      const bool read = reader([&](const char* data, std::size_t size) {
        if (body.size() + size > kMaxJsonBytes) return false;
        body.append(data, size);
        return true;
      });
      if (!read) {
        sendError(res, 400, "the call was not received whole");
        return std::nullopt;
      }
      auto decoded = decodeCallRequest(body);
      if (auto* error = std::get_if<DecodeError>(&decoded)) {
        sendError(res, 400, error->message);
        return std::nullopt;
      }
      return std::get<CallRequest>(std::move(decoded));
    }
    if (type.rfind("application/octet-stream", 0) != 0) {
      sendError(res, 415, "send the call as Content-Type: application/json, or its payload as application/octet-stream");
      return std::nullopt;
    }
    if (!req.has_header(kCallHeader)) {
      sendError(res, 400, std::string("a payload sent as application/octet-stream needs the call's JSON in ") + kCallHeader);
      return std::nullopt;
    }
    auto decoded = decodeCallRequest(req.get_header_value(kCallHeader));
    if (auto* error = std::get_if<DecodeError>(&decoded)) {
      sendError(res, 400, std::string(kCallHeader) + ": " + error->message);
      return std::nullopt;
    }
    CallRequest request = std::get<CallRequest>(std::move(decoded));
    if (request.payload) {
      sendError(res, 400, std::string(kCallHeader) + ": the payload goes in the body, not in \"payload\"");
      return std::nullopt;
    }
    if (!length) {
      sendError(res, 411, "send the payload with a Content-Length");
      return std::nullopt;
    }
    if (*length > QILProtocol::kMaxPayloadSize) {
      sendError(res, 413, "the payload of " + std::to_string(*length) + " bytes is over " + QILProtocol::payloadLimitText());
      return std::nullopt;
    }
    // A large payload fills the buffer the process keeps for one (fresh pages cost the kernel's
    // zeroing of each), and its buffer is kept again once the call is done with it.
    QILBytes bytes = QILPResponse::takePayloadBuffer(static_cast<std::size_t>(*length));
    const bool read = reader([&](const char* data, std::size_t size) {
      if (bytes.size() + size > *length) return false;
      bytes.insert(bytes.end(), data, data + size);
      return true;
    });
    if (!read || bytes.size() != *length) {
      sendError(res, 400, "the payload was not received whole");
      return std::nullopt;
    }
    request.payload = QILPResponse::recyclingPayload(std::move(bytes));
    return request;
  }

  // Calls of one app for the inspector routes: each waits for its end.
  ServiceCaller callerOf(int appId) {
    return [this, appId](const CallRequest& request) -> ServiceResult {
      const auto outcome = server->call(appId, request)->wait();
      if (outcome.state == PendingCall::State::answered) return ServiceAnswer{outcome.body, outcome.payload};
      return ApiProblem{failureStatus(outcome.failure), outcome.message};
    };
  }

  // The JSON object a POST sends (Content-Type: application/json), or an answer already given.
  std::optional<QILJson> jsonObjectOf(const httplib::Request& req, httplib::Response& res,
                                      const httplib::ContentReader& reader) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      sendError(res, 415, "send a JSON object as Content-Type: application/json");
      return std::nullopt;
    }
    std::string body;
    const bool read = reader([&](const char* data, std::size_t size) {
      if (body.size() + size > kMaxEditBytes) return false;
      body.append(data, size);
      return true;
    });
    if (!read) {
      sendError(res, 413, "a request is at most " + std::to_string(kMaxEditBytes >> 20) + " MiB");
      return std::nullopt;
    }
    QILJson json = qil_parseJson(body).value;
    if (!json.is_object()) {
      sendError(res, 400, "the request is no JSON object");
      return std::nullopt;
    }
    return json;
  }

  // The started call of that id, or none.
  std::shared_ptr<PendingCall> keptCall(std::optional<std::uint64_t> callId, bool take) {
    std::lock_guard lock(callsMutex);
    auto it = callId ? calls.find(*callId) : calls.end();
    if (it == calls.end()) return nullptr;
    auto pending = it->second;
    if (take) calls.erase(it);
    return pending;
  }

  std::optional<std::string> newLoginUrl() {
    auto code = randomHex(kLoginCodeBytes);
    if (!code) return std::nullopt;
    std::lock_guard lock(loginMutex);
    while (loginCodes.size() >= kMaxLoginCodes) loginCodes.pop_front();
    loginCodes.emplace_back(*code, std::chrono::steady_clock::now() + kLoginCodeLifetime);
    return "http://127.0.0.1:" + std::to_string(port) + "/?login=" + *code;
  }

  // Takes a login code: whether it was one not used yet and not too old.
  bool takeLoginCode(std::string_view code) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(loginMutex);
    std::erase_if(loginCodes, [&](const auto& entry) { return entry.second <= now; });
    // Every kept code is compared in full, so that the time taken tells nothing of how near one came.
    auto found = loginCodes.end();
    for (auto it = loginCodes.begin(); it != loginCodes.end(); ++it) {
      if (tokenMatches(it->first, code)) found = it;
    }
    if (found == loginCodes.end()) return false;
    loginCodes.erase(found);
    return true;
  }

  // Whether the request carries the token, in its Authorization header or the page's cookie.
  bool authorized(const httplib::Request& req) const {
    bool ok = false;
    const std::string authorization = req.get_header_value("Authorization");
    if (auto credential = bearerCredential(authorization)) ok |= tokenMatches(token, *credential);
    const std::string cookie = apiCookieName(port);
    for (auto [it, end] = req.headers.equal_range("Cookie"); it != end; ++it) {
      if (auto value = cookieValue(it->second, cookie)) ok |= tokenMatches(token, *value);
    }
    return ok;
  }

  // GET /?login=CODE: the cookie for a code that lets in, and the same address without the code.
  void logIn(const httplib::Request& req, httplib::Response& res) {
    if (!takeLoginCode(req.get_param_value("login"))) {
      res.status = 401;
      res.set_content("tallow-host: this login address was used already or is too old; make a new one with "
                      "`tallow-host page`.\n",
                      "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Set-Cookie", apiCookieName(port) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Cache-Control", "no-store");
    res.set_redirect(req.path, 303);
  }

  void routes() {
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!isLoopbackAddress(req.remote_addr)) {
        sendError(res, 403, "tallow-host serves loopback only");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.has_header("Host") && !isLoopbackHostHeader(req.get_header_value("Host"))) {
        sendError(res, 403, "tallow-host answers only requests addressed to a loopback name");
        return httplib::Server::HandlerResponse::Handled;
      }
      // A page in the user's browser may send GET requests anywhere; those of other sites must
      // have no effect here (taking a call's result, holding an event stream).
      const std::string problem = crossSiteProblem(req.get_header_value("Origin"), req.has_header("Origin"),
                                                   req.get_header_value("Sec-Fetch-Site"), port);
      if (!problem.empty()) {
        sendError(res, 403, problem);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (req.method == "GET" && req.path == "/" && req.has_param("login")) {
        logIn(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!authorized(req)) {
        refuse(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });

    http.Post("/api/v1/login", [this](const httplib::Request&, httplib::Response& res) {
      auto url = newLoginUrl();
      if (!url) return sendError(res, 500, "the system gave no random bytes for a login code");
      sendJson(res, 200, {{"url", *url}});
    });

    http.Get("/api/v1/host", [this](const httplib::Request&, httplib::Response& res) {
      const QILJson apps = server->apps();
      sendJson(res, 200,
               {{"name", "tallow-host"},
                {"version", TALLOW_VERSION},
                {"agentAddress", server->options().address},
                {"agentPort", server->port()},
                {"apiPort", port},
                {"dataDir", server->store().runDirectory()},
                {"database", server->store().dataDirectory() + "/tallow.db"},
                {"apps", apps.size()}});
    });

    // The app list as it changes: an "apps" event now and after every connect, identification
    // and end of an app.
    http.Get("/api/v1/host/stream", [this](const httplib::Request&, httplib::Response& res) {
      if (streams.fetch_add(1) >= kMaxStreams) {
        streams.fetch_sub(1);
        return sendError(res, 503, "too many event streams open");
      }
      res.set_header("Cache-Control", "no-cache");
      auto sent = std::make_shared<std::optional<std::uint64_t>>();
      res.set_content_provider(
          "text/event-stream",
          [this, sent](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0 && !sink.write(": stream of the host's apps\n\n", 29)) return false;
            if (stopping.load()) {
              sink.done();
              return true;
            }
            // The version before the list: a change in between is sent again, never missed.
            const std::uint64_t version = server->appsVersion();
            if (*sent != version) {
              const std::string event = sseEvent("apps", std::nullopt, {{"apps", server->apps()}});
              *sent = version;
              return sink.write(event.data(), event.size());
            }
            const auto changed = server->waitForAppsChange(version, kHeartbeat);
            if (!changed || stopping.load()) {
              sink.done();
              return true;
            }
            if (*changed == version) return sink.write(": keep-alive\n\n", 14);
            return true;
          },
          [this](bool) { streams.fetch_sub(1); });
    });

    http.Get("/api/v1/apps", [this](const httplib::Request&, httplib::Response& res) {
      sendJson(res, 200, {{"apps", server->apps()}});
    });

    http.Get(R"(/api/v1/apps/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto id = appOf(req, res);
      if (!id) return;
      QILJson info = server->app(*id).value_or(QILJson::object());
      // Where the app's records and saved files are ("" when the host keeps them in memory only).
      info["dataDir"] = server->store().appDirectory(*id);
      sendJson(res, 200, info);
    });

    http.Post(R"(/api/v1/apps/([^/]+)/call)", [this](const httplib::Request& req, httplib::Response& res,
                                                     const httplib::ContentReader& reader) {
      auto request = callRequestOf(req, res, reader);
      if (!request) return;
      auto id = appOf(req, res);
      if (!id) return;
      const auto outcome = server->call(*id, *request)->wait();
      if (answers && outcome.state == PendingCall::State::answered && keepsAnswer(request->service, request->action)) {
        answers->keep(*id, request->service, request->action, request->userinfo, outcome.body);
      }
      sendOutcome(res, outcome);
    });

    http.Post(R"(/api/v1/apps/([^/]+)/calls)", [this](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
      auto request = callRequestOf(req, res, reader);
      if (!request) return;
      auto id = appOf(req, res);
      if (!id) return;
      auto pending = server->call(*id, *request);
      std::uint64_t callId = 0;
      {
        std::lock_guard lock(callsMutex);
        // Forget the oldest calls nobody came back for.
        while (calls.size() >= kMaxKeptCalls) calls.erase(calls.begin());
        callId = nextCall++;
        calls[callId] = pending;
      }
      sendJson(res, 202, {{"call", std::to_string(callId)}});
    });

    // ?payload=separate: an answer's payload is not in the JSON but given once, as raw bytes, at
    // /api/v1/calls/{id}/payload; the call is kept until then.
    http.Get(R"(/api/v1/calls/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.matches[1].str();
      const auto callId = parseCount(id);
      auto pending = keptCall(callId, false);
      if (!pending) {
        sendError(res, 404, "no call \"" + id + "\" (results are given once)");
        return;
      }
      const bool separate = req.get_param_value("payload") == "separate";
      // ?wait=MS: an answer as soon as the call ends, within that long, rather than at once.
      std::uint64_t waitMs = 0;
      if (req.has_param("wait")) {
        auto n = parseCount(req.get_param_value("wait"));
        if (!n) return sendError(res, 400, "\"wait\" must be a number of milliseconds");
        waitMs = std::min(*n, kMaxPollWait);
      }
      const auto snapshot = waitMs > 0 ? pending->waitFor(std::chrono::milliseconds(waitMs)) : pending->snapshot();
      const bool keepForPayload = separate && snapshot.state == PendingCall::State::answered && snapshot.payload &&
                                  !snapshot.payload->empty();
      if (snapshot.state != PendingCall::State::running && !keepForPayload) keptCall(callId, true);
      sendOutcome(res, snapshot, separate ? "/api/v1/calls/" + id + "/payload" : "");
    });

    http.Get(R"(/api/v1/calls/([^/]+)/payload)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string id = req.matches[1].str();
      const auto callId = parseCount(id);
      auto pending = keptCall(callId, false);
      const auto snapshot = pending ? pending->snapshot() : PendingCall::Snapshot{};
      if (!pending || snapshot.state != PendingCall::State::answered) {
        sendError(res, 404, "no answered call \"" + id + "\" (results are given once)");
        return;
      }
      keptCall(callId, true);
      // Sent from the buffer the answer arrived in, a slice at a time: never copied whole.
      const QILPayload payload = snapshot.payload;
      const std::size_t size = payload ? payload->size() : 0;
      if (size == 0) return res.set_content("", "application/octet-stream");
      res.set_content_provider(size, "application/octet-stream",
                               [payload](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t slice = std::min(length, kSendSlice);
                                 return sink.write(reinterpret_cast<const char*>(payload->data()) + offset, slice);
                               });
    });

    http.Get(R"(/api/v1/apps/([^/]+)/events)", [this](const httplib::Request& req, httplib::Response& res) {
      auto query = eventQueryOf(req, res);
      if (!query) return;
      auto id = appOf(req, res);
      if (!id) return;
      QILJson events = QILJson::array();
      // The last number first: a record committed between the two is given again later, never skipped.
      const std::uint64_t last = server->store().lastSeq(*id);
      for (auto& record : server->store().events(*id, *query)) events.push_back(std::move(record));
      sendJson(res, 200, {{"app", *id}, {"events", std::move(events)}, {"lastSeq", last}});
    });

    // The app's user defaults, decoded here from the keyed archive the app sends.
    http.Get(R"(/api/v1/apps/([^/]+)/defaults)", [this](const httplib::Request& req, httplib::Response& res) {
      auto id = appOf(req, res);
      if (!id) return;
      const std::string suite = req.get_param_value("suite");
      const auto result = listUserDefaults(callerOf(*id), suite);
      if (answers && std::holds_alternative<QILJson>(result)) {
        answers->keep(*id, kDefaultsService, kDefaultsAction, {{"suite", suite}}, std::get<QILJson>(result));
      }
      sendResult(res, result);
    });

    // The last answer kept for a reading call (?service=S&action=A&userinfo=JSON, {} without
    // it), for when the app is gone: {"service", "action", "userinfo", "body", "time"}.
    http.Get(R"(/api/v1/apps/([^/]+)/answers)", [this](const httplib::Request& req, httplib::Response& res) {
      auto id = appOf(req, res);
      if (!id) return;
      const std::string service = req.get_param_value("service"), action = req.get_param_value("action");
      if (service.empty() || action.empty()) return sendError(res, 400, "name the call's \"service\" and \"action\"");
      QILJson userinfo = QILJson::object();
      if (req.has_param("userinfo")) {
        auto parsed = qil_parseJson(req.get_param_value("userinfo"));
        if (!parsed.ok() || !parsed.value.is_object()) return sendError(res, 400, "\"userinfo\" must be a JSON object");
        userinfo = std::move(parsed.value);
      }
      auto kept = answers ? answers->last(*id, service, action, userinfo) : std::nullopt;
      if (!kept) return sendError(res, 404, "no answer of " + service + " " + action + " is kept for app " + std::to_string(*id));
      sendJson(res, 200, {{"service", kept->service}, {"action", kept->action}, {"userinfo", kept->userinfo},
                          {"body", kept->body}, {"time", kept->time}});
    });

    // Forgets every answer kept for the app: {"removed": n}.
    http.Post(R"(/api/v1/apps/([^/]+)/answers/clear)", [this](const httplib::Request& req, httplib::Response& res,
                                                              const httplib::ContentReader& reader) {
      if (!jsonObjectOf(req, res, reader)) return;
      auto id = appOf(req, res);
      if (!id) return;
      sendJson(res, 200, {{"removed", answers ? answers->clear(*id) : 0}});
    });

    http.Post(R"(/api/v1/apps/([^/]+)/defaults)", [this](const httplib::Request& req, httplib::Response& res,
                                                         const httplib::ContentReader& reader) {
      auto request = jsonObjectOf(req, res, reader);
      if (!request) return;
      auto id = appOf(req, res);
      if (!id) return;
      sendResult(res, setUserDefault(callerOf(*id), *request));
    });

    // A folder of the app as a tar archive, made as its files come: ?path=[&container=].
    http.Get(R"(/api/v1/apps/([^/]+)/archive)", [this](const httplib::Request& req, httplib::Response& res) {
      auto id = appOf(req, res);
      if (!id) return;
      const std::string folder = req.get_param_value("path");
      const std::string container = req.get_param_value("container");
      const ServiceCaller call = callerOf(*id);
      auto tree = fetchFileTree(call, container);
      if (auto* problem = std::get_if<ApiProblem>(&tree)) return sendError(res, problem->status, problem->message);
      std::size_t skipped = 0;
      auto listed = archiveEntries(std::get<QILJson>(tree), folder, skipped);
      if (auto* problem = std::get_if<std::string>(&listed)) {
        return sendError(res, problem->rfind("the app has no folder", 0) == 0 ? 404 : 413, *problem);
      }
      auto entries = std::make_shared<std::vector<ArchiveEntry>>(std::move(std::get<std::vector<ArchiveEntry>>(listed)));
      std::string name = folder.empty() ? "sandbox" : folder.substr(folder.rfind('/') + 1);
      for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!plain) c = '_';
      }
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".tar\"");
      if (skipped) res.set_header("X-Tallow-Skipped", std::to_string(skipped));
      res.set_chunked_content_provider("application/x-tar", [call, container, entries](std::size_t, httplib::DataSink& sink) {
        if (writeArchive(call, container, *entries, [&](std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); })) {
          sink.done();
        }
        return true;
      });
    });

    // An SQLite file of the app, read here: ?path=[&container=][&table=&offset=&limit=].
    http.Get(R"(/api/v1/apps/([^/]+)/sqlite)", [this](const httplib::Request& req, httplib::Response& res) {
      auto id = appOf(req, res);
      if (!id) return;
      SqliteFileRequest request{req.get_param_value("path"), req.get_param_value("container"),
                                req.get_param_value("table")};
      for (auto [name, field] : {std::pair{"offset", &request.offset}, std::pair{"limit", &request.limit}}) {
        if (!req.has_param(name)) continue;
        const auto n = parseCount(req.get_param_value(name));
        if (!n) return sendError(res, 400, std::string("\"") + name + "\" must be a count");
        *field = static_cast<std::int64_t>(std::min<std::uint64_t>(*n, 1u << 30));
      }
      sendResult(res, readSqliteFile(callerOf(*id), request));
    });

    http.Post(R"(/api/v1/apps/([^/]+)/defaults/remove)", [this](const httplib::Request& req, httplib::Response& res,
                                                                const httplib::ContentReader& reader) {
      auto request = jsonObjectOf(req, res, reader);
      if (!request) return;
      auto id = appOf(req, res);
      if (!id) return;
      sendResult(res, removeUserDefault(callerOf(*id), *request));
    });

    // A property list's bytes (XML or binary, as a file of the app holds them) as JSON: {"type",
    // "value"} in the form the defaults have (dates ISO-8601 UTC, data base64).
    http.Post("/api/v1/plist", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      QILBytes bytes;
      const bool read = reader([&](const char* data, std::size_t size) {
        if (bytes.size() + size > kMaxPlistBytes) return false;
        bytes.insert(bytes.end(), data, data + size);
        return true;
      });
      if (!read) return sendError(res, 413, "a property list is at most " + std::to_string(kMaxPlistBytes >> 20) + " MiB");
      const auto value = platform::propertyListFromData(bytes);
      if (!value) return sendError(res, 400, "the bytes are no property list");
      sendJson(res, 200, {{"type", plistTypeName(*value)}, {"value", platform::jsonFromPlist(*value)}});
    });

    http.Get("/api/v1/runs", [this](const httplib::Request&, httplib::Response& res) {
      sendJson(res, 200, {{"runs", server->store().runs()}});
    });

    http.Get(R"(/api/v1/runs/(\d+)/apps/(\d+)/events)", [this](const httplib::Request& req, httplib::Response& res) {
      auto query = eventQueryOf(req, res);
      if (!query) return;
      const auto run = parseCount(req.matches[1].str());
      const auto app = parseCount(req.matches[2].str());
      std::optional<std::vector<QILJson>> records;
      if (run && app && *run <= static_cast<std::uint64_t>(INT64_MAX) && *app <= 1000000000) {
        records = server->store().runEvents(static_cast<std::int64_t>(*run), static_cast<int>(*app), *query);
      }
      if (!records) {
        return sendError(res, 404, "no app " + req.matches[2].str() + " in run " + req.matches[1].str());
      }
      QILJson events = QILJson::array();
      for (auto& record : *records) events.push_back(std::move(record));
      sendJson(res, 200, {{"run", *run}, {"app", *app}, {"events", std::move(events)}});
    });

    http.Get(R"(/api/v1/apps/([^/]+)/events/stream)", [this](const httplib::Request& req, httplib::Response& res) {
      std::uint64_t since = 0;
      const std::string from = req.has_param("since") ? req.get_param_value("since") : req.get_header_value("Last-Event-ID");
      if (!from.empty()) {
        auto n = parseCount(from);
        if (!n) return sendError(res, 400, "\"since\" must be a sequence number");
        since = *n;
      }
      auto id = appOf(req, res);
      if (!id) return;
      if (streams.fetch_add(1) >= kMaxStreams) {
        streams.fetch_sub(1);
        return sendError(res, 503, "too many event streams open");
      }
      res.set_header("Cache-Control", "no-cache");
      const int appId = *id;
      auto cursor = std::make_shared<std::uint64_t>(since);
      // Without a length and without chunks: the stream ends when the connection closes.
      res.set_content_provider(
          "text/event-stream",
          [this, appId, cursor](std::size_t offset, httplib::DataSink& sink) {
            if (offset == 0 && !sink.write(": stream of app events\n\n", 24)) return false;
            const auto waited = server->store().waitForEvents(appId, *cursor, kHeartbeat);
            if (stopping.load() || waited == EventStore::WaitResult::stopped ||
                waited == EventStore::WaitResult::unknownApp) {
              sink.done();
              return true;
            }
            if (waited == EventStore::WaitResult::timedOut) return sink.write(": keep-alive\n\n", 14);
            if (waited == EventStore::WaitResult::closed) {
              const std::string end = sseEvent("disconnected", std::nullopt, {{"app", appId}});
              sink.write(end.data(), end.size());
              sink.done();
              return true;
            }
            const auto records = server->store().events(appId, *cursor, 100);
            if (records.empty()) {
              // Records that dropped out of memory before they were sent are skipped.
              *cursor = std::max(*cursor, server->store().lastSeq(appId));
              return true;
            }
            for (const QILJson& record : records) {
              const std::uint64_t seq = record["seq"].get<std::uint64_t>();
              const std::string event = sseEvent("push", seq, record);
              if (!sink.write(event.data(), event.size())) return false;
              *cursor = seq;
            }
            return true;
          },
          [this](bool) { streams.fetch_sub(1); });
    });

    http.Get(R"(/api/v1/apps/([^/]+)/events/(\d+)/payload)", [this](const httplib::Request& req, httplib::Response& res) {
      auto id = appOf(req, res);
      if (!id) return;
      auto seq = parseCount(req.matches[2].str());
      auto path = seq ? server->store().payloadPath(*id, *seq) : std::nullopt;
      if (!path) return sendError(res, 404, "record " + req.matches[2].str() + " of app " + std::to_string(*id) + " has no saved payload");
      std::ifstream in(*path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      res.set_content(bytes.str(), "application/octet-stream");
    });

    serveNetworkApi(http, server, stopping, streams, kMaxStreams);

    // Everything outside /api/ is the web page.
    serveWebPage(http);

    http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return;
      if (res.status == 404) {
        sendError(res, 404, "no such endpoint: " + req.method + " " + req.path);
      } else {
        sendError(res, res.status, "request failed (HTTP " + std::to_string(res.status) + ")");
      }
    });
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      sendError(res, 500, "internal error");
    });
  }
};

HttpApi::HttpApi(std::shared_ptr<HostServer> server, std::string token)
    : impl_(std::make_unique<Impl>(std::move(server), std::move(token))) {}

HttpApi::~HttpApi() { stop(); }

std::optional<std::string> HttpApi::start(std::uint16_t port) {
  impl_->http.set_payload_max_length(kMaxBodyBytes);
  impl_->routes();
  if (port == 0) {
    const int bound = impl_->http.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return std::string("cannot listen for the API on 127.0.0.1");
    impl_->port = static_cast<std::uint16_t>(bound);
  } else {
    if (!impl_->http.bind_to_port("127.0.0.1", port)) {
      return "cannot listen for the API on 127.0.0.1:" + std::to_string(port) + " (is another tallow-host running?)";
    }
    impl_->port = port;
  }
  impl_->http.widenBacklog();
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->http.listen_after_bind();
    impl->listenEnded = true;
  });
  // The server's stop() does nothing until its loop has begun, and a stop that comes sooner
  // (a signal right after the start) would leave the loop, and the join in stop(), running for
  // good. The socket listens from the bind on; this waits only for the loop.
  while (!impl_->http.is_running() && !impl_->listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::nullopt;
}

std::uint16_t HttpApi::port() const { return impl_->port; }

std::optional<std::string> HttpApi::newLoginUrl() { return impl_->newLoginUrl(); }

void HttpApi::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->server->store().stopWaits();
  impl_->server->stopAppWaits();
  if (impl_->server->network()) impl_->server->network()->stopWaits();
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->http.stopConnections();
}

}  // namespace host
