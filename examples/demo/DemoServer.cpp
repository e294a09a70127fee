#include "DemoServer.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

struct DemoServer::State {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> listenEnded{false};
  int port = -1;
  std::atomic<unsigned> sessions{0};
};

DemoServer::DemoServer(int port) : state_(std::make_unique<State>()) {
  httplib::Server& server = state_->server;
  State* state = state_.get();
  server.Get("/hello", [state](const httplib::Request&, httplib::Response& response) {
    const unsigned session = ++state->sessions;
    response.set_header("Set-Cookie", "demo_session=s" + std::to_string(session) + "; Path=/; HttpOnly");
    response.set_content("Hello from the tallow-demo server.\n", "text/plain; charset=utf-8");
  });
  server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body, "application/json");
  });
  server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/hello"); });
  server.Get("/large", [](const httplib::Request&, httplib::Response& response) {
    std::string body(1u << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + i % 26);
    response.set_content(body, "application/octet-stream");
  });
  // A body that trickles in for two seconds: a request the app can cancel half-way.
  server.Get("/slow", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      static constexpr char kPiece[] = "slow\n";
      if (offset >= 20 * (sizeof kPiece - 1)) {
        sink.done();
        return true;
      }
      if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.write(kPiece, sizeof kPiece - 1);
    });
  });
  server.set_tcp_nodelay(true);  // small answers without waiting for an acknowledgement
  server.set_keep_alive_timeout(1);  // an idle client does not hold a worker (or the stop) for long
  if (port == 0) {
    state_->port = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    state_->port = port;
  }
  if (state_->port <= 0) return;
  state_->thread = std::thread([state] {
    state->server.listen_after_bind();
    state->listenEnded = true;
  });
  // stop() does nothing until the server's loop has begun; waiting for it keeps an early stop
  // from leaving the loop (and the join in the destructor) running for good.
  while (!server.is_running() && !state_->listenEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

DemoServer::~DemoServer() {
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

bool DemoServer::listening() const { return state_->port > 0; }
int DemoServer::port() const { return state_->port; }
std::string DemoServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
