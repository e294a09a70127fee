// The demo's own HTTP server, on a loopback port, for the traffic the demo makes (libcurl
// directly, and the URL-loading layer) so that the host's network view has something to show.
//
// Routes (the one place they are listed):
//   GET  /hello     a short text/plain body; sets the session cookie demo_session (Path=/, HttpOnly)
//   POST /echo      answers the request's body as it came, as application/json
//   GET  /redirect  302 to /hello
//   GET  /large     1 MiB of application/octet-stream
//   GET  /slow      100 bytes of text/plain in 20 pieces, 100 ms apart
// Anything else: 404.
#pragma once

#include <memory>
#include <string>

class DemoServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port); serves on a thread of its own.
  explicit DemoServer(int port = 0);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  bool listening() const;
  int port() const;
  // "http://127.0.0.1:PORT"
  std::string baseURL() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
