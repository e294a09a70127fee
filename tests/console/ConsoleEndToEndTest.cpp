// The console service and the logging functions in a real app process, against a host on
// loopback: the app (tallow-consoleapp) connects by itself, the host switches capture on and
// off and makes the app write and log through the app's own test service.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TestHost.h"

using namespace std::chrono_literals;

namespace {

using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;

class ConsoleEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = host_.listen();
    ASSERT_NE(port_, 0);
    app_ = std::make_unique<BackgroundProcess>(
        testsupport::binDir() + "/tallow-consoleapp",
        ProcessOptions{{"-QILHostAddress", "127.0.0.1:" + std::to_string(port_)}, {{"TALLOW_HOME", home_.path()}}, 120s});
    ASSERT_TRUE(app_->waitForOutput("ready\n", 10s)) << app_->errors();
    ASSERT_TRUE(host_.waitForConnection(10s)) << app_->output() << app_->errors();
  }

  // A sanitizer build of the app reports there; nothing may have been reported.
  void TearDown() override {
    if (!app_) return;
    const std::string errors = app_->errors();
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    // The host goes away only once it has seen the app's connection end.
    app_.reset();
    host_.waitForDisconnect(5s);
  }

  testsupport::CallResult call(const std::string& service, const std::string& action, const QILJson& userinfo = QILJson::object()) {
    auto result = host_.call(service, action, userinfo);
    EXPECT_TRUE(result.ok) << service << "/" << action << ": " << (result.error ? result.error->description() : "");
    return result;
  }
  void print(int fd, const std::string& text) { call("qil.consoleapp", "print", {{"fd", fd}, {"text", text}}); }

  // The text of every console push so far, in arrival order.
  std::string consoleText() const {
    std::string text;
    for (const auto& push : host_.pushes()) {
      if (push.service != "qil.logger" || push.action != "console") continue;
      for (const auto& chunk : push.userinfo.at("list")) text += chunk.get<std::string>();
    }
    return text;
  }
  bool waitForConsole(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
    return testsupport::eventually([&] { return consoleText().find(needle) != std::string::npos; }, timeout);
  }
  bool waitForErrors(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
    return testsupport::eventually([&] { return app_->errors().find(needle) != std::string::npos; }, timeout);
  }

  testsupport::TempDir home_;
  testsupport::TestHost host_;
  std::uint16_t port_ = 0;
  std::unique_ptr<BackgroundProcess> app_;
};

TEST_F(ConsoleEndToEndTest, CapturedLinesReachTheHostInOrderUntilStopAndAgainAfterStart) {
  const auto started = call("qil.console", "start");
  EXPECT_EQ(started.body, QILJson::object());
  // Starting again is answered the same way and captures nothing twice.
  EXPECT_EQ(call("qil.console", "start").body, QILJson::object());

  print(1, "alpha-1\n");
  print(2, "alpha-2\n");
  call("qil.consoleapp", "lines", {{"prefix", "ordered-"}, {"count", 300}});
  ASSERT_TRUE(waitForConsole("ordered-0299\n")) << consoleText();
  ASSERT_TRUE(waitForConsole("alpha-2\n"));
  std::string text = consoleText();
  std::size_t at = text.find("alpha-1\n");
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < 300; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "ordered-%04d\n", i);
    const std::size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << " missing or out of order";
    EXPECT_EQ(text.find(line, next + 1), std::string::npos) << line << " arrived twice";
    at = next;
  }
  // The app's own output still has every line.
  EXPECT_TRUE(app_->waitForOutput("ordered-0299\n", 5s));
  EXPECT_NE(app_->output().find("alpha-1\n"), std::string::npos);
  EXPECT_TRUE(waitForErrors("alpha-2\n"));

  EXPECT_EQ(call("qil.console", "stop").body, QILJson::object());
  print(1, "beta-1\n");
  print(2, "beta-2\n");
  EXPECT_TRUE(app_->waitForOutput("beta-1\n", 5s));
  EXPECT_TRUE(waitForErrors("beta-2\n"));
  const auto fds = call("qil.consoleapp", "fds").body;
  EXPECT_EQ(fds, (QILJson{{"stdout", true}, {"stderr", true}}));

  call("qil.console", "start");
  print(1, "gamma-1\n");
  ASSERT_TRUE(waitForConsole("gamma-1\n"));
  // What was printed while capture was off never reached the host.
  EXPECT_EQ(consoleText().find("beta"), std::string::npos);
  // The app's own copy is written apart from the push, and may come just after it.
  EXPECT_TRUE(app_->waitForOutput("gamma-1\n", 5s));
  call("qil.console", "stop");
  EXPECT_EQ(call("qil.consoleapp", "fds").body, (QILJson{{"stdout", true}, {"stderr", true}}));
}

TEST_F(ConsoleEndToEndTest, ACharacterWrittenInTwoPartsArrivesWhole) {
  call("qil.console", "start");
  const std::string text = "price \xE2\x82\xAC" "5 and \xF0\x9F\x98\x80\n";
  // Cut inside the euro sign, with a pause so that the two parts are read apart.
  call("qil.consoleapp", "split", {{"text", text}, {"at", 8}, {"pauseMs", 100}});
  EXPECT_TRUE(waitForConsole(text)) << consoleText();
  call("qil.console", "stop");
}

// A host that leaves console pushes unanswered holds up neither the app's writes nor their
// echo: 16 MB go through while the first push waits.
TEST_F(ConsoleEndToEndTest, WritesDoNotWaitForASilentHost) {
  host_.setResponder([](const testsupport::Push& push) -> QILJson {
    return push.service == "qil.logger" && push.action == "console" ? QILJson() : QILJson::object();
  });
  call("qil.console", "start");
  print(1, "first\n");
  ASSERT_TRUE(host_.waitForPush("qil.logger", "console", 10s));
  const auto flood = call("qil.consoleapp", "flood", {{"bytes", 16 << 20}});
  EXPECT_GE(flood.body.value("written", 0), 16 << 20);
  // The echo reaches the app's own standard output in full (this process reads that pipe on a
  // thread of its own, so the last bytes may still be on their way).
  EXPECT_TRUE(testsupport::eventually([&] { return app_->output().size() >= static_cast<std::size_t>(16 << 20); }, 10s))
      << app_->output().size();
  // Only the one push is out: nothing was sent twice while it waited.
  EXPECT_EQ(host_.pushCount("qil.logger", "console"), 1u);
}

struct LogCase {
  const char* kind;
  QILJson body;
  // Size of the payload, -1: none.
  long payloadSize;
};

TEST_F(ConsoleEndToEndTest, LoggingFunctionsSendTheirEntries) {
  const std::vector<LogCase> cases = {
      {"text", {{"type", "text"}, {"text", "cart has 3 items"}}, -1},
      {"color", {{"type", "color"}, {"text", "red alert"}, {"color", "1.000000|0.000000|0.000000|1.000000"}}, -1},
      {"colorNone", {{"type", "color"}, {"text", "plain 1"}, {"color", ""}}, -1},
      {"file", {{"type", "file"}, {"filename", "dump.bin"}, {"text", "state after 7 steps"}}, 6},
      {"fileNoBytes", {{"type", "file"}, {"filename", "empty.txt"}, {"text", "no bytes"}}, -1},
      {"fileNoName", {{"type", "file"}, {"filename", ""}, {"text", "anonymous"}}, 6},
      {"fileLarge", {{"type", "file"}, {"filename", "large.bin"}, {"text", "100000 bytes"}}, 100000},
      {"stream", {{"type", "text"}, {"text", "stream 42 2.5"}}, -1},
      {"streamColor", {{"type", "color"}, {"text", "tinted"}, {"color", "0.000000|0.500000|1.000000|0.250000"}}, -1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const LogCase& c = cases[i];
    SCOPED_TRACE(c.kind);
    call("qil.consoleapp", "log", {{"kind", c.kind}});
    const auto push = host_.waitForPush("qil.logger", "log", 10s, i);
    ASSERT_TRUE(push);
    // Keys compare without regard to their order.
    EXPECT_EQ(nlohmann::json::parse(push->userinfo.dump()), nlohmann::json::parse(c.body.dump()));
    if (c.payloadSize < 0) {
      EXPECT_TRUE(!push->payload || push->payload->empty());
    } else {
      ASSERT_TRUE(push->payload);
      EXPECT_EQ(static_cast<long>(push->payload->size()), c.payloadSize);
    }
    if (std::string(c.kind) == "file") {
      EXPECT_EQ(*push->payload, (QILBytes{0x00, 0x01, 0xFE, 'b', 'i', 'n'}));
    }
    if (std::string(c.kind) == "fileLarge") {
      for (std::size_t b = 0; b < push->payload->size(); ++b) {
        ASSERT_EQ((*push->payload)[b], static_cast<std::uint8_t>(b * 7)) << "byte " << b;
      }
    }
  }
  EXPECT_EQ(host_.pushCount("qil.logger", "log"), cases.size());
}

}  // namespace
