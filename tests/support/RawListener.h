// A bare TCP listener that counts connections and can end them with a reset, so that a peer
// sees its connection fail with an error rather than a clean close. Opened on the calling
// thread, so that a thread inside a network namespace listens there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class RawListener {
 public:
  RawListener() = default;
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // Listens on the IPv4 address (port 0: any free one). False when it cannot.
  bool open(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
  std::uint16_t port() const { return port_; }
  // Stops listening; connections already taken stay.
  void closeListener();
  // Waits for the next connection.
  bool accept(std::chrono::milliseconds timeout);
  // Ends the newest connection with a reset.
  void reset();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

}  // namespace testsupport
