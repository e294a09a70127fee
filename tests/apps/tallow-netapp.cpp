// A small app for end-to-end tests of the network monitor. It links the agent like an app does
// and, once the host has switched monitoring on ("qil.network" "start"), feeds the agent's
// network recorder a fixed script of HTTP transactions, as the URL-loading hooks would:
//   1. GET  /greeting?lang=en     200 text/plain with a Set-Cookie field
//   2. POST /echo?q=...           201 application/json; the request has a JSON body and a header
//                                 that hold quotes, $(...), backticks and a line break
//   3. GET  /old                  302 to /new, then the next hop under the same identifier:
//      GET  /new                  200 text/html
//   4. GET  http://127.0.0.1:1/   fails (no server)
//   5. GET  /pixel.png            200 image/png (binary, with NUL bytes)
//   6. GET  /large.json           200 application/json of 1 MiB (more than the host fetches at once)
// The URLs name 127.0.0.1 at the port in TALLOW_NETAPP_PORT (default 9). The app's cookie store
// holds the session cookie of transaction 1. It then runs until SIGTERM/SIGINT; each further
// "start" after a "stop" feeds the script again, under fresh identifiers.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/QILDispatcher.h"
#include "network/QILNetworkActionService.h"
#include "network/QILNetworkObserver.h"
#include "network/QILNetworkRecorder.h"
#include "platform/urlloading/HTTPCookieStorage.h"

namespace {

using platform::HTTPURLResponse;
using platform::URL;
using platform::URLRequest;

std::string base() {
  const char* port = std::getenv("TALLOW_NETAPP_PORT");
  return std::string("http://127.0.0.1:") + (port ? port : "9");
}

URLRequest request(const std::string& method, const std::string& url,
                   std::initializer_list<platform::HTTPHeaderFields::Field> headers = {}) {
  URLRequest r = URLRequest::requestWithURL(*URL::URLWithString(url));
  r.HTTPMethod = method;
  r.allHTTPHeaderFields = platform::HTTPHeaderFields(headers);
  return r;
}

HTTPURLResponse response(const std::string& url, std::int64_t status, const std::string& type,
                         std::initializer_list<platform::HTTPHeaderFields::Field> more = {}) {
  HTTPURLResponse r;
  r.url = URL::URLWithString(url);
  r.statusCode = status;
  r.allHeaderFields = platform::HTTPHeaderFields(more);
  if (!type.empty()) {
    r.allHeaderFields.setValue(type, "Content-Type");
    r.MIMEType = type.substr(0, type.find(';'));
  }
  return r;
}

QILPayload bytes(const std::string& text) { return qilMakePayload(QILBytes(text.begin(), text.end())); }

void exchange(QILNetworkRecorder& recorder, const std::string& id, const URLRequest& req, const HTTPURLResponse& res,
              const std::string& body) {
  recorder.recordRequestWillBeSentWithRequestID(id, req, std::nullopt);
  recorder.recordMechanism("-[NSURLSession dataTaskWithRequest:]", id);
  recorder.recordResponseReceivedWithRequestID(id, res);
  if (!body.empty()) recorder.recordDataReceivedWithRequestID(id, static_cast<std::int64_t>(body.size()));
  recorder.recordLoadingFinishedWithRequestID(id, body.empty() ? nullptr : bytes(body));
}

void feed(int round) {
  auto& recorder = QILNetworkRecorder::defaultRecorder();
  const std::string b = base();
  const std::string prefix = "r" + std::to_string(round) + "-";

  platform::HTTPCookie cookie;
  cookie.name = "session";
  cookie.value = "abc123";
  cookie.domain = "127.0.0.1";
  cookie.isHTTPOnly = true;
  platform::HTTPCookieStorage::sharedHTTPCookieStorage().setCookie(cookie);
  exchange(recorder, prefix + "1", request("GET", b + "/greeting?lang=en", {{"Accept", "text/plain"}}),
           response(b + "/greeting?lang=en", 200, "text/plain; charset=utf-8",
                    {{"Set-Cookie", "session=abc123; Path=/; HttpOnly"}}),
           "hello from the test server\n");

  URLRequest post = request("POST", b + "/echo?q='it''s'&x=$(id)&y=`id`",
                            {{"Content-Type", "application/json"},
                             {"X-Quote", "it's \"quoted\" $(echo no) `echo no` \\ end"}});
  const std::string postBody = "{\"name\": \"it's $(echo no) `echo no`\\nline\", \"raw\": \"a\nb\"}";
  post.HTTPBody = QILBytes(postBody.begin(), postBody.end());
  exchange(recorder, prefix + "2", post, response(b + "/echo", 201, "application/json"), "{\"ok\":true,\"n\":2}");

  const std::string redirect = prefix + "3";
  recorder.recordRequestWillBeSentWithRequestID(redirect, request("GET", b + "/old"), std::nullopt);
  const auto moved = response(b + "/old", 302, "", {{"Location", b + "/new"}});
  recorder.recordResponseReceivedWithRequestID(redirect, moved);
  recorder.recordLoadingFinishedWithRequestID(redirect, nullptr);
  exchange(recorder, redirect, request("GET", b + "/new"), response(b + "/new", 200, "text/html"),
           "<p>moved <b>here</b></p>");

  const std::string failing = prefix + "4";
  recorder.recordRequestWillBeSentWithRequestID(failing, request("GET", "http://127.0.0.1:1/unreachable"), std::nullopt);
  recorder.recordLoadingFailedWithRequestID(failing, QILError{"NSURLErrorDomain", -1004, "Could not connect to the server."});

  // A 1x1 PNG.
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  exchange(recorder, prefix + "5", request("GET", b + "/pixel.png"), response(b + "/pixel.png", 200, "image/png"),
           std::string(reinterpret_cast<const char*>(png), sizeof png));

  std::string large = "[";
  while (large.size() < (1u << 20)) large += "\"0123456789abcdef0123456789abcdef\",";
  large += "\"end\"]";
  exchange(recorder, prefix + "6", request("GET", b + "/large.json"), response(b + "/large.json", 200, "application/json"),
           large);
}

}  // namespace

int main() {
  QILDispatcher::sharedDispatcher().registerService<QILNetworkActionService>();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::atomic<bool> stopping{false};
  std::thread feeder([&] {
    bool was = false;
    int round = 0;
    while (!stopping.load()) {
      const bool on = QILNetworkObserver::isEnabled();
      if (on && !was) feed(++round);
      was = on;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int sig = 0;
  sigwait(&set, &sig);
  stopping.store(true);
  feeder.join();
  return 0;
}
