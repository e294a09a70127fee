// `tallow-host serve`'s token as its users meet it: the login address it prints, the private
// token file the command line reads, and another user of the machine, who can read neither the
// token nor anything through the API.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <variant>

#include "host/support/HostProcessFixture.h"
#include "support/Unprivileged.h"

namespace {

using namespace std::chrono_literals;

class HostApiTokenTest : public hosttest::HostProcessFixture {};

mode_t modeOf(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The path and query of a login address in `text` ("/?login=..."), or "".
std::string loginPathIn(const std::string& text) {
  const auto at = text.find("/?login=");
  if (at == std::string::npos) return "";
  const auto end = text.find_first_of(" \n", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(HostApiTokenTest, ServePrintsALoginAddressAndTheCommandLineReadsTheToken) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  EXPECT_EQ(modeOf(dataDir()), 0700u);
  EXPECT_EQ(modeOf(dataDir() + "/api-token"), 0600u);

  // The address serve printed lets a browser in once.
  const std::string printed = loginPathIn(host->output());
  ASSERT_FALSE(printed.empty()) << host->output();
  httplib::Client browser("127.0.0.1", apiPort);
  auto first = browser.Get(printed);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_NE(first->get_header_value("Set-Cookie").find(token), std::string::npos);
  EXPECT_EQ(browser.Get(printed)->status, 401);

  // `tallow-host page` makes another.
  auto page = cli({"page"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  const std::string made = loginPathIn(page.out);
  ASSERT_FALSE(made.empty()) << page.out;
  EXPECT_EQ(browser.Get(made)->status, 303);

  auto listed = cli({"apps"});
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("no app has connected yet"), std::string::npos) << listed.out;

  // Another data folder has no token: the command line says where it looked, and stops.
  auto elsewhere = cli({"apps", "--data-dir", tmp.path() + "/other"});
  EXPECT_EQ(elsewhere.exitCode, 1);
  EXPECT_NE(elsewhere.err.find("no API token in " + tmp.path() + "/other"), std::string::npos) << elsewhere.err;
  EXPECT_NE(elsewhere.err.find("is `tallow-host serve` running as you"), std::string::npos) << elsewhere.err;

  // After a restart the old token lets nothing in.
  const std::string old = token;
  ASSERT_NO_FATAL_FAILURE(startHost());
  EXPECT_NE(token, old);
  httplib::Client stale("127.0.0.1", apiPort);
  stale.set_bearer_token_auth(old);
  EXPECT_EQ(stale.Get("/api/v1/apps")->status, 401);
  EXPECT_EQ(apiClient().Get("/api/v1/apps")->status, 200);
}

// Another user's processes cannot read the token, and without it the API tells them nothing.
TEST_F(HostApiTokenTest, AnotherUsersProcessesAreNotLetIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a check as another user";
  ASSERT_NO_FATAL_FAILURE(startHost());
  const std::uint16_t port = apiPort;
  const std::string data = dataDir();
  const std::string binary = hosttest::hostBinary();
  testsupport::runUnprivileged([&] {
    auto read = host::readApiToken(data);
    ASSERT_TRUE(std::holds_alternative<host::TokenProblem>(read)) << "another user read the token";
    EXPECT_NE(std::get<host::TokenProblem>(read).message.find("is `tallow-host serve` running as you"), std::string::npos);

    httplib::Client client("127.0.0.1", port);
    for (const char* path : {"/api/v1/apps", "/api/v1/host", "/"}) {
      auto res = client.Get(path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 401) << path;
    }

    auto listed = testsupport::runProcess(binary, {{"apps", "--api", std::to_string(port), "--data-dir", data}, {}, 20s});
    EXPECT_EQ(listed.exitCode, 1) << listed.out;
    EXPECT_NE(listed.err.find("Permission denied"), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("is `tallow-host serve` running as you"), std::string::npos) << listed.err;
  });
}

}  // namespace
