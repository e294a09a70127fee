// The API's connections under clients that are slow to ask, or never ask: others are answered
// meanwhile, a request head gets a fixed time however it trickles in, and long answers (event
// streams) are not cut by it. Raw sockets on loopback play the clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/support/InProcessHost.h"
#include "host/support/TestAgent.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The API's time for a whole request head (ApiServer::Limits::headTime).
constexpr auto kHeadTime = 5s;

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool sendText(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `until` is in what was read, the peer closes, or the time is up; what was read.
// With an empty `until`: to the peer's close.
std::string readFrom(int fd, const std::string& until, Clock::duration timeout, bool* closed = nullptr) {
  std::string text;
  const auto deadline = Clock::now() + timeout;
  if (closed) *closed = false;
  while (until.empty() || text.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

class HttpApiConnectionsTest : public hosttest::InProcessHostTest {
 protected:
  std::string get(const std::string& path, const std::string& extra = "") const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n" + extra + "\r\n";
  }

  void SetUp() override {
    // Room for both ends of many connections in this one process.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    fileLimit = files.rlim_cur;
    ASSERT_NO_FATAL_FAILURE(startHost());
  }

  void TearDown() override {
    for (int fd : held) ::close(fd);
    held.clear();
    InProcessHostTest::TearDown();
  }

  int open() {
    const int fd = connectTo(api->port());
    if (fd >= 0) held.push_back(fd);
    return fd;
  }

  rlim_t fileLimit = 0;
  std::vector<int> held;
};

// Thousands of connections that never send a byte and 40 clients that send their head a header
// line every 2 s (they would take 40 s) hold the API while a normal request is made: it is
// answered within a couple of seconds. The slow clients are cut at the head's time (408), not
// kept while their lines go on, and an event stream opened before them outlives that time and
// still carries its events.
TEST_F(HttpApiConnectionsTest, SlowAndSilentClientsLeaveTheApiAnsweringOthers) {
  const int stream = open();
  ASSERT_GE(stream, 0);
  ASSERT_TRUE(sendText(stream, get("/api/v1/host/stream")));
  ASSERT_NE(readFrom(stream, "event: apps", 5s).find("event: apps"), std::string::npos);
  const auto streamStart = Clock::now();

  // Both ends of each connection are in this process.
  const std::size_t silent = std::min<std::size_t>(10000, (fileLimit - 1000) / 2);
  for (std::size_t i = 0; i < silent; ++i) ASSERT_GE(open(), 0) << "connection " << i << " of " << silent;

  constexpr int kSlow = 40;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(open());
    ASSERT_GE(slow.back(), 0);
    ASSERT_TRUE(sendText(slow.back(), "GET /api/v1/host HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  const auto slowStart = Clock::now();
  // A header line from each every 2 s, for up to 40 s.
  struct Lines {
    std::atomic<bool> done{false};
    std::thread thread;
    ~Lines() {
      done = true;
      thread.join();
    }
  } lines;
  lines.thread = std::thread([&] {
    for (int line = 0; line < 20 && !lines.done; ++line) {
      for (int i = 0; i < 50 && !lines.done; ++i) std::this_thread::sleep_for(40ms);
      for (int fd : slow) (void)::send(fd, "X-Slow: still coming\r\n", 22, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  std::this_thread::sleep_for(500ms);  // their first lines are in

  httplib::Client client = this->client();
  client.set_connection_timeout(3s);
  client.set_read_timeout(3s);
  const auto asked = Clock::now();
  auto res = client.Get("/api/v1/host");
  ASSERT_TRUE(res) << "no answer within 3 s: " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(Clock::now() - asked, 3s);

  // Each slow client is answered 408 and closed once the head's time is over, well before its
  // lines would have ended.
  for (int fd : slow) {
    bool closed = false;
    const std::string answer = readFrom(fd, "", slowStart + kHeadTime + 5s - Clock::now(), &closed);
    EXPECT_TRUE(closed) << "a slow client is still connected";
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  }

  // The stream outlived the head's time: an app that connects now is still announced on it.
  std::this_thread::sleep_until(streamStart + kHeadTime + 1s);
  auto agent = hosttest::TestAgent::make();
  ASSERT_TRUE(agent->connect(server->port()));
  EXPECT_NE(readFrom(stream, "event: apps", 5s).find("event: apps"), std::string::npos);
}

// The connections' own handling keeps what HTTP/1.1 clients rely on: several requests on one
// kept-alive connection, a request sent at once after another (read together), a large head;
// a head over the bound is refused.
TEST_F(HttpApiConnectionsTest, KeptAliveBackToBackAndLargeRequestsAreAnswered) {
  {
    httplib::Client client = this->client();
    client.set_keep_alive(true);
    client.set_read_timeout(5s);
    for (int i = 0; i < 3; ++i) {
      auto res = client.Get("/api/v1/apps");
      ASSERT_TRUE(res) << i;
      EXPECT_EQ(res->status, 200) << i;
    }
  }
  // Seven header lines of 8000 bytes (httplib's own bound for a line is 8 KiB).
  std::string largeHeaders;
  for (int i = 0; i < 7; ++i) largeHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  // Exactly the bound without the head's end (nothing left unread when the API closes).
  const std::string start = "GET /api/v1/host HTTP/1.1\r\nX-Filler: ";
  const std::string overLimit = start + std::string((64 << 10) - start.size(), 'a');
  const struct {
    const char* name;
    std::string request;
    std::vector<std::string> answers;  // the status lines expected, in order
  } cases[] = {
      {"two requests in one write", get("/api/v1/host") + get("/api/v1/apps", "Connection: close\r\n"),
       {"HTTP/1.1 200", "HTTP/1.1 200"}},
      {"a head of 56 KiB", get("/api/v1/host", largeHeaders + "Connection: close\r\n"), {"HTTP/1.1 200"}},
      {"a head over 64 KiB", overLimit, {"HTTP/1.1 431"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = open();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, c.request));
    bool closed = false;
    const std::string text = readFrom(fd, "", 10s, &closed);
    EXPECT_TRUE(closed);
    std::size_t at = 0;
    for (const std::string& status : c.answers) {
      at = text.find(status, at);
      ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
      at += status.size();
    }
  }
}

}  // namespace
