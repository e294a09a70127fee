// A fixture that runs `tallow-host serve` as a process with ports and data of its own, starts
// demo apps pointed at it, and runs the command line against it.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/QILTypes.h"
#include "host/common/ApiToken.h"
#include "support/Eventually.h"
#include "support/Process.h"

namespace hosttest {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;

// The port number that follows `prefix` in the text (0 when there is none).
inline std::uint16_t portAfter(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return 0;
  unsigned long port = 0;
  for (std::size_t i = at + prefix.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    port = port * 10 + static_cast<unsigned long>(text[i] - '0');
    if (port > 65535) return 0;
  }
  return static_cast<std::uint16_t>(port);
}

inline std::string hostBinary() { return testsupport::binDir() + "/tallow-host"; }

class HostProcessFixture : public ::testing::Test {
 protected:
  // Starts `tallow-host serve` with free ports (or the given agent port) and its own data;
  // `more` adds options of serve ("--keep-bytes", "16M").
  void startHost(std::uint16_t port = 0, std::vector<std::string> more = {}) {
    host.reset();
    std::vector<std::string> args = {"serve", "--port", std::to_string(port), "--api", "0", "--data-dir", dataDir()};
    args.insert(args.end(), more.begin(), more.end());
    host = std::make_unique<BackgroundProcess>(hostBinary(), ProcessOptions{std::move(args), {}});
    ASSERT_TRUE(host->waitForOutput("stop with Ctrl-C", 10s)) << host->errors();
    const std::string out = host->output();
    agentPort = portAfter(out, "listening for agents on 127.0.0.1:");
    apiPort = portAfter(out, "API on http://127.0.0.1:");
    ASSERT_NE(agentPort, 0) << out;
    ASSERT_NE(apiPort, 0) << out;
    auto read = host::readApiToken(dataDir());
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << std::get<host::TokenProblem>(read).message;
    token = std::get<std::string>(read);
  }

  std::string dataDir() const { return tmp.path() + "/data"; }

  // A client of the host's API that sends its token.
  httplib::Client apiClient() const {
    httplib::Client client("127.0.0.1", apiPort);
    client.set_bearer_token_auth(token);
    return client;
  }

  // Starts a demo app pointed at the host, with a sandbox of its own.
  std::unique_ptr<BackgroundProcess> startDemo(const std::string& name) {
    return std::make_unique<BackgroundProcess>(
        testsupport::binDir() + "/tallow-demo",
        ProcessOptions{{"-QILHostAddress", "127.0.0.1:" + std::to_string(agentPort)},
                       {{"TALLOW_HOME", tmp.path() + "/" + name}}});
  }

  // Starts a program linking the agent, pointed at the host; `env` adds to its environment.
  std::unique_ptr<BackgroundProcess> startApp(const std::string& program, std::map<std::string, std::string> env) {
    return std::make_unique<BackgroundProcess>(
        testsupport::binDir() + "/" + program,
        ProcessOptions{{"-QILHostAddress", "127.0.0.1:" + std::to_string(agentPort)}, std::move(env)});
  }

  QILJson apps() {
    auto res = apiClient().Get("/api/v1/apps");
    if (!res || res->status != 200) return QILJson::array();
    return QILJson::parse(res->body)["apps"];
  }

  // Waits until this many apps are connected.
  bool waitForConnectedApps(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    return testsupport::eventually(
        [&] {
          std::size_t connected = 0;
          for (const QILJson& app : apps()) connected += app.value("connected", false) ? 1 : 0;
          return connected == count;
        },
        timeout);
  }

  // Runs the command line against this host (with its port and data folder unless `args` name
  // others).
  ProcessResult cli(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
    return testsupport::runProcess(hostBinary(), ProcessOptions{withApi(std::move(args)), {}, timeout});
  }

  // `args` of the command line with this host's port and data folder (whose token lets it in),
  // unless they name others.
  std::vector<std::string> withApi(std::vector<std::string> args) {
    for (const auto& [option, value] : {std::pair<std::string, std::string>{"--api", std::to_string(apiPort)},
                                        {"--data-dir", dataDir()}}) {
      if (std::find(args.begin(), args.end(), option) != args.end()) continue;
      args.push_back(option);
      args.push_back(value);
    }
    return args;
  }

  void TearDown() override {
    if (host && host->running()) {
      EXPECT_EQ(host->stop(SIGTERM), 0) << "the host did not stop cleanly:\n" << host->errors();
    }
  }

  testsupport::TempDir tmp;
  std::unique_ptr<BackgroundProcess> host;
  std::uint16_t agentPort = 0;
  std::uint16_t apiPort = 0;
  std::string token;  // the API's, read from the data folder
};

}  // namespace hosttest
