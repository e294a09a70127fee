// The host's local HTTP API, on loopback only. Every request must come from a loopback address
// and name a loopback host (Host header), or it is refused with 403; so is one that a browser
// sends for a page of another origin (an Origin other than http://127.0.0.1:<api port> or
// http://localhost:<api port>, or Sec-Fetch-Site "cross-site"/"same-site"). Answers are JSON
// ({"error": "..."} on failure) unless noted.
//
// Every request, the web page's files and its event streams too, must then carry the API token
// (ApiToken.h): "Authorization: Bearer <token>", or the page's cookie (apiCookieName). Without it,
// or with another, the answer is 401 and a short message. The cookie is set by a login address,
// http://127.0.0.1:<port>/?login=<code>: each code lets in once, within kLoginCodeLifetime of
// being made, and the answer (303 to the same path without the code) sets the cookie, HttpOnly
// and SameSite=Strict. serve prints one code at start, and POST /api/v1/login makes another.
//
//   POST /api/v1/login                         {"url": "http://127.0.0.1:<port>/?login=<code>"}
//   GET  /api/v1/host                          the host: version, ports, data directory
//   GET  /api/v1/host/stream                   Server-Sent Events: "apps" ({"apps": [app, ...]})
//                                              at once and whenever an app connects, is
//                                              identified or goes
//   GET  /api/v1/apps                          {"apps": [app, ...]}
//   GET  /api/v1/apps/{app}                    one app ({app}: number, bundle id or app name),
//                                              with "dataDir", the folder of its saved records
//   POST /api/v1/apps/{app}/call               a call request (ApiCodec.h) as JSON, or its payload
//                                              as application/octet-stream with the request's
//                                              JSON in X-Tallow-Call; waits and answers
//                                              {"body": {...}, "payload": "<base64>"|null,
//                                               "payloadSize": n}
//   POST /api/v1/apps/{app}/calls              the same, without waiting: 202 {"call": "<id>"}
//   GET  /api/v1/calls/{id}                    {"state": "running", "progress": 0.4} until it
//                                              ends, then the answer as above (once);
//                                              ?payload=separate: "payload" null and
//                                              "payloadUrl" where the payload is, once;
//                                              ?wait=MS: waits up to MS (at most 5000) for the end
//   GET  /api/v1/calls/{id}/payload            an answered call's payload as raw bytes (once)
//   GET  /api/v1/apps/{app}/defaults?suite=NAME {"suite": NAME, "values": [{"key", "type", "value",
//                                              "text"[, "size"]}, ...]}: the app's user defaults
//                                              (the standard store without suite), decoded
//                                              (UserDefaultsAccess.h)
//   POST /api/v1/apps/{app}/defaults           {"suite"?, "key", "text", "type"?} sets one value,
//                                              keeping its type unless "type" names another;
//                                              {"key", "type"}
//   POST /api/v1/apps/{app}/defaults/remove    {"suite"?, "key"}: {"removed": key}, 404 when the
//                                              store has no such key
//   GET  /api/v1/apps/{app}/sqlite?path=P&container=C&table=T&offset=N&limit=M   an SQLite file of
//                                              the app fetched and read here (SqliteFileAccess.h)
//   GET  /api/v1/apps/{app}/archive?path=P&container=C   a folder of the app as a tar archive,
//                                              sent as it is made (FolderArchive.h); 413 over 1 GiB
//   POST /api/v1/plist                         a property list's bytes: {"type", "value"}, or 400
//   GET  /api/v1/apps/{app}/answers?service=S&action=A&userinfo=JSON
//                                              {"service", "action", "userinfo", "body", "time"}:
//                                              the last answer of a reading call the host kept
//                                              (AnswerStore.h; the defaults above as "defaults"
//                                              "values" {"suite": NAME}), 404 when none is kept
//   POST /api/v1/apps/{app}/answers/clear      {}: forgets every answer kept for the app,
//                                              {"removed": n}
//   GET  /api/v1/apps/{app}/events?since=N&limit=M&q=TEXT
//                                              {"events": [record, ...], "lastSeq": n}; with q
//                                              (or grep) only records whose console or log text
//                                              contains TEXT (any case); at most 10000 a page
//   GET  /api/v1/runs                          {"runs": [...]}: every run of the host that the
//                                              store knows, this one and earlier ones
//   GET  /api/v1/runs/{run}/apps/{n}/events?since=N&limit=M&q=TEXT   the records of an app of
//                                              any run, as above
//   GET  /api/v1/apps/{app}/events/stream?since=N    Server-Sent Events: "push" events (id:
//                                              seq, data: record), "disconnected" at the end;
//                                              Last-Event-ID is honoured
//   GET  /api/v1/apps/{app}/events/{seq}/payload     the saved payload bytes of a record
//
//   /api/v1/apps/{app}/network...             the network monitor's routes (NetworkApi.h)
//
//   GET  /<anything else>                      the web page (WebPage.h)
//
// Calls are sent with Content-Type: application/json or application/octet-stream (which a web
// page cannot send to another origin without asking first). A raw payload is at most the
// protocol's limit (QILProtocol::kMaxPayloadSize), a JSON call at most 768 MiB. The event stream has no length: it ends when the connection
// closes.
//
// Connections (ApiServer.h): a request head must be whole within 5 s of the connection's start
// or of the previous answer on it, however slowly it comes, and holds none of the API's 32
// workers while it comes; connections that wait for a head, idle ones too, take no worker.
//
// Status codes: 400 bad request, 401 without the API token, 403 not from loopback or from
// another site's page,
// 404 unknown app/call/record, 408 request head not whole in time, 409 app not connected,
// 411 raw payload without a length, 413 payload over the limit, 415 neither JSON nor raw bytes,
// 422 a value the app refused, 431 request head over 64 KiB, 502 app disconnected during the
// call (or its answer unreadable), 503 too many event streams, 504 no answer in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace host {

class HostServer;

class HttpApi {
 public:
  static constexpr std::chrono::minutes kLoginCodeLifetime{10};
  static constexpr std::size_t kMaxLoginCodes = 16;  // unused ones kept at once; the oldest go first

  // `token`: what every request must carry (ApiToken.h); not empty.
  HttpApi(std::shared_ptr<HostServer> server, std::string token);
  ~HttpApi();
  HttpApi(const HttpApi&) = delete;
  HttpApi& operator=(const HttpApi&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and serves on a thread of its own.
  std::optional<std::string> start(std::uint16_t port);
  std::uint16_t port() const;
  // A new login address of the web page (after start), or none when the system gives no random
  // bytes.
  std::optional<std::string> newLoginUrl();
  // Ends every event stream and stops serving.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
