// Calls that hand out secrets or change the app, over a plain link to a host elsewhere on the
// network: refused by the dispatcher before any handler runs, unless the app allows them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/UserDefaults.h"
#include "runtime/QILLinkPolicy.h"
#include "support/DispatcherCall.h"

namespace {

struct LinkPolicyTest : ::testing::Test {
  void TearDown() override {
    qilClearLinkToHost();
    platform::UserDefaults::setArgumentsForTesting(std::nullopt);
  }
};

TEST_F(LinkPolicyTest, SensitiveCallsAreRefusedOnlyOverPlainLinksToOtherMachines) {
  struct Case {
    std::string host;  // empty: no connection known
    bool secure;
    bool allowed;  // QILAllowPlainRemoteWrites given
    bool refused;
  };
  const std::vector<Case> cases = {
      {"10.200.0.1", false, false, true},  {"10.200.0.1", true, false, false}, {"10.200.0.1", false, true, false},
      {"127.0.0.1", false, false, false},  {"127.8.9.1", false, false, false}, {"::1", false, false, false},
      {"::ffff:127.0.0.1", false, false, false}, {"::ffff:10.0.0.1", false, false, true},
      {"fe80::1", false, false, true},     {"", false, false, false},
  };
  const std::vector<std::pair<std::string, std::string>> sensitive = {
      {"qil.keychain", "getPassword"}, {"qil.sandbox", "writefile"},     {"qil.sandbox", "removefile"},
      {"qil.userdefaults", "updateValue"}, {"qil.userdefaults", "add"}, {"qil.userdefaults", "remove"},
      {"qil.device", "onTouchEvent"},  {"qil.webconsole", "jscall"}};
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"qil.sandbox", "readfile"}, {"qil.sandbox", "sandbox"}, {"qil.userdefaults", "requestData"},
      {"qil.keychain", "list"},    {"qil.device", "screenshort"}};
  for (const Case& c : cases) {
    if (c.host.empty()) {
      qilClearLinkToHost();
    } else {
      qilSetLinkToHost(c.host, c.secure);
    }
    platform::UserDefaults::setArgumentsForTesting(
        c.allowed ? std::vector<std::string>{"app", "-QILAllowPlainRemoteWrites", "YES"} : std::vector<std::string>{"app"});
    for (const auto& [service, action] : sensitive) {
      const auto refusal = qilLinkRefusal(service, action);
      EXPECT_EQ(refusal.has_value(), c.refused) << c.host << " " << service << "/" << action;
      if (refusal) {
        EXPECT_NE(refusal->find(kQILAllowPlainRemoteWrites), std::string::npos);
      }
    }
    for (const auto& [service, action] : reads) EXPECT_FALSE(qilLinkRefusal(service, action)) << service << "/" << action;
  }
}

// The refusal is the call's answer, with the setting's name; no handler runs.
TEST_F(LinkPolicyTest, DispatcherAnswersARefusedCallWithoutReachingItsHandler) {
  qilSetLinkToHost("192.0.2.7", false);
  const auto answer = testsupport::dispatchCall("qil.sandbox", "writefile", {{"path", "/tmp/x"}}, qilMakePayload("x"));
  ASSERT_TRUE(answer.done);
  EXPECT_EQ(answer.body.value("errorCode", 0), 400);
  const std::string message = answer.body.value("message", "");
  EXPECT_NE(message.find("file writes"), std::string::npos) << message;
  EXPECT_NE(message.find("QILAllowPlainRemoteWrites"), std::string::npos) << message;
}

}  // namespace
