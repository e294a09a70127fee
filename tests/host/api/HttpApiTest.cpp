// The host's HTTP API in process: a HostServer with its API on loopback, a test agent made of
// the protocol code, and requests made with an HTTP client.
#include <arpa/inet.h>
#include <httplib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "host/api/HttpApi.h"
#include "host/serve/HostServer.h"
#include "host/store/Sqlite.h"
#include "host/support/InProcessHost.h"
#include "platform/foundation/PropertyList.h"
#include "host/support/TestAgent.h"
#include "protocol/QILProtocol.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace {

using namespace std::chrono_literals;
using hosttest::TestAgent;

class HttpApiTest : public hosttest::InProcessHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startHost());
    agent = TestAgent::make();
    ASSERT_TRUE(agent->connect(server->port()));
    ASSERT_TRUE(testsupport::eventually([&] { return server->apps().size() == 1; }, 5s));
  }

  // Starts an echo call; its id.
  std::string startEcho(const QILJson& userinfo) {
    const QILJson request = {{"service", "qil.default"}, {"action", "echo"}, {"userinfo", userinfo}};
    auto res = client().Post("/api/v1/apps/1/calls", request.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 202);
    return res ? QILJson::parse(res->body).value("call", "") : "";
  }

  // Polls a started call until it has ended; its last answer (null when there was none).
  QILJson waitForCall(const std::string& id, const std::string& query = "") {
    QILJson last;
    testsupport::eventually(
        [&] {
          auto res = client().Get("/api/v1/calls/" + id + query);
          last = res ? QILJson::parse(res->body, nullptr, false) : QILJson();
          return last.is_object() && last.value("state", "") != "running";
        },
        10s);
    return last;
  }

  std::shared_ptr<TestAgent> agent;
};

// The server alone: each round starts an API of its own over it.
class HttpApiStopTest : public hosttest::InProcessHostTest {
 protected:
  void SetUp() override { startServer(); }
};

// A stop that comes right after the start (a signal as soon as the host is up) ends the API:
// the server's loop may not have begun yet, and a stop it never saw would leave stop() waiting
// for good.
TEST_F(HttpApiStopTest, AStopRightAfterTheStartEnds) {
  for (int i = 0; i < 50; ++i) {
    auto stopped = std::async(std::launch::async, [&] {
      host::HttpApi api(server, token);
      if (api.start(0)) return false;
      api.stop();
      return true;
    });
    if (stopped.wait_for(10s) != std::future_status::ready) {
      // The hung stop cannot be undone; the process ends here rather than at the harness's limit.
      std::fprintf(stderr, "stop() did not end (round %d)\n", i);
      std::_Exit(1);
    }
    EXPECT_TRUE(stopped.get());
  }
}

// A page of another site may make the browser send GET requests here; they must not take a
// call's result (or hold an event stream). The command line and the API's own page may.
TEST_F(HttpApiTest, RequestsOfOtherSitesPagesAreRefusedWithoutEffect) {
  const std::string own = "http://127.0.0.1:" + std::to_string(api->port());
  const std::string ownByName = "http://localhost:" + std::to_string(api->port());
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 200},
      {{{"Origin", own}}, 200},
      {{{"Origin", ownByName}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + std::to_string(api->port() + 1)}}, 403},
      {{{"Origin", "http://127.0.0.1"}}, 403},
      {{{"Origin", "https://127.0.0.1:" + std::to_string(api->port())}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Origin", own}, {"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.headers) trace += name + ": " + value + "; ";
    SCOPED_TRACE(trace);
    const std::string id = startEcho({{"n", 1}});
    ASSERT_FALSE(id.empty());
    // Wait for the answer without taking it: a request that is refused must leave it there.
    ASSERT_TRUE(testsupport::eventually([&] { return server->sessionsInFlight(1) == 0; }, 5s));
    auto res = client().Get("/api/v1/calls/" + id, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    auto apps = client().Get("/api/v1/apps", c.headers);
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->status, c.status) << apps->body;
    if (c.status == 403) {
      EXPECT_NE(QILJson::parse(res->body).value("error", "").find("tallow-host does not answer requests"), std::string::npos)
          << res->body;
      // The result is still there for its caller.
      auto mine = client().Get("/api/v1/calls/" + id);
      ASSERT_TRUE(mine);
      EXPECT_EQ(mine->status, 200);
      EXPECT_EQ(QILJson::parse(mine->body)["body"], QILJson({{"n", 1}}));
    } else {
      EXPECT_EQ(QILJson::parse(res->body)["body"], QILJson({{"n", 1}}));
    }
    EXPECT_EQ(client().Get("/api/v1/calls/" + id)->status, 404);  // given once
  }
}

// Payloads as raw bytes: the call's JSON in a header and the payload as the body; the answer's
// payload fetched on its own, once.
TEST_F(HttpApiTest, BodiesNestedTooDeepAreRefusedAndTheApiGoesOn) {
  const std::string nested = std::string(70000, '[') + std::string(70000, ']');
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/api/v1/apps/1/call", R"({"service":"qil.default","action":"echo","userinfo":{"k":)" + nested + "}}"},
      {"/api/v1/apps/1/calls", R"({"service":"qil.default","action":"echo","userinfo":{"k":)" + nested + "}}"},
      {"/api/v1/apps/1/defaults", R"({"key":"k","type":"array","value":)" + nested + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client().Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body.substr(0, 200);
  }
  auto apps = client().Get("/api/v1/apps");
  ASSERT_TRUE(apps);
  EXPECT_EQ(apps->status, 200);
}

// The page hands the host a file's property list to read: binary and XML alike come back as
// the JSON the defaults have; other bytes are refused with a reason.
TEST_F(HttpApiTest, PropertyListBytesAreDecodedAsJson) {
  const platform::PlistValue value(platform::PlistDictionary{
      {"name", platform::PlistValue("garden")},
      {"count", platform::PlistValue(3)},
      {"when", platform::PlistValue(platform::PlistDate{0})},
      {"bytes", platform::PlistValue(QILBytes{0, 1, 0xff})}});
  const auto binary = platform::binaryPropertyList(value);
  const auto xml = platform::xmlPropertyList(value);
  ASSERT_TRUE(binary && xml);
  const QILJson expected = {{"type", "dict"},
                            {"value", {{"name", "garden"}, {"count", 3}, {"when", "1970-01-01T00:00:00Z"}, {"bytes", "AAH/"}}}};
  for (const std::string& body : {std::string(binary->begin(), binary->end()), *xml}) {
    auto res = client().Post("/api/v1/plist", body, "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(QILJson::parse(res->body), expected);
  }
  for (const std::string& body : {std::string("bplist00 cut short"), std::string("not a plist"), std::string()}) {
    auto res = client().Post("/api/v1/plist", body, "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_EQ(QILJson::parse(res->body).value("error", ""), "the bytes are no property list");
  }
}

// An SQLite file of the app is fetched through its sandbox service and read on the host.
TEST_F(HttpApiTest, AnSqliteFileOfTheAppIsReadAsTablesAndPagesOfRows) {
  const auto dir = std::filesystem::temp_directory_path() / ("tallow-api-sqlite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    host::sql::Database db;
    ASSERT_FALSE(db.open((dir / "app.db").string()));
    ASSERT_FALSE(db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
                         "INSERT INTO notes (text) VALUES ('water'), ('weed'), ('harvest');"
                         "CREATE TABLE \"a b\" (x);"));
  }
  std::ifstream in(dir / "app.db", std::ios::binary);
  const auto file = std::make_shared<const QILBytes>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  agent->handle("qil.sandbox", "readfile", [file](const hosttest::AgentCall& call, TestAgent::Finish finish) {
    const std::string path = call.userinfo.value("path", "");
    if (path == "Documents/app.db" && call.userinfo.value("container", "") == "group.test") {
      return finish({{"success", true}}, file);
    }
    if (path == "Documents/notes.txt") return finish({{"success", true}}, std::make_shared<const QILBytes>(QILBytes{'h', 'i'}));
    finish({{"success", false}}, nullptr);
  });
  const auto get = [&](const std::string& query) {
    auto res = client().Get("/api/v1/apps/1/sqlite?" + query);
    EXPECT_TRUE(res);
    return res ? std::pair{res->status, QILJson::parse(res->body, nullptr, false)} : std::pair{0, QILJson()};
  };
  auto [status, first] = get("path=Documents/app.db&container=group.test");
  ASSERT_EQ(status, 200) << first;
  EXPECT_EQ(first["size"], file->size());
  ASSERT_EQ(first["tables"].size(), 2u);
  EXPECT_EQ(first["tables"][0], QILJson({{"name", "a b"}, {"columns", {"x"}}, {"rows", 0}}));
  EXPECT_EQ(first["tables"][1], QILJson({{"name", "notes"}, {"columns", {"id", "text"}}, {"rows", 3}}));
  EXPECT_EQ(first["page"]["table"], "a b");  // the first table when none is named
  auto [pageStatus, page] = get("path=Documents/app.db&container=group.test&table=notes&offset=1&limit=1");
  ASSERT_EQ(pageStatus, 200) << page;
  EXPECT_EQ(page["page"]["rows"], QILJson::array({QILJson::array({2, "weed"})}));
  EXPECT_EQ(page["page"]["total"], 3);

  struct Case {
    const char* query;
    int status;
    const char* error;
  } cases[] = {
      {"path=Documents/app.db&container=group.test&table=nope", 404, "the database has no table \"nope\""},
      {"path=Documents/app.db&container=group.test&offset=-1", 400, "\"offset\" must be a count"},
      {"path=Documents/notes.txt", 422, "Documents/notes.txt: the file is no SQLite database"},
      {"path=Documents/app.db", 502, "the app could not read Documents/app.db"},
      {"container=group.test", 400, "\"path\" names the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [code, body] = get(c.query);
    EXPECT_EQ(code, c.status);
    EXPECT_EQ(body.value("error", ""), c.error);
  }
}

TEST_F(HttpApiTest, PayloadsTravelAsRawBytesBothWays) {
  QILBytes bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 % 256);
  const std::string body(bytes.begin(), bytes.end());
  const QILJson call = {{"service", "qil.default"}, {"action", "echo"}, {"userinfo", {{"k", "\u00e9"}}}};
  const std::string header = call.dump(-1, ' ', true);

  auto started = client().Post("/api/v1/apps/1/calls", {{host::kCallHeader, header}}, body, "application/octet-stream");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202) << started->body;
  const std::string id = QILJson::parse(started->body)["call"];
  const QILJson json = waitForCall(id, "?payload=separate");
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["body"], QILJson({{"k", "\u00e9"}}));
  EXPECT_EQ(json["payload"], nullptr);
  EXPECT_EQ(json["payloadSize"], bytes.size());
  ASSERT_EQ(json["payloadUrl"], "/api/v1/calls/" + id + "/payload");
  auto payload = client().Get(json["payloadUrl"].get<std::string>());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->status, 200);
  EXPECT_EQ(payload->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(payload->body == body);
  EXPECT_EQ(client().Get(json["payloadUrl"].get<std::string>())->status, 404);  // given once
  EXPECT_EQ(client().Get("/api/v1/calls/" + id)->status, 404);

  // The same form answering at once, and an empty payload.
  auto waited = client().Post("/api/v1/apps/1/call", {{host::kCallHeader, header}}, "", "application/octet-stream");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 200) << waited->body;
  EXPECT_EQ(QILJson::parse(waited->body)["payloadSize"], 0);

  const struct {
    httplib::Headers headers;
    std::string type;
    int status;
    std::string message;
  } refused[] = {
      {{}, "application/octet-stream", 400, "needs the call's JSON in X-Tallow-Call"},
      {{{host::kCallHeader, "{"}}, "application/octet-stream", 400, "X-Tallow-Call: the request body is not valid JSON"},
      {{{host::kCallHeader, R"({"service":"s","action":"a","payload":"AA=="})"}}, "application/octet-stream", 400,
       "the payload goes in the body"},
      {{{host::kCallHeader, header}}, "text/plain", 415, "application/octet-stream"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    auto res = client().Post("/api/v1/apps/1/calls", c.headers, "bytes", c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_NE(QILJson::parse(res->body, nullptr, false).value("error", "").find(c.message), std::string::npos) << res->body;
  }

  // A payload over the protocol's limit is refused by its announced length, before its bytes
  // are read, with a message that names the limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(api->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string head = "POST /api/v1/apps/1/calls HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Type: application/octet-stream\r\n" +
                           std::string(host::kCallHeader) + ": " + header + "\r\nContent-Length: " +
                           std::to_string(QILProtocol::kMaxPayloadSize + 1) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string reply;
  char buffer[4096];
  for (ssize_t n; reply.find("per message") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find("the payload of 1073741825 bytes is over the protocol's limit of 1073741824 bytes (1 GiB) per message"),
            std::string::npos)
      << reply;
}

}  // namespace
