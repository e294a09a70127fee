#include "host/api/NetworkApi.h"

#include <httplib.h>

#include "base/QILJsonUtil.h"
#include "host/common/ApiCodec.h"
#include "host/common/NetworkExport.h"
#include "host/serve/HostServer.h"

namespace host {
namespace {

constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr double kControlTimeout = 10;

std::string dump(const QILJson& json) { return json.dump(-1, ' ', false, QILJson::error_handler_t::replace); }

void sendJson(httplib::Response& res, int status, const QILJson& json) {
  res.status = status;
  res.set_content(dump(json), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  sendJson(res, status, {{"error", message}});
}

struct Context {
  std::shared_ptr<HostServer> server;
  const std::atomic<bool>& stopping;
  std::atomic<std::size_t>& streams;
  std::size_t maxStreams;

  // The app the path names and the store, or an answer already given.
  std::optional<int> appOf(const httplib::Request& req, httplib::Response& res) const {
    if (!server->network()) {
      sendError(res, 503, "the network monitor's store is not available");
      return std::nullopt;
    }
    auto resolved = server->resolveApp(req.matches[1].str());
    if (auto* message = std::get_if<std::string>(&resolved)) {
      sendError(res, 404, *message);
      return std::nullopt;
    }
    return std::get<int>(resolved);
  }

  // A call of the app's network service; its answer body, or an answer already given.
  std::optional<QILJson> callNetwork(int appId, const char* action, httplib::Response& res) const {
    CallRequest request;
    request.service = "qil.network";
    request.action = action;
    request.timeout = kControlTimeout;
    const auto outcome = server->call(appId, request)->wait();
    if (outcome.state != PendingCall::State::answered) {
      sendError(res, outcome.failure == PendingCall::Failure::notConnected ? 409 : 502,
                outcome.message.empty() ? "the app did not answer" : outcome.message);
      return std::nullopt;
    }
    if (outcome.body.is_object() && outcome.body.contains("errorCode")) {
      sendJson(res, 502, {{"error", "the app refused the call"}, {"body", outcome.body}});
      return std::nullopt;
    }
    return outcome.body;
  }
};

std::optional<NetworkQuery> queryOf(const httplib::Request& req, httplib::Response& res) {
  NetworkQuery query;
  for (const char* name : {"after", "limit"}) {
    if (!req.has_param(name)) continue;
    auto n = parseCount(req.get_param_value(name));
    if (!n || (*n == 0 && std::string(name) == "limit")) {
      sendError(res, 400, std::string("\"") + name + "\" must be a number");
      return std::nullopt;
    }
    if (std::string(name) == "after") query.after = *n;
    else query.limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, query.limit));
  }
  for (const char* name : {"q", "filter"}) {
    if (req.has_param(name)) query.text = req.get_param_value(name);
  }
  if (req.has_param("method")) query.method = req.get_param_value("method");
  if (req.has_param("status")) query.status = req.get_param_value("status");
  return query;
}

std::optional<std::int64_t> idOf(const httplib::Request& req, httplib::Response& res) {
  auto n = parseCount(req.matches[2].str());
  if (!n) {
    sendError(res, 404, "no transaction " + req.matches[2].str());
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*n);
}

std::string sseEvent(std::uint64_t id, const QILJson& data) {
  return "id: " + std::to_string(id) + "\nevent: transactions\ndata: " + dump(data) + "\n\n";
}

}  // namespace

void serveNetworkApi(httplib::Server& http, std::shared_ptr<HostServer> server, const std::atomic<bool>& stopping,
                     std::atomic<std::size_t>& streams, std::size_t maxStreams) {
  auto ctx = std::make_shared<Context>(Context{std::move(server), stopping, streams, maxStreams});

  http.Get(R"(/api/v1/apps/([^/]+)/network)", [ctx](const httplib::Request& req, httplib::Response& res) {
    auto query = queryOf(req, res);
    if (!query) return;
    auto app = ctx->appOf(req, res);
    if (!app) return;
    sendJson(res, 200, ctx->server->network()->list(*app, *query));
  });

  http.Get(R"(/api/v1/apps/([^/]+)/network/stream)", [ctx](const httplib::Request& req, httplib::Response& res) {
    std::uint64_t after = 0;
    const std::string from = req.has_param("after") ? req.get_param_value("after") : req.get_header_value("Last-Event-ID");
    if (!from.empty()) {
      auto n = parseCount(from);
      if (!n) return sendError(res, 400, "\"after\" must be a version");
      after = *n;
    }
    auto app = ctx->appOf(req, res);
    if (!app) return;
    if (ctx->streams.fetch_add(1) >= ctx->maxStreams) {
      ctx->streams.fetch_sub(1);
      return sendError(res, 503, "too many event streams open");
    }
    res.set_header("Cache-Control", "no-cache");
    auto cursor = std::make_shared<std::uint64_t>(after);
    auto seen = std::make_shared<std::uint64_t>(0);
    const int appId = *app;
    res.set_content_provider(
        "text/event-stream",
        [ctx, appId, cursor, seen](std::size_t offset, httplib::DataSink& sink) {
          if (offset == 0 && !sink.write(": stream of app transactions\n\n", 31)) return false;
          const auto& network = ctx->server->network();
          if (*seen == 0 || *seen == network->version()) *seen = network->waitForChange(*seen, kHeartbeat);
          if (ctx->stopping.load()) {
            sink.done();
            return true;
          }
          NetworkQuery query;
          query.after = *cursor;
          QILJson changed = network->list(appId, query);
          *seen = changed["version"].get<std::uint64_t>();
          if (changed["transactions"].empty()) {
            *cursor = std::max(*cursor, *seen);
            // Nothing of this app changed: wait for the next change, or say the stream lives.
            if (network->waitForChange(*seen, kHeartbeat) == *seen) return sink.write(": keep-alive\n\n", 14);
            return true;
          }
          *cursor = *seen;
          const std::string event = sseEvent(*cursor, changed);
          return sink.write(event.data(), event.size());
        },
        [ctx](bool) { ctx->streams.fetch_sub(1); });
  });

  http.Get(R"(/api/v1/apps/([^/]+)/network/har)", [ctx](const httplib::Request& req, httplib::Response& res) {
    auto query = queryOf(req, res);
    if (!query) return;
    auto app = ctx->appOf(req, res);
    if (!app) return;
    const auto& network = ctx->server->network();
    const int appId = *app;
    // The rows the query's filter (text, method, status) keeps: all without one.
    const QILJson har = harLog(
        network->details(appId, *query),
        [&](std::int64_t id, bool request) -> std::optional<QILBytes> {
          auto body = network->body(appId, id, request ? NetworkStore::Part::request : NetworkStore::Part::response);
          if (auto* found = std::get_if<NetworkBody>(&body)) return std::move(found->bytes);
          return std::nullopt;
        },
        TALLOW_VERSION);
    res.set_header("Content-Disposition", "attachment; filename=\"app-" + std::to_string(appId) + ".har\"");
    sendJson(res, 200, har);
  });

  http.Post(R"(/api/v1/apps/([^/]+)/network/clear)", [ctx](const httplib::Request& req, httplib::Response& res) {
    auto app = ctx->appOf(req, res);
    if (!app) return;
    sendJson(res, 200, {{"cleared", ctx->server->network()->clear(*app)}});
  });

  http.Get(R"(/api/v1/apps/([^/]+)/network/cookies)", [ctx](const httplib::Request& req, httplib::Response& res) {
    auto app = ctx->appOf(req, res);
    if (!app) return;
    auto body = ctx->callNetwork(*app, "cookieList", res);
    if (!body) return;
    // The list travels as JSON text inside the answer.
    const auto list = body->find("list");
    QILJson cookies = list != body->end() && list->is_string() ? qil_parseJson(list->get<std::string>()).value
                                                              : QILJson();
    if (!cookies.is_array()) return sendError(res, 502, "the app's cookie list is no JSON array");
    sendJson(res, 200, {{"cookies", std::move(cookies)}});
  });

  for (const char* action : {"start", "stop"}) {
    http.Post(std::string(R"(/api/v1/apps/([^/]+)/network/)") + action,
              [ctx, action](const httplib::Request& req, httplib::Response& res) {
                auto app = ctx->appOf(req, res);
                if (!app) return;
                if (!ctx->callNetwork(*app, action, res)) return;
                sendJson(res, 200, QILJson::object());
              });
  }

  http.Get(R"(/api/v1/apps/([^/]+)/network/(\d+))", [ctx](const httplib::Request& req, httplib::Response& res) {
    auto app = ctx->appOf(req, res);
    if (!app) return;
    auto id = idOf(req, res);
    if (!id) return;
    auto transaction = ctx->server->network()->transaction(*app, *id);
    if (!transaction) return sendError(res, 404, "no transaction " + std::to_string(*id) + " of app " + std::to_string(*app));
    sendJson(res, 200, *transaction);
  });

  http.Get(R"(/api/v1/apps/([^/]+)/network/(\d+)/curl)", [ctx](const httplib::Request& req, httplib::Response& res) {
    auto app = ctx->appOf(req, res);
    if (!app) return;
    auto id = idOf(req, res);
    if (!id) return;
    const auto& network = ctx->server->network();
    auto transaction = network->transaction(*app, *id);
    if (!transaction) return sendError(res, 404, "no transaction " + std::to_string(*id) + " of app " + std::to_string(*app));
    std::optional<QILBytes> body;
    if (auto found = network->body(*app, *id, NetworkStore::Part::request); auto* b = std::get_if<NetworkBody>(&found)) {
      body = std::move(b->bytes);
    }
    sendJson(res, 200, {{"curl", curlCommand(*transaction, body)}});
  });

  http.Get(R"(/api/v1/apps/([^/]+)/network/(\d+)/body)", [ctx](const httplib::Request& req, httplib::Response& res) {
    const std::string part = req.has_param("part") ? req.get_param_value("part") : "response";
    if (part != "request" && part != "response") return sendError(res, 400, "\"part\" is request or response");
    auto app = ctx->appOf(req, res);
    if (!app) return;
    auto id = idOf(req, res);
    if (!id) return;
    auto body = ctx->server->network()->body(
        *app, *id, part == "request" ? NetworkStore::Part::request : NetworkStore::Part::response);
    if (auto* message = std::get_if<std::string>(&body)) return sendError(res, 404, *message);
    auto& found = std::get<NetworkBody>(body);
    // The type the app's record gave. A browser may not guess another, nothing in the body runs
    // as a page of this origin (sandbox), and what is neither text nor an image is a download.
    const std::string type = found.mime.empty() ? "application/octet-stream" : found.mime;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox");
    if (type.rfind("image/", 0) != 0 && !isTextMediaType(type)) {
      res.set_header("Content-Disposition", "attachment; filename=\"" + part + "-" + std::to_string(*id) + ".bin\"");
    }
    res.set_content(std::string(reinterpret_cast<const char*>(found.bytes.data()), found.bytes.size()), type);
  });
}

}  // namespace host
