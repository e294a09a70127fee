// The API's HTTP server: httplib's parsing, routing and answers, over connections handled here so
// that clients which are slow to ask, or never ask, cannot take the API away from the others.
//
// A connection holds no worker while it waits for a request. One thread reads the request heads
// of all waiting connections (new ones, and kept-alive ones between requests) as their bytes
// come; a connection goes to a worker only once its whole request head is there, and comes back
// to wait once its answer is sent. A request head must be whole within headTime of the start of
// its wait (the connection's start, or the end of the previous answer): a head that comes a line
// at a time gets no longer than one that comes at once. Past that the connection is closed, with
// a 408 when part of a head came; a head over maxHeadBytes is answered 431 and closed. Past
// maxWaiting waiting connections, or maxWaitingBytes of their heads, the ones that have waited
// longest are closed. An answer, however long (an event stream), keeps its worker while it lasts;
// a request's body is read by its worker, each read within the server's read time-out.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace host {

class ApiServer : public httplib::Server {
 public:
  struct Limits {
    std::size_t workers = 32;
    std::chrono::milliseconds headTime{5000};
    std::size_t maxHeadBytes = 64u << 10;  // (httplib takes header lines of up to 8 KiB)
    // At most this many, and at most a quarter of the descriptors the process may have open.
    std::size_t maxWaiting = 4096;
    std::size_t maxWaitingBytes = 32u << 20;
  };

  explicit ApiServer(const Limits& limits);
  ~ApiServer() override;
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // After a bind: lets the system queue as many new connections as it allows (httplib asks for
  // 5), so that a burst of them is not turned away before they are accepted.
  void widenBacklog();
  // Once listen_after_bind() has returned: closes the waiting connections and waits for the
  // workers to end what they serve. Later connections are closed at once.
  void stopConnections();

 private:
  // httplib hands every accepted connection here (on its accepting thread, see the constructor).
  bool process_and_close_socket(socket_t sock) override;

  struct Connections;
  std::unique_ptr<Connections> connections_;
};

}  // namespace host
