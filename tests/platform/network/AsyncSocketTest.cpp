#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/network/AsyncSocket.h"
#include "platform/dispatch/Queue.h"

using namespace std::chrono_literals;
using platform::AsyncSocket;
using platform::AsyncSocketDelegate;
using platform::Queue;

namespace {

QILBytes bytes(std::string_view text) { return QILBytes(text.begin(), text.end()); }
std::string text(const QILBytes& data) { return std::string(data.begin(), data.end()); }

// Records every event with the thread check, answers time-out questions from a script.
class Recorder : public AsyncSocketDelegate {
 public:
  struct Event {
    std::string what;  // connect, disconnect, write, read, readTimeout, writeTimeout, accept
    long tag = 0;
    QILBytes data{};
    QILOptionalError error{};
    std::string host{};
    std::uint16_t port = 0;
    double elapsed = 0;
    std::size_t done = 0;
    AsyncSocket* socket = nullptr;
  };

  explicit Recorder(Queue& queue) : queue_(queue) {}

  void socketDidConnect(AsyncSocket& s, const std::string& host, std::uint16_t port) override {
    add({.what = "connect", .host = host, .port = port, .socket = &s});
  }
  void socketDidDisconnect(AsyncSocket& s, const QILOptionalError& error) override {
    add({.what = "disconnect", .error = error, .socket = &s});
  }
  void socketDidWriteData(AsyncSocket& s, long tag) override { add({.what = "write", .tag = tag, .socket = &s}); }
  void socketDidReadData(AsyncSocket& s, QILBytes data, long tag) override {
    add({.what = "read", .tag = tag, .data = std::move(data), .socket = &s});
  }
  double shouldTimeoutRead(AsyncSocket& s, long tag, double elapsed, std::size_t done) override {
    return question("readTimeout", s, tag, elapsed, done, readAnswers);
  }
  double shouldTimeoutWrite(AsyncSocket& s, long tag, double elapsed, std::size_t done) override {
    return question("writeTimeout", s, tag, elapsed, done, writeAnswers);
  }
  void socketDidAcceptNewSocket(AsyncSocket& s, std::shared_ptr<AsyncSocket> newSocket) override {
    {
      std::lock_guard lock(mutex_);
      accepted.push_back(newSocket);
    }
    add({.what = "accept", .socket = &s});
  }

  // Waits (with a deadlock guard) until `count` events named `what` were recorded.
  bool waitFor(const std::string& what, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return countLocked(what) >= count; });
  }
  std::size_t count(const std::string& what) {
    std::lock_guard lock(mutex_);
    return countLocked(what);
  }
  std::vector<Event> events(const std::string& what = "") {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      if (what.empty() || e.what == what) out.push_back(e);
    }
    return out;
  }
  int offQueue() {
    std::lock_guard lock(mutex_);
    return offQueue_;
  }
  std::shared_ptr<AsyncSocket> acceptedSocket(std::size_t i = 0) {
    std::lock_guard lock(mutex_);
    return i < accepted.size() ? accepted[i] : nullptr;
  }
  void answerReads(std::deque<double> answers) {
    std::lock_guard lock(mutex_);
    readAnswers = std::move(answers);
  }
  void answerWrites(std::deque<double> answers) {
    std::lock_guard lock(mutex_);
    writeAnswers = std::move(answers);
  }
  void clearAccepted() {
    std::lock_guard lock(mutex_);
    accepted.clear();
  }

 private:
  std::size_t countLocked(const std::string& what) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.what == what;
    return n;
  }
  void add(Event e) {
    std::lock_guard lock(mutex_);
    if (!queue_.isCurrent()) ++offQueue_;
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  double question(const char* what, AsyncSocket& s, long tag, double elapsed, std::size_t done,
                  std::deque<double>& answers) {
    double answer = 0;
    {
      std::lock_guard lock(mutex_);
      if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
      }
    }
    add({.what = what, .tag = tag, .elapsed = elapsed, .done = done, .socket = &s});
    return answer;
  }

  Queue& queue_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  int offQueue_ = 0;
  std::deque<double> readAnswers;
  std::deque<double> writeAnswers;
  std::vector<std::shared_ptr<AsyncSocket>> accepted;
};

// A listener on 127.0.0.1, a client connected to it, and the server side of that connection.
// Both sides deliver to one serial queue, each to its own recorder.
class AsyncSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = AsyncSocket::make(serverEvents, queue);
    ASSERT_EQ(listener->acceptOn("127.0.0.1", 0), std::nullopt);
    port = listener->localPort();
    ASSERT_NE(port, 0);
    client = AsyncSocket::make(clientEvents, queue);
    ASSERT_EQ(client->connectToHost("127.0.0.1", port, 5), std::nullopt);
    ASSERT_TRUE(clientEvents->waitFor("connect"));
    ASSERT_TRUE(serverEvents->waitFor("accept"));
    server = serverEvents->acceptedSocket();
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    // Let events already posted arrive, then check where every one of them ran.
    queue->sync([] {});
    EXPECT_EQ(clientEvents->offQueue(), 0);
    EXPECT_EQ(serverEvents->offQueue(), 0);
    serverEvents->clearAccepted();
  }
  // Waits until everything posted to the delegate queue so far has run.
  void drain() {
    std::this_thread::sleep_for(50ms);
    queue->sync([] {});
  }

  std::shared_ptr<Queue> queue = Queue::serial(".test.asyncsocket");
  std::shared_ptr<Recorder> serverEvents = std::make_shared<Recorder>(*queue);
  std::shared_ptr<Recorder> clientEvents = std::make_shared<Recorder>(*queue);
  std::shared_ptr<AsyncSocket> listener;
  std::shared_ptr<AsyncSocket> client;
  std::shared_ptr<AsyncSocket> server;
  std::uint16_t port = 0;
};

// A unit of exactly n bytes.
AsyncSocket::Framer fixed(std::size_t n) {
  return [n](QILByteView) -> std::optional<std::size_t> { return n; };
}

// A unit made of a 4-byte big-endian length and that many bytes; it says the unit's length as
// soon as the length is there.
AsyncSocket::Framer lengthPrefixed() {
  return [](QILByteView b) -> std::optional<std::size_t> {
    if (b.size() < 4) return std::nullopt;
    return 4 + ((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3]);
  };
}

QILBytes pattern(std::size_t n, unsigned seed) {
  QILBytes data(n);
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>((i * 31 + seed + i / 251) & 0xff);
  return data;
}

TEST_F(AsyncSocketTest, ConnectsAcceptsAndEchoes) {
  const auto connect = clientEvents->events("connect").at(0);
  EXPECT_EQ(connect.host, "127.0.0.1");
  EXPECT_EQ(connect.port, port);
  EXPECT_TRUE(client->isConnected());
  EXPECT_FALSE(client->isDisconnected());
  EXPECT_EQ(client->connectedHost(), "127.0.0.1");
  EXPECT_EQ(client->connectedPort(), port);
  EXPECT_EQ(server->localPort(), port);
  EXPECT_EQ(server->connectedPort(), client->localPort());
  EXPECT_TRUE(server->isConnected());

  server->readDataToData(bytes("\n"), 5, 2);
  client->writeData(bytes("hello\n"), 5, 1);
  ASSERT_TRUE(serverEvents->waitFor("read"));
  EXPECT_EQ(text(serverEvents->events("read")[0].data), "hello\n");
  EXPECT_EQ(serverEvents->events("read")[0].tag, 2);
  EXPECT_EQ(serverEvents->events("read")[0].socket, server.get());
  ASSERT_TRUE(clientEvents->waitFor("write"));
  EXPECT_EQ(clientEvents->events("write")[0].tag, 1);

  client->readDataToData(bytes("\n"), 5, 4);
  server->writeData(qilMakePayload("HELLO\n"), 5, 3);
  ASSERT_TRUE(clientEvents->waitFor("read"));
  EXPECT_EQ(text(clientEvents->events("read")[0].data), "HELLO\n");
  EXPECT_EQ(clientEvents->events("read")[0].tag, 4);
}

TEST_F(AsyncSocketTest, ServesReadsInIssueOrderFromBufferedBytes) {
  server->readDataToData(bytes("\n"), -1, 10);
  server->readDataToData(bytes("\r\n"), -1, 11);
  server->readData(fixed(4), -1, 12);
  client->writeData(bytes("a\nb\r\nwxyzrest"), 5, 1);
  ASSERT_TRUE(serverEvents->waitFor("read", 3));
  // "rest" stays buffered until a read asks for it.
  server->readData(fixed(4), -1, 13);
  ASSERT_TRUE(serverEvents->waitFor("read", 4));
  const std::vector<std::pair<std::string, long>> expected = {{"a\n", 10}, {"b\r\n", 11}, {"wxyz", 12}, {"rest", 13}};
  const auto reads = serverEvents->events("read");
  ASSERT_EQ(reads.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(text(reads[i].data), expected[i].first) << i;
    EXPECT_EQ(reads[i].tag, expected[i].second) << i;
  }
  // Writes complete in order too.
  for (long tag = 20; tag < 25; ++tag) client->writeData(bytes("x"), 5, tag);
  ASSERT_TRUE(clientEvents->waitFor("write", 6));
  const auto writes = clientEvents->events("write");
  for (std::size_t i = 1; i < writes.size(); ++i) EXPECT_EQ(writes[i].tag, static_cast<long>(19 + i));
}

TEST_F(AsyncSocketTest, FindsTerminatorSplitAcrossSegments) {
  const std::string term = "QIL_PACKAGE_END";
  struct Case {
    std::string message;  // ends with the terminator
    std::size_t split;    // bytes in the first segment
  };
  const std::vector<Case> cases = {
      {"abc" + term, 3 + 1},
      {"abc" + term, 3 + term.size() / 2},
      {"abc" + term, 3 + term.size() - 1},
      // A false start of the terminator right before the real one, cut inside the false start.
      {"QIL_PACKQIL_PACKAGE_END", 6},
      {"xxQIL_PACKAGE_ENQIL_PACKAGE_END", 2 + term.size() - 1},
      {term, 0},
  };
  long tag = 100;
  std::size_t writes = 0;
  for (const auto& c : cases) {
    server->readDataToData(bytes(term), 5, tag);
    client->writeData(bytes(c.message.substr(0, c.split)), 5, 0);
    ASSERT_TRUE(clientEvents->waitFor("write", ++writes));
    std::this_thread::sleep_for(5ms);  // lets the first part arrive on its own
    client->writeData(bytes(c.message.substr(c.split)), 5, 0);
    ASSERT_TRUE(clientEvents->waitFor("write", ++writes));
    ASSERT_TRUE(serverEvents->waitFor("read", static_cast<std::size_t>(tag - 99))) << c.message;
    const auto read = serverEvents->events("read").back();
    EXPECT_EQ(text(read.data), c.message) << c.split;
    EXPECT_EQ(read.tag, tag);
    ++tag;
  }
}

TEST_F(AsyncSocketTest, FramerReadsUnitsOfAnyLength) {
  // Frames of 0, 10 and 300000 bytes written in one go, then read with a length-prefix framer.
  const std::vector<std::size_t> sizes = {0, 10, 300000, 1};
  QILBytes stream;
  std::vector<QILBytes> frames;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    QILBytes frame = {static_cast<std::uint8_t>(sizes[i] >> 24), static_cast<std::uint8_t>(sizes[i] >> 16),
                      static_cast<std::uint8_t>(sizes[i] >> 8), static_cast<std::uint8_t>(sizes[i])};
    const QILBytes body = pattern(sizes[i], static_cast<unsigned>(i));
    frame.insert(frame.end(), body.begin(), body.end());
    stream.insert(stream.end(), frame.begin(), frame.end());
    frames.push_back(std::move(frame));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) server->readData(lengthPrefixed(), 5, static_cast<long>(i));
  client->writeData(std::move(stream), 5, 0);
  ASSERT_TRUE(serverEvents->waitFor("read", sizes.size()));
  const auto reads = serverEvents->events("read");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(reads[i].tag, static_cast<long>(i));
    EXPECT_TRUE(reads[i].data == frames[i]) << "frame " << i << " size " << reads[i].data.size();
  }
}

TEST_F(AsyncSocketTest, LargeWriteArrivesIntact) {
  const QILBytes data = pattern(6 << 20, 7);
  server->readData(fixed(data.size()), 10, 1);
  client->writeData(qilMakePayload(data), 10, 2);
  ASSERT_TRUE(serverEvents->waitFor("read"));
  EXPECT_TRUE(serverEvents->events("read")[0].data == data);
  ASSERT_TRUE(clientEvents->waitFor("write"));
  drain();
  EXPECT_EQ(clientEvents->count("write"), 1u);
}

TEST_F(AsyncSocketTest, PeerCloseIsReportedAsClosedAfterBufferedBytesAreRead) {
  client->writeData(bytes("one\ntwo\n"), 5, 1);
  ASSERT_TRUE(clientEvents->waitFor("write"));
  client->disconnect();
  ASSERT_TRUE(clientEvents->waitFor("disconnect"));
  // The bytes sent before the close are still read; the read that cannot complete ends it.
  server->readDataToData(bytes("\n"), 5, 1);
  server->readDataToData(bytes("\n"), 5, 2);
  server->readDataToData(bytes("\n"), 5, 3);
  ASSERT_TRUE(serverEvents->waitFor("disconnect"));
  const auto reads = serverEvents->events("read");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(text(reads[1].data), "two\n");
  const auto error = serverEvents->events("disconnect")[0].error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, platform::kAsyncSocketErrorDomain);
  EXPECT_EQ(error->code, platform::kAsyncSocketClosedError);
  EXPECT_EQ(error->failureReason, "Socket closed by remote peer");
  EXPECT_FALSE(server->isConnected());
}

TEST_F(AsyncSocketTest, DisconnectReportsOnceWithoutErrorAndIgnoresLaterOperations) {
  server->readDataToData(bytes("\n"), -1, 1);
  client->disconnect();
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(client->isDisconnected());
  client->disconnect();
  client->writeData(bytes("late\n"), 5, 9);
  client->readDataToData(bytes("\n"), 5, 9);
  ASSERT_TRUE(clientEvents->waitFor("disconnect"));
  ASSERT_TRUE(serverEvents->waitFor("disconnect"));
  drain();
  const auto events = clientEvents->events();
  ASSERT_EQ(events.size(), 2u);  // connect, disconnect
  EXPECT_EQ(events[1].what, "disconnect");
  EXPECT_EQ(events[1].error, std::nullopt);
  EXPECT_EQ(serverEvents->count("read"), 0u);
  // A closed socket is not reused.
  const auto again = client->connectToHost("127.0.0.1", port, 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, platform::kAsyncSocketBadConfigError);
}

TEST_F(AsyncSocketTest, ReadTimeoutRunsOnlyAtTheHeadOfTheQueue) {
  server->readDataToData(bytes("\n"), -1, 1);   // no time-out
  server->readDataToData(bytes("\n"), 0.05, 2);  // times out once it is served
  std::this_thread::sleep_for(200ms);
  queue->sync([] {});
  EXPECT_EQ(serverEvents->count("readTimeout"), 0u);
  EXPECT_TRUE(server->isConnected());

  client->writeData(bytes("first\n"), 5, 1);
  ASSERT_TRUE(serverEvents->waitFor("disconnect"));
  const auto questions = serverEvents->events("readTimeout");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].tag, 2);
  EXPECT_EQ(serverEvents->events("disconnect")[0].error->code, platform::kAsyncSocketReadTimeoutError);
}

TEST_F(AsyncSocketTest, ReadTimeoutExtensionIsHonoured) {
  serverEvents->answerReads({30});
  server->readDataToData(bytes("\n"), 0.05, 7);
  ASSERT_TRUE(serverEvents->waitFor("readTimeout"));
  client->writeData(bytes("partial"), 5, 1);
  ASSERT_TRUE(clientEvents->waitFor("write"));
  client->writeData(bytes(" line\n"), 5, 2);
  ASSERT_TRUE(serverEvents->waitFor("read"));
  EXPECT_EQ(text(serverEvents->events("read")[0].data), "partial line\n");
  EXPECT_GE(serverEvents->events("readTimeout")[0].elapsed, 0.04);
  EXPECT_TRUE(server->isConnected());
  EXPECT_EQ(serverEvents->count("disconnect"), 0u);
}

TEST_F(AsyncSocketTest, UnextendedReadTimeoutEndsConnectionAndDropsQueuedWork) {
  QILBytes tooMuch(32u << 20, 'w');  // a write that cannot finish while the client reads nothing
  client->writeData(bytes("no newline"), 5, 1);
  ASSERT_TRUE(clientEvents->waitFor("write"));
  // One short extension, then none: asked twice, then disconnected.
  serverEvents->answerReads({0.05, 0});
  server->readDataToData(bytes("\n"), 0.05, 1);
  server->readDataToData(bytes("\n"), -1, 2);
  server->writeData(std::move(tooMuch), -1, 3);
  ASSERT_TRUE(serverEvents->waitFor("disconnect"));
  const auto questions = serverEvents->events("readTimeout");
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].tag, 1);
  EXPECT_EQ(questions[1].done, 10u);
  EXPECT_GE(questions[1].elapsed, 0.09);
  const auto error = serverEvents->events("disconnect")[0].error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::kAsyncSocketReadTimeoutError);
  EXPECT_FALSE(server->isConnected());

  client->writeData(bytes("\nmore\n"), 5, 2);
  client->readDataToData(bytes("never"), -1, 1);
  ASSERT_TRUE(clientEvents->waitFor("disconnect"));  // the peer went away
  drain();
  EXPECT_EQ(serverEvents->count("read"), 0u);
  EXPECT_EQ(serverEvents->count("write"), 0u);
  EXPECT_EQ(serverEvents->count("disconnect"), 1u);
}

TEST_F(AsyncSocketTest, UnextendedWriteTimeoutReportsProgress) {
  const std::size_t size = 32u << 20;  // far more than the kernel buffers while nobody reads
  server->writeData(QILBytes(size, 'w'), 0.5, 5);
  ASSERT_TRUE(serverEvents->waitFor("disconnect"));
  const auto questions = serverEvents->events("writeTimeout");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].tag, 5);
  EXPECT_GT(questions[0].done, 0u);
  EXPECT_LT(questions[0].done, size);
  EXPECT_EQ(serverEvents->events("disconnect")[0].error->code, platform::kAsyncSocketWriteTimeoutError);
  EXPECT_EQ(serverEvents->count("write"), 0u);
}

TEST_F(AsyncSocketTest, ReadThatOutgrowsTheBufferLimitEndsConnection) {
  server->setMaxReadBufferSize(1024);
  server->readDataToData(bytes("\n"), -1, 1);
  client->writeData(QILBytes(4096, 'x'), 5, 1);
  ASSERT_TRUE(serverEvents->waitFor("disconnect"));
  EXPECT_EQ(serverEvents->events("disconnect")[0].error->code, platform::kAsyncSocketReadMaxedOutError);
  EXPECT_EQ(serverEvents->count("read"), 0u);
}

TEST_F(AsyncSocketTest, DelegateCanBeReplacedOrCleared) {
  auto other = std::make_shared<Recorder>(*queue);
  server->setDelegate(other);
  server->readDataToData(bytes("\n"), -1, 1);
  client->writeData(bytes("to other\n"), 5, 1);
  ASSERT_TRUE(other->waitFor("read"));
  EXPECT_EQ(serverEvents->count("read"), 0u);

  server->setDelegate({});
  client->disconnect();
  ASSERT_TRUE(clientEvents->waitFor("disconnect"));
  server->readDataToData(bytes("\n"), -1, 2);  // fails on the peer's close, unseen
  drain();
  EXPECT_EQ(other->count("disconnect"), 0u);
  EXPECT_EQ(serverEvents->count("disconnect"), 0u);
  EXPECT_EQ(other->offQueue(), 0);
}

// A data receiver gets the completed reads and writes on its own queue, in order; the delegate
// keeps the connection events; clearing the receiver gives the data events back.
TEST_F(AsyncSocketTest, DataEventsGoToTheDataReceiverOnItsQueue) {
  auto dataQueue = Queue::serial(".test.asyncsocket.data");
  auto data = std::make_shared<Recorder>(*dataQueue);
  server->setDataReceiver(data, dataQueue);
  server->readDataToData(bytes("\n"), -1, 1);
  server->readDataToData(bytes("\n"), -1, 2);
  server->writeData(bytes("out\n"), 5, 3);
  client->writeData(bytes("one\ntwo\n"), 5, 4);
  ASSERT_TRUE(data->waitFor("read", 2));
  ASSERT_TRUE(data->waitFor("write"));
  const auto reads = data->events("read");
  EXPECT_EQ(text(reads[0].data), "one\n");
  EXPECT_EQ(reads[0].tag, 1);
  EXPECT_EQ(text(reads[1].data), "two\n");
  EXPECT_EQ(data->events("write")[0].tag, 3);

  server->setDataReceiver({}, nullptr);
  server->readDataToData(bytes("\n"), -1, 5);
  client->writeData(bytes("three\n"), 5, 6);
  ASSERT_TRUE(serverEvents->waitFor("read"));
  EXPECT_EQ(text(serverEvents->events("read")[0].data), "three\n");

  server->setDataReceiver(data, dataQueue);
  client->disconnect();
  ASSERT_TRUE(serverEvents->waitFor("disconnect"));
  dataQueue->sync([] {});
  EXPECT_EQ(data->count("disconnect"), 0u);
  EXPECT_EQ(data->count("read"), 2u);
  EXPECT_EQ(serverEvents->count("write"), 0u);
  EXPECT_EQ(data->offQueue(), 0);
}

TEST_F(AsyncSocketTest, DroppedSocketClosesWithoutEventsOrCrash) {
  QILBytes unsent(8u << 20, 'z');
  client->readDataToData(bytes("\n"), 0.2, 1);
  client->readDataToData(bytes("\n"), -1, 2);
  client->writeData(std::move(unsent), -1, 3);
  client.reset();
  server->readDataToData(bytes("never"), -1, 1);
  ASSERT_TRUE(serverEvents->waitFor("disconnect"));
  std::this_thread::sleep_for(250ms);  // past the dropped read's time-out
  drain();
  EXPECT_EQ(clientEvents->count("read"), 0u);
  EXPECT_EQ(clientEvents->count("disconnect"), 0u);
  EXPECT_EQ(clientEvents->count("readTimeout"), 0u);
  // So does a listener, and a socket whose connection is still being made.
  auto connecting = AsyncSocket::make(clientEvents, queue);
  ASSERT_EQ(connecting->connectToHost("127.0.0.1", port, 5), std::nullopt);
  connecting.reset();
  listener.reset();
  drain();
}

TEST(AsyncSocketConnectTest, ImmediateFailuresAreReturned) {
  auto queue = Queue::serial(".test.asyncsocket.connect");
  auto events = std::make_shared<Recorder>(*queue);
  auto busy = AsyncSocket::make(events, queue);
  ASSERT_EQ(busy->acceptOn("127.0.0.1", 0), std::nullopt);
  struct Case {
    std::string name;
    std::function<QILOptionalError()> call;
    std::int64_t code;
  };
  auto fresh = AsyncSocket::make(events, queue);
  const std::vector<Case> cases = {
      {"empty host", [&] { return fresh->connectToHost("", 80, 1); }, platform::kAsyncSocketBadParamError},
      {"port zero", [&] { return fresh->connectToHost("127.0.0.1", 0, 1); }, platform::kAsyncSocketBadParamError},
      {"listening socket", [&] { return busy->connectToHost("127.0.0.1", 80, 1); }, platform::kAsyncSocketBadConfigError},
      {"listen twice", [&] { return busy->acceptOn("127.0.0.1", 0); }, platform::kAsyncSocketBadConfigError},
      {"port in use", [&] { return fresh->acceptOn("127.0.0.1", busy->localPort()); }, platform::kAsyncSocketOtherError},
  };
  for (const auto& c : cases) {
    const QILOptionalError error = c.call();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->domain, platform::kAsyncSocketErrorDomain) << c.name;
    EXPECT_EQ(error->code, c.code) << c.name;
    EXPECT_FALSE(error->failureReason.empty()) << c.name;
  }
  // A failed listen leaves the socket usable.
  EXPECT_EQ(fresh->acceptOn("127.0.0.1", 0), std::nullopt);
  EXPECT_NE(fresh->localPort(), 0);
}

TEST(AsyncSocketConnectTest, ConnectToClosedPortFailsWithSystemError) {
  auto queue = Queue::serial(".test.asyncsocket.refused");
  auto events = std::make_shared<Recorder>(*queue);
  std::uint16_t closedPort = 0;
  {
    auto probe = AsyncSocket::make(events, queue);
    ASSERT_EQ(probe->acceptOn("127.0.0.1", 0), std::nullopt);
    closedPort = probe->localPort();
    probe->disconnect();
    ASSERT_TRUE(events->waitFor("disconnect"));
  }
  auto socket = AsyncSocket::make(events, queue);
  ASSERT_EQ(socket->connectToHost("127.0.0.1", closedPort, 5), std::nullopt);
  ASSERT_TRUE(events->waitFor("disconnect", 2));
  const auto error = events->events("disconnect").back().error;
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, platform::kAsyncSocketOtherError);
  EXPECT_FALSE(error->failureReason.empty());
  EXPECT_EQ(events->count("connect"), 0u);
  EXPECT_TRUE(socket->isDisconnected());
}

TEST(AsyncSocketConnectTest, ConnectAttemptTimesOut) {
  // A listener that never accepts and whose queue is full drops further connection requests,
  // so the next attempt hangs until its time-out.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  auto queue = Queue::serial(".test.asyncsocket.timeout");
  auto events = std::make_shared<Recorder>(*queue);
  auto queued = AsyncSocket::make(events, queue);
  ASSERT_EQ(queued->connectToHost("127.0.0.1", port, 5), std::nullopt);
  ASSERT_TRUE(events->waitFor("connect"));
  auto hanging = AsyncSocket::make(events, queue);
  ASSERT_EQ(hanging->connectToHost("127.0.0.1", port, 0.2), std::nullopt);
  ASSERT_TRUE(events->waitFor("disconnect"));
  const auto disconnect = events->events("disconnect")[0];
  EXPECT_EQ(disconnect.socket, hanging.get());
  ASSERT_TRUE(disconnect.error);
  EXPECT_EQ(disconnect.error->code, platform::kAsyncSocketConnectTimeoutError);
  EXPECT_EQ(events->count("connect"), 1u);
  ::close(fd);
}

TEST(AsyncSocketConnectTest, ConnectsOverIPv6AndByName) {
  // Delivered on the main queue, as the connector has it.
  Queue& queue = Queue::main();
  auto events = std::make_shared<Recorder>(queue);
  struct Case {
    std::string listenOn, connectTo, expectedHost;
  };
  const std::vector<Case> cases = {
      {"::1", "::1", "::1"},
      {"127.0.0.1", "localhost", "127.0.0.1"},
      {"", "127.0.0.1", "127.0.0.1"},
  };
  std::size_t connects = 0;
  for (const auto& c : cases) {
    auto listener = AsyncSocket::make(events, queue);
    if (listener->acceptOn(c.listenOn, 0) && c.listenOn == "::1") continue;  // no IPv6 loopback here
    auto socket = AsyncSocket::make(events, queue);
    ASSERT_EQ(socket->connectToHost(c.connectTo, listener->localPort(), 5), std::nullopt);
    ASSERT_TRUE(events->waitFor("connect", ++connects)) << c.connectTo;
    EXPECT_EQ(events->events("connect").back().host, c.expectedHost);
    EXPECT_EQ(socket->connectedPort(), listener->localPort());
    ASSERT_TRUE(events->waitFor("accept", connects));
  }
  queue.sync([] {});
  events->clearAccepted();
  EXPECT_EQ(events->offQueue(), 0);
}

}  // namespace
