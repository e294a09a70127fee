// The network monitor of tallow-host end to end: a real serve process, a real app linking the
// agent (tallow-netapp, whose network service and recorder work for real and which feeds the
// recorder a fixed script of transactions once monitoring is on), the command line and the HTTP
// API, and a loopback echo server that the recorded requests name, all over loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "host/support/HostProcessFixture.h"
#include "platform/foundation/Base64.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ProcessResult;

// Answers every request with 201 {"ok":true,"n":2} and keeps what arrived, byte for byte.
class EchoServer {
 public:
  struct Seen {
    std::string method, target, body;
    httplib::Headers headers;
  };

  EchoServer() {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
      }
      res.status = 201;
      res.set_content("{\"ok\":true,\"n\":2}", "application/json");
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EchoServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// "2026-01-02T03:04:05[.678](Z|+01:00)".
bool isIsoDateTime(const std::string& text) {
  const auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > text.size()) return false;
    for (std::size_t i = at; i < at + n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
  };
  if (text.size() < 20 || !digits(0, 4) || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2) ||
      text[10] != 'T' || !digits(11, 2) || text[13] != ':' || !digits(14, 2) || text[16] != ':' || !digits(17, 2)) {
    return false;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == start) return false;
  }
  if (at < text.size() && text[at] == 'Z') return at + 1 == text.size();
  return at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && digits(at + 1, 2) && text[at + 3] == ':' &&
         digits(at + 4, 2);
}

// Checks a value against the JSON Schema keywords that the HAR schema of tests/host/data uses
// (type, required, properties, items, enum, minimum, format date-time, local $ref). Appends a
// line for each problem.
void checkSchema(const QILJson& value, const QILJson& schema, const QILJson& root, const std::string& at,
                 std::vector<std::string>& problems) {
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    return checkSchema(value, root["definitions"][ref.substr(ref.rfind('/') + 1)], root, at, problems);
  }
  if (schema.contains("type")) {
    const std::string type = schema["type"];
    const bool ok = (type == "object" && value.is_object()) || (type == "array" && value.is_array()) ||
                    (type == "string" && value.is_string()) || (type == "boolean" && value.is_boolean()) ||
                    (type == "integer" && value.is_number_integer()) || (type == "number" && value.is_number());
    if (!ok) return problems.push_back(at + ": not of type " + type + ": " + value.dump());
  }
  if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end()) {
    problems.push_back(at + ": not one of " + schema["enum"].dump());
  }
  if (schema.contains("minimum") && value.is_number() && value.get<double>() < schema["minimum"].get<double>()) {
    problems.push_back(at + ": below " + schema["minimum"].dump());
  }
  if (schema.value("format", "") == "date-time") {
    if (!isIsoDateTime(value.get<std::string>())) problems.push_back(at + ": no ISO 8601 date-time");
  }
  for (const QILJson& key : schema.value("required", QILJson::array())) {
    if (!value.contains(key.get<std::string>())) problems.push_back(at + ": lacks " + key.get<std::string>());
  }
  if (schema.contains("properties")) {
    for (const auto& [key, sub] : schema["properties"].items()) {
      if (value.contains(key)) checkSchema(value[key], sub, root, at + "." + key, problems);
    }
  }
  if (schema.contains("items")) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      checkSchema(value[i], schema["items"], root, at + "[" + std::to_string(i) + "]", problems);
    }
  }
}

class HostNetworkTest : public hosttest::HostProcessFixture {
 protected:
  void SetUp() override {
    ASSERT_GT(echo.port(), 0);
    startHost();
    app = startApp("tallow-netapp", {{"TALLOW_HOME", tmp.path() + "/netapp"},
                                     {"TALLOW_NETAPP_PORT", std::to_string(echo.port())}});
    ASSERT_TRUE(waitForConnectedApps(1)) << app->errors();
  }

  QILJson api(const std::string& path) {
    httplib::Client client = apiClient();
    client.set_read_timeout(60s);
    auto res = client.Get(path);
    if (!res || res->status != 200) return QILJson();
    return QILJson::parse(res->body, nullptr, false);
  }

  QILJson transactions(const std::string& query = "") {
    const QILJson list = api("/api/v1/apps/1/network" + query);
    return list.is_object() ? list["transactions"] : QILJson::array();
  }

  // Starts monitoring through the command line and waits until the whole script is captured:
  // seven rows (the redirect has two hops), every one finished or failed.
  void capture() {
    const ProcessResult started = cli({"net", "1"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_TRUE(testsupport::eventually([&] {
      const QILJson list = transactions();
      if (list.size() != 7) return false;
      for (const QILJson& t : list) {
        if (t["state"] != 5 && t["state"] != 6) return false;
      }
      return true;
    }, 20s)) << transactions().dump(2);
  }

  QILJson byPath(const std::string& path) {
    for (const QILJson& t : transactions()) {
      const std::string url = t.value("url", "");
      if (url.find(path) != std::string::npos) return t;
    }
    return QILJson();
  }

  EchoServer echo;
  std::unique_ptr<testsupport::BackgroundProcess> app;
};

TEST_F(HostNetworkTest, KeepsEachTransactionDecodedAndFindsItByUrlMethodStatusAndBodyText) {
  capture();
  const QILJson greeting = api("/api/v1/apps/1/network/" + byPath("/greeting")["id"].dump());
  EXPECT_EQ(greeting["method"], "GET");
  EXPECT_EQ(greeting["status"], 200);
  EXPECT_EQ(greeting["mime"], "text/plain");
  EXPECT_EQ(greeting["mechanism"], "-[NSURLSession dataTaskWithRequest:]");
  // The recorder adds the cookies of the app's store for the URL.
  EXPECT_EQ(greeting["requestHeaders"], QILJson::parse(R"([["Accept", "text/plain"], ["Cookie", "session=abc123"]])"));
  EXPECT_NE(greeting["responseHeaders"].dump().find("session=abc123"), std::string::npos);

  const QILJson failed = byPath("/unreachable");
  EXPECT_EQ(failed["state"], 6);
  EXPECT_NE(failed.value("error", "").find("Could not connect"), std::string::npos);
  EXPECT_EQ(failed["responseBody"], "none");

  // The redirect: two hops under one request identifier.
  const QILJson first = byPath("/old"), next = byPath("/new");
  EXPECT_EQ(first["status"], 302);
  EXPECT_EQ(first["hop"], 0);
  EXPECT_EQ(next["hop"], 1);
  EXPECT_EQ(first["requestId"], next["requestId"]);

  // Small text bodies are fetched at once and found by their text; others wait to be asked for.
  ASSERT_TRUE(testsupport::eventually([&] { return byPath("/greeting")["responseBody"] == "kept"; }, 20s));
  EXPECT_EQ(byPath("/large.json")["responseBody"], "on request");

  const struct {
    std::string query;
    std::vector<std::string> paths;
  } cases[] = {
      {"?q=HELLO%20FROM%20THE", {"/greeting"}},  // body text, any case
      {"?q=pixel", {"/pixel.png"}},
      {"?method=post", {"/echo"}},
      {"?status=3xx", {"/old"}},
      {"?status=201", {"/echo"}},
      {"?q=100%25", {}},  // "%" is a character, not a pattern
      {"?status=2xx&method=GET&q=large", {"/large.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> found;
    for (const QILJson& t : transactions(c.query)) {
      const std::string url = t.value("url", "");
      found.push_back(url.substr(url.find('/', 8), url.find_first_of("?", 8) - url.find('/', 8)));
    }
    EXPECT_EQ(found, c.paths);
  }

  // Only what changed after a version.
  const QILJson all = api("/api/v1/apps/1/network");
  EXPECT_TRUE(transactions("?after=" + all["version"].dump()).empty());
}

TEST_F(HostNetworkTest, NetFollowsTheTrafficLiveAndFiltersIt) {
  // --follow switches monitoring on itself and shows each transaction as it changes.
  testsupport::BackgroundProcess follow(hosttest::hostBinary(),
                                        {withApi({"net", "1", "--follow"}), {}});
  ASSERT_TRUE(follow.waitForOutput("Failed", 20s)) << follow.output() << follow.errors();
  ASSERT_TRUE(follow.waitForOutput("/large.json", 20s)) << follow.output();
  EXPECT_NE(follow.output().find("Could not connect to the server."), std::string::npos);
  EXPECT_EQ(follow.stop(SIGINT), 0) << follow.errors();

  const ProcessResult json = cli({"net", "1", "--no-start", "--filter", "PIXEL", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
  const QILJson row = QILJson::parse(json.out, nullptr, false);
  EXPECT_EQ(row.value("mime", ""), "image/png");
  EXPECT_EQ(row.value("receivedBytes", 0), 70);

  // One line per transaction; the POST's shows its body (57 bytes, handed over whole, with no
  // progress reported) as sent and its answer (17 bytes) as received.
  const ProcessResult lines = cli({"net", "1", "--no-start"});
  ASSERT_EQ(lines.exitCode, 0) << lines.err;
  EXPECT_EQ(std::count(lines.out.begin(), lines.out.end(), '\n'), 7) << lines.out;
  const std::size_t echo = lines.out.find("/echo");
  ASSERT_NE(echo, std::string::npos) << lines.out;
  const std::string postLine = lines.out.substr(lines.out.rfind('\n', echo) + 1, echo - lines.out.rfind('\n', echo));
  EXPECT_NE(postLine.find(" 57 B      17 B "), std::string::npos) << postLine;
}

TEST_F(HostNetworkTest, BodiesComeRawWithTheirTypeAndTheCommandLineShowsThem) {
  capture();
  httplib::Client client = apiClient();
  client.set_read_timeout(60s);

  const std::string png = byPath("/pixel.png")["id"].dump();
  auto image = client.Get("/api/v1/apps/1/network/" + png + "/body?part=response");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->status, 200) << image->body;
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(image->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(image->has_header("Content-Disposition"));
  ASSERT_EQ(image->body.size(), 70u);
  EXPECT_EQ(image->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // The large body is fetched from the app on request, whole.
  const std::string large = byPath("/large.json")["id"].dump();
  auto json = client.Get("/api/v1/apps/1/network/" + large + "/body");
  ASSERT_TRUE(json);
  ASSERT_EQ(json->status, 200) << json->body;
  EXPECT_GT(json->body.size(), 1u << 20);
  EXPECT_TRUE(QILJson::parse(json->body, nullptr, false).is_array());
  EXPECT_EQ(byPath("/large.json")["responseBody"], "kept");

  const std::string failed = byPath("/unreachable")["id"].dump();
  auto none = client.Get("/api/v1/apps/1/network/" + failed + "/body");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);

  const std::string post = byPath("/echo")["id"].dump();
  const ProcessResult shown = cli({"net", "1", "show", post});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("X-Quote: it's \"quoted\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"ok\": true"), std::string::npos) << shown.out;  // pretty-printed JSON
  EXPECT_NE(shown.out.find("Request body (57 bytes, application/json)\n{\"name\""), std::string::npos) << shown.out;

  const std::string saved = tmp.path() + "/pixel.png";
  const ProcessResult out = cli({"net", "1", "show", png, "--out", saved});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(testsupport::readFile(saved), image->body);
  EXPECT_NE(cli({"net", "1", "show", png, "--out", saved}).exitCode, 0);  // not replaced without --force

  const ProcessResult cookies = cli({"net", "1", "cookies", "--json"});
  ASSERT_EQ(cookies.exitCode, 0) << cookies.err;
  const QILJson cookie = QILJson::parse(cookies.out.substr(0, cookies.out.find('\n')), nullptr, false);
  EXPECT_EQ(cookie.value("name", ""), "session");
  EXPECT_EQ(cookie.value("HTTPOnly", 0), 1);
  EXPECT_FALSE(cookie.contains("expiresDate"));
}

TEST_F(HostNetworkTest, TheCurlLineOfTheCapturedPostSendsTheSameRequestAgain) {
  capture();
  const QILJson post = api("/api/v1/apps/1/network/" + byPath("/echo")["id"].dump());
  const ProcessResult line = cli({"net", "1", "curl", post["id"].dump()});
  ASSERT_EQ(line.exitCode, 0) << line.err;
  const ProcessResult ran = testsupport::runProcess("/bin/sh", {{"-c", line.out}, {}, 30s});
  ASSERT_EQ(ran.exitCode, 0) << ran.err << "\n" << line.out;
  EXPECT_EQ(ran.out, "{\"ok\":true,\"n\":2}");

  const auto seen = echo.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/echo?q='it''s'&x=$(id)&y=`id`");
  EXPECT_EQ(seen[0].body, "{\"name\": \"it's $(echo no) `echo no`\\nline\", \"raw\": \"a\nb\"}");
  const auto header = seen[0].headers.find("X-Quote");
  ASSERT_NE(header, seen[0].headers.end());
  EXPECT_EQ(header->second, "it's \"quoted\" $(echo no) `echo no` \\ end");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
}

TEST_F(HostNetworkTest, TheHarHoldsEveryTransactionWithItsBodies) {
  capture();
  const std::string file = tmp.path() + "/capture.har";
  const ProcessResult written = cli({"net", "1", "har", "--out", file});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  const QILJson har = QILJson::parse(testsupport::readFile(file), nullptr, false);
  ASSERT_TRUE(har.is_object());
  EXPECT_EQ(har["log"]["version"], "1.2");
  const auto schemaFile = std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "har-1.2.schema.json";
  const QILJson schema = QILJson::parse(testsupport::readFile(schemaFile.string()), nullptr, false);
  ASSERT_TRUE(schema.is_object()) << schemaFile;
  std::vector<std::string> problems;
  checkSchema(har, schema, schema, "har", problems);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  // The check itself catches a broken archive.
  QILJson broken = har;
  broken["log"]["entries"][0]["response"].erase("content");
  broken["log"]["entries"][1]["startedDateTime"] = "yesterday";
  problems.clear();
  checkSchema(broken, schema, schema, "har", problems);
  EXPECT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
  const QILJson& entries = har["log"]["entries"];
  ASSERT_EQ(entries.size(), 7u);
  for (const QILJson& e : entries) {
    const std::string url = e["request"]["url"];
    SCOPED_TRACE(url);
    if (url.find("/pixel.png") != std::string::npos) {
      EXPECT_EQ(e["response"]["content"]["encoding"], "base64");
      const auto bytes = platform::base64Decode(e["response"]["content"]["text"].get<std::string>());
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), 70u);
    }
    if (url.find("/echo") != std::string::npos) {
      EXPECT_EQ(e["request"]["postData"]["mimeType"], "application/json");
      EXPECT_EQ(e["request"]["postData"]["text"], "{\"name\": \"it's $(echo no) `echo no`\\nline\", \"raw\": \"a\nb\"}");
      EXPECT_EQ(e["response"]["content"]["text"], "{\"ok\":true,\"n\":2}");
    }
    if (url.find("/greeting") != std::string::npos) {
      EXPECT_EQ(e["request"]["queryString"], QILJson::parse(R"([{"name": "lang", "value": "en"}])"));
      EXPECT_EQ(e["response"]["cookies"][0]["name"], "session");
      EXPECT_EQ(e["response"]["cookies"][0]["httpOnly"], true);
    }
    if (url.find("/old") != std::string::npos) {
      EXPECT_NE(e["response"]["redirectURL"].get<std::string>().find("/new"), std::string::npos);
    }
  }
}

}  // namespace
