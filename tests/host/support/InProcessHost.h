// A host in the test's own process, wired the way serve wires it: a store in a folder of the
// test's own, the agents' side on a free loopback port and, for the tests that want it, the HTTP
// API over it on another. Whatever was started is stopped when the test ends, the API first.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host/api/HttpApi.h"
#include "host/common/ApiToken.h"
#include "host/serve/HostServer.h"
#include "host/store/EventStore.h"
#include "host/support/TestStore.h"
#include "support/Process.h"

namespace hosttest {

class InProcessHostTest : public ::testing::Test {
 protected:
  // Opens the store and starts the agents' side. A failure is fatal to the test (and to a SetUp
  // that calls this last, or through ASSERT_NO_FATAL_FAILURE).
  void startServer() {
    store = openStore(tmp.path());
    ASSERT_TRUE(store);
    options.port = 0;
    server = host::HostServer::make(options, store);
    ASSERT_FALSE(server->start());
  }

  // The server, then the API over it.
  void startHost() {
    ASSERT_NO_FATAL_FAILURE(startServer());
    api = std::make_unique<host::HttpApi>(server, token);
    ASSERT_FALSE(api->start(0));
  }

  void TearDown() override {
    if (api) api->stop();
    if (server) server->stop();
  }

  // A client of the API that sends the token and waits up to 30 s for an answer.
  httplib::Client client() {
    httplib::Client c = clientWithoutToken();
    c.set_bearer_token_auth(token);
    return c;
  }
  httplib::Client clientWithoutToken() {
    httplib::Client c("127.0.0.1", api->port());
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }

  testsupport::TempDir tmp;
  const std::string token = host::randomHex(32).value();  // the API's
  host::HostOptions options;  // the server's, set before it starts
  std::shared_ptr<host::EventStore> store;
  std::shared_ptr<host::HostServer> server;
  std::unique_ptr<host::HttpApi> api;
};

}  // namespace hosttest
