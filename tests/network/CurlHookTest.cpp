// The libcurl hooks in real apps: a small libcurl app (tests/apps/curl) runs a fixed script of
// easy and multi requests against a loopback server, without the agent and with it (libcurl
// linked before and after the shared agent, and with the static agent). What the app sees
// must not change, and the agent's records must hold each request and response exactly.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/QILTypes.h"
#include "network/QILHTTPHead.h"
#include "platform/foundation/Base64.h"
#include "platform/urlloading/URLTypes.h"
#include "support/Process.h"

namespace {

using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::runProcess;

const std::string kText = "hello from the loopback server\n";

// Builds 200000 letters that repeat in a pattern broken every 251 bytes by the `i / 251` term:
// byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' because (1757 + 1) % 26 is 16. The content
// depends on the index alone, so the server and the test can each build it and compare.
std::string largeBody() {
  std::string body(200000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

// The server the app talks to: a text, an echo, a redirect and a large body.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/text", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Set-Cookie", "visit=1; Path=/");
      response.set_content(kText, "text/plain; charset=utf-8");
    });
    server_.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.body, request.get_header_value("Content-Type").c_str());
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/text"); });
    server_.Get("/large", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(largeBody(), "application/octet-stream");
    });
    server_.set_tcp_nodelay(true);  // small answers without waiting for an acknowledgement
    // The system picks a free port, so parallel test runs do not collide. The port must be known
    // before the thread starts, since `run` hands it to the app.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket listens from bind_to_any_port on; the loop only needs to be running.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~LoopbackServer() {
    // `stop` has to come before `join`: the thread sits in the listen loop and returns from it
    // once the server is stopped. The join also has to happen here, because destroying a joinable
    // `std::thread` terminates the process.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
 public:
  ClosedPort() {
    // The socket stays open for the object's lifetime. That keeps the port reserved, so nothing
    // else can start listening there while the app tries to connect.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The address was bound with port 0, so the system chose the port; `getsockname` is what
    // reveals it, in network byte order.
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What one run of the app leaves behind. `records` stays null when the mode is empty, while
// `cache` is filled in regardless, even if the app was never told about that directory.
struct AppRun {
  ProcessResult result;
  QILJson records;
  std::string cache;
};

// GoogleTest makes a new fixture for each test, so the server, the ports and the directory are
// shared by the runs within one test but not between tests. Transcripts are therefore compared
// among runs that talked to the same ports.
class CurlHook : public ::testing::Test {
 protected:
  // mode: "" (no monitoring), "1" (monitoring on), "off" (hooks installed, monitoring off).
  AppRun run(const std::string& variant, const std::string& mode) {
    ProcessOptions options;
    options.args = {"-QILAutoConnectEnabled", "NO"};
    options.env["TALLOW_CURLAPP_PORT"] = std::to_string(server.port());
    options.env["TALLOW_CURLAPP_CLOSED_PORT"] = std::to_string(closed.port());
    // The home directory depends on the variant alone, so runs of one variant in different modes
    // share it. Records and cache paths also carry the mode, which keeps one run's output from
    // being read as another's.
    options.env["TALLOW_HOME"] = dir.path() + "/home-" + variant;
    options.timeout = std::chrono::seconds(60);
    AppRun made;
    const std::string records = dir.path() + "/records-" + variant + "-" + mode + ".json";
    made.cache = dir.path() + "/cache-" + variant + "-" + mode;
    if (!mode.empty()) {
      options.env["TALLOW_CURLAPP_MONITOR"] = mode;
      options.env["TALLOW_CURLAPP_RECORDS"] = records;
      options.env["TALLOW_CURLAPP_CACHE"] = made.cache;
    }
    made.result = runProcess(testsupport::binDir() + "/tallow-curlapp-" + variant, options);
    // Parsing is told not to throw: malformed text gives a discarded value, for which `is_array()`
    // is false, so the tests report it as an ordinary failure.
    if (!mode.empty()) made.records = QILJson::parse(testsupport::readFile(records), nullptr, false);
    return made;
  }
  // Runs the plain app on first use and keeps its output for the rest of the test. The exit code
  // is checked with EXPECT because ASSERT macros need a function that returns void.
  const std::string& plainTranscript() {
    if (plain_.empty()) {
      ProcessResult result = run("plain", "").result;
      EXPECT_EQ(result.exitCode, 0) << result.err;
      plain_ = result.out;
    }
    return plain_;
  }

  LoopbackServer server;
  ClosedPort closed;
  testsupport::TempDir dir;

 private:
  std::string plain_;
};

const std::vector<std::string> kVariants = {"curlfirst", "agentfirst", "static"};

TEST_F(CurlHook, TheAppSeesExactlyWhatItSeesWithoutTheAgent) {
  const std::string& expected = plainTranscript();
  // These markers guard against a hollow pass: if the plain app printed nothing or stopped early,
  // the comparisons below could still succeed.
  ASSERT_NE(expected.find("== easy get"), std::string::npos) << expected;
  ASSERT_NE(expected.find("== multi socket /large"), std::string::npos) << expected;
  for (const std::string& variant : kVariants) {
    for (const std::string mode : {"", "1", "off"}) {
      SCOPED_TRACE(variant + " monitoring=" + mode);
      AppRun made = run(variant, mode);
      EXPECT_EQ(made.result.exitCode, 0) << made.result.err;
      EXPECT_EQ(made.result.out, expected);
      // With monitoring off the app must still write its records, as an empty array; text that
      // does not parse would not compare equal to one.
      if (mode == "off") {
        EXPECT_EQ(made.records, QILJson::array());
      }
    }
  }
}

// One transaction as the records tell it.
struct Seen {
  std::vector<int> states;
  std::vector<platform::URLRequest> requests;
  std::vector<platform::HTTPURLResponse> responses;
  std::set<std::string> mechanisms;
  std::string error;
  // Overwritten by each record that carries a length, so the last one wins. The checks below
  // therefore need the final record to hold the total, not the size of its own chunk.
  std::int64_t received = 0;
};

// Groups the records by request identifier, keeping their order within each group. Records without
// an identifier gather under the empty string and would upset the expected transaction count. Both
// `transactionState` and `transactionData` must be present, because `operator[]` on a const JSON
// value cannot add a missing key.
std::map<std::string, Seen> transactions(const QILJson& records) {
  std::map<std::string, Seen> seen;
  for (const QILJson& record : records) {
    Seen& one = seen[record.value("requestID", "")];
    const QILJson& data = record["transactionData"];
    one.states.push_back(std::stoi(record["transactionState"].get<std::string>()));
    if (data.contains("request")) {
      // Data that cannot be decoded or unarchived is skipped here and shows up later as a missing
      // request or response.
      auto bytes = platform::base64Decode(data["request"].get<std::string>());
      if (auto request = bytes ? platform::URLRequest::unarchivedFromData(*bytes) : std::nullopt) {
        one.requests.push_back(*request);
      }
    }
    if (data.contains("response")) {
      auto bytes = platform::base64Decode(data["response"].get<std::string>());
      if (auto response = bytes ? platform::HTTPURLResponse::unarchivedFromData(*bytes) : std::nullopt) {
        one.responses.push_back(*response);
      }
    }
    if (data.contains("requestMechanism")) one.mechanisms.insert(data["requestMechanism"].get<std::string>());
    if (data.contains("error")) one.error = data["error"].get<std::string>();
    if (data.contains("receivedDataLength")) one.received = std::stoll(data["receivedDataLength"].get<std::string>());
  }
  return seen;
}

// The marker for an absent value keeps a body that was not recorded distinct from an empty one.
std::string text(const std::optional<QILBytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// The states of one hop: Started, [Sending Body...], Response Received, Receiving Data...,
// then Finished or Failed (Failed may come before any response).
bool wellOrdered(const std::vector<int>& states) {
  // Each pass of the outer loop consumes one hop, so a redirect such as 1,3,5,1,3,4,5 takes two
  // passes and 1,6 takes one. 1,4,5 is rejected because data came before a response, and 1,3
  // because the hop never ends. An empty list passes, as does 1,5, so callers must check for the
  // response themselves.
  std::size_t i = 0;
  while (i < states.size()) {
    if (states[i++] != 1) return false;
    while (i < states.size() && states[i] == 2) ++i;
    if (i < states.size() && states[i] == 3) {
      ++i;
      while (i < states.size() && states[i] == 4) ++i;
    }
    if (i >= states.size() || (states[i] != 5 && states[i] != 6)) return false;
    ++i;
  }
  return true;
}

TEST_F(CurlHook, RecordsHoldEveryRequestAndResponseExactly) {
  const std::string port = std::to_string(server.port());
  const std::string base = "http://127.0.0.1:" + port;
  for (const std::string& variant : kVariants) {
    SCOPED_TRACE(variant);
    AppRun made = run(variant, "1");
    ASSERT_EQ(made.result.exitCode, 0) << made.result.err;
    ASSERT_TRUE(made.records.is_array()) << made.records;
    std::map<std::string, Seen> seen = transactions(made.records);
    // Easy: get, post fields, post read, redirect, closed port, large, reused twice; each multi
    // script: text, large, echo, redirect.
    EXPECT_EQ(seen.size(), 16u);

    // Reads the body stored under the transaction's identifier, or gives nothing if there is no
    // such file.
    auto body = [&](const std::string& id) {
      std::optional<QILBytes> bytes;
      const std::string path = made.cache + "/" + id;
      if (std::filesystem::exists(path)) {
        std::string content = testsupport::readFile(path);
        bytes = QILBytes(content.begin(), content.end());
      }
      return bytes;
    };
    int easy = 0, multi = 0, echoes = 0, redirects = 0, failures = 0, larges = 0;
    for (const auto& [id, one] : seen) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(wellOrdered(one.states)) << QILJson(one.states).dump();
      ASSERT_FALSE(one.requests.empty());
      const platform::URLRequest& first = one.requests.front();
      ASSERT_TRUE(first.url.has_value());
      const std::string path = first.url->path();
      EXPECT_EQ(first.url->host(), "127.0.0.1");
      // A failed transaction names no mechanism; the others must name a single one throughout,
      // which the set makes visible as a size of 1.
      EXPECT_EQ(one.mechanisms.size(), one.states.back() == 6 ? 0u : 1u);
      if (one.mechanisms.contains("libcurl easy")) ++easy;
      if (one.mechanisms.contains("libcurl multi")) ++multi;

      // The refused connection has no response to examine, so its checks end here, before the ones
      // that need a response.
      if (one.states.back() == 6) {
        ++failures;
        EXPECT_EQ(first.url->absoluteString(), "http://127.0.0.1:" + std::to_string(closed.port()) + "/text");
        EXPECT_FALSE(one.error.empty());
        continue;
      }
      EXPECT_EQ(first.valueForHTTPHeaderField("Host"), "127.0.0.1:" + port);
      ASSERT_FALSE(one.responses.empty());
      // After a redirect the last response belongs to the second hop, so 200 is expected for that
      // path too.
      const platform::HTTPURLResponse& last = one.responses.back();
      EXPECT_EQ(last.statusCode, 200);
      if (path == "/echo") {
        ++echoes;
        EXPECT_EQ(first.HTTPMethod, "POST");
        ASSERT_TRUE(first.HTTPBody.has_value());
        const std::string sent = text(first.HTTPBody);
        EXPECT_TRUE(sent == "{\"name\":\"tallow\",\"n\":1}" || sent == "body=from+a+read+callback&n=2" ||
                    sent == "multi=1&copied=yes")
            << sent;
        EXPECT_EQ(text(body(id)), sent);  // echoed back
        // The echo handler answers with the Content-Type it received, so this compares the
        // recorded request header with what really reached the server.
        EXPECT_EQ(last.allHeaderFields.valueForHTTPHeaderField("Content-Type"),
                  first.valueForHTTPHeaderField("Content-Type"));
        if (sent.starts_with("{")) {
          EXPECT_EQ(first.valueForHTTPHeaderField("X-Curlapp"), "fields");
          EXPECT_EQ(first.valueForHTTPHeaderField("Content-Type"), "application/json");
          EXPECT_EQ(first.valueForHTTPHeaderField("Content-Length"), std::to_string(sent.size()));
        }
        // The read callback's body goes out chunked, yet the recorded body above must equal the
        // plain text, without chunk framing.
        if (sent.starts_with("body=")) {
          EXPECT_EQ(first.valueForHTTPHeaderField("Transfer-Encoding"), "chunked");
        }
      } else if (path == "/redirect") {
        ++redirects;
        // The 302 closes the first hop (Response Received, Finished without a body), then the
        // second hop starts under the same identifier.
        ASSERT_GE(one.states.size(), 7u);
        // The shortest valid sequence is 1,3,5,1,3,4,5. Just the first five states are fixed, as
        // the number of Receiving Data records after them can vary.
        EXPECT_EQ(std::vector<int>(one.states.begin(), one.states.begin() + 5), (std::vector<int>{1, 3, 5, 1, 3}));
        ASSERT_EQ(one.requests.size(), 2u);
        ASSERT_EQ(one.responses.size(), 2u);
        EXPECT_EQ(one.responses[0].statusCode, 302);
        // The header keeps the relative form the server sent, while the second request must carry
        // the resolved absolute URL.
        EXPECT_EQ(one.responses[0].allHeaderFields.valueForHTTPHeaderField("Location"), "/text");
        EXPECT_EQ(one.requests[1].url->absoluteString(), base + "/text");
        EXPECT_EQ(text(body(id)), kText);
      } else if (path == "/large") {
        ++larges;
        EXPECT_EQ(one.received, 200000);
        EXPECT_EQ(text(body(id)), largeBody());
        EXPECT_EQ(last.expectedContentLength, 200000);
      } else {
        // This branch takes whatever path is left, so an unexpected one fails here.
        EXPECT_EQ(path, "/text");
        EXPECT_EQ(first.HTTPMethod, "GET");
        EXPECT_FALSE(first.HTTPBody.has_value());
        EXPECT_EQ(text(body(id)), kText);
        EXPECT_EQ(last.MIMEType, "text/plain");
        EXPECT_EQ(last.textEncodingName, "utf-8");
        EXPECT_EQ(last.allHeaderFields.valueForHTTPHeaderField("Set-Cookie"), "visit=1; Path=/");
        EXPECT_EQ(one.received, static_cast<std::int64_t>(kText.size()));
      }
    }
    // Eight easy transfers run, but the one to the closed port fails and names no mechanism,
    // leaving 7. The echoes are two easy ones plus one from each of the two multi scripts;
    // redirects and large bodies are one easy plus two multi.
    EXPECT_EQ(easy, 7);
    EXPECT_EQ(multi, 8);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(echoes, 4);
    EXPECT_EQ(redirects, 3);
    EXPECT_EQ(larges, 3);
  }
}

TEST(HTTPHead, RequestHeads) {
  struct Case {
    std::string block;
    bool parses;
    std::string method;
    std::vector<platform::HTTPHeaderFields::Field> fields;
  };
  // The accepted cases show that repeated names merge under the first spelling ("1, 2"), lines
  // without a colon are dropped, values are trimmed, and neither a closing blank line nor the text
  // after one matters. A missing version, empty input or an invalid character in the method is
  // rejected.
  const std::vector<Case> cases = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: h:1\r\nAccept: */*\r\n\r\n", true, "GET", {{"Host", "h:1"}, {"Accept", "*/*"}}},
      {"POST / HTTP/2\r\nX-A: 1\r\nx-a: 2\r\n\r\nbody", true, "POST", {{"X-A", "1, 2"}}},
      {"PUT /x HTTP/1.1\r\nno colon here\r\nB:  spaced \r\n", true, "PUT", {{"B", "spaced"}}},
      {"GET /x\r\n\r\n", false, "", {}},
      {"", false, "", {}},
      {"G(T / HTTP/1.1\r\n\r\n", false, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    auto head = QILHTTPRequestHead::parse(c.block);
    ASSERT_EQ(head.has_value(), c.parses);
    if (!head) continue;
    EXPECT_EQ(head->method, c.method);
    // The comparison covers the order of the fields as well as their names and values.
    EXPECT_EQ(head->fields.fields(), c.fields);
  }
}

// The reader hands out a head when the blank line arrives and nothing before that. One reader is
// fed throughout, so the steps depend on their order: an informational head must not leak into the
// 200 that follows it.
TEST(HTTPHead, ResponseHeadsLineByLine) {
  QILHTTPResponseHeadReader reader;
  EXPECT_FALSE(reader.feed("stray: before any status\r\n"));
  EXPECT_FALSE(reader.feed("HTTP/1.1 100 Continue\r\n"));
  auto informational = reader.feed("\r\n");
  ASSERT_TRUE(informational);
  EXPECT_TRUE(informational->informational());
  EXPECT_FALSE(reader.feed("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(reader.feed("Content-Type: Text/HTML; charset=\"ISO-8859-1\"\r\n"));
  EXPECT_FALSE(reader.feed("Content-Length: 12\r\n"));
  EXPECT_FALSE(reader.feed("Set-Cookie: a=1\r\n"));
  EXPECT_FALSE(reader.feed("Set-Cookie: b=2\r\n"));
  auto head = reader.feed("\r\n");
  ASSERT_TRUE(head);
  platform::HTTPURLResponse response = head->response(platform::URL::URLWithString("http://h/"));
  EXPECT_EQ(response.statusCode, 200);
  // Type and charset come out in lower case, and the charset without its quotes.
  EXPECT_EQ(response.MIMEType, "text/html");
  EXPECT_EQ(response.textEncodingName, "iso-8859-1");
  EXPECT_EQ(response.expectedContentLength, 12);
  EXPECT_EQ(response.allHeaderFields.valueForHTTPHeaderField("set-cookie"), "a=1, b=2");
  // Once a head is complete, further field lines are ignored, and a status line without a numeric
  // code does not open a new head.
  EXPECT_FALSE(reader.feed("Trailer: after the head\r\n"));
  EXPECT_FALSE(reader.feed("HTTP/1.1 abc\r\n"));
  EXPECT_FALSE(reader.inHead());
  EXPECT_FALSE(reader.feed("HTTP/2 404\r\n"));
  auto notFound = reader.feed("\r\n");
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->statusCode, 404);
  // Without a Content-Length the expected length is -1, not 0, and a response can be made without
  // a URL.
  EXPECT_EQ(notFound->response(std::nullopt).expectedContentLength, -1);
}

}  // namespace
