// The API token: its file (private, replaced in one step, whatever the umask), reading it back,
// and the headers a request carries it in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "host/common/ApiToken.h"
#include "support/Process.h"

namespace {

using host::TokenProblem;

// `count` times `digit`, then `tail` (built out of line: GCC 12 warns of bounds it imagines in
// inlined concatenations of this kind under the sanitizers).
[[gnu::noinline]] std::string digits(std::size_t count, char digit, const char* tail = "") {
  std::string out(count, digit);
  out += tail;
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string tokenOf(const std::variant<std::string, TokenProblem>& result) {
  if (auto* problem = std::get_if<TokenProblem>(&result)) {
    ADD_FAILURE() << problem->message;
    return "";
  }
  return std::get<std::string>(result);
}

std::string problemOf(const std::variant<std::string, TokenProblem>& result) {
  if (auto* problem = std::get_if<TokenProblem>(&result)) return problem->message;
  ADD_FAILURE() << "read a token: " << std::get<std::string>(result);
  return "";
}

// Whatever the umask, the folder (new or left open by an earlier host) is its owner's only and
// the token file is 0600; a new start replaces the token, and what is read back is what was written.
TEST(ApiTokenTest, TheTokenFileIsPrivateAndReplacedAtEachStart) {
  testsupport::TempDir tmp;
  const mode_t umask = ::umask(0);
  struct RestoreUmask {
    mode_t mask;
    ~RestoreUmask() { ::umask(mask); }
  } restore{umask};

  const std::string fresh = tmp.path() + "/state/tallowmere/host";
  const std::string opened = tmp.path() + "/opened";
  std::filesystem::create_directories(opened);
  ::chmod(opened.c_str(), 0777);
  for (const std::string& dir : {fresh, opened}) {
    SCOPED_TRACE(dir);
    const std::string first = tokenOf(host::writeApiToken(dir));
    EXPECT_EQ(first.size(), host::kApiTokenLength);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir + "/" + host::kApiTokenFile), 0600u);
    EXPECT_EQ(tokenOf(host::readApiToken(dir)), first);

    const std::string second = tokenOf(host::writeApiToken(dir));
    EXPECT_NE(second, first);
    EXPECT_EQ(tokenOf(host::readApiToken(dir)), second);
    EXPECT_EQ(modeOf(dir + "/" + host::kApiTokenFile), 0600u);
    // Nothing is left beside it.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u);
  }
}

TEST(ApiTokenTest, ReadingTellsWhyThereIsNoToken) {
  testsupport::TempDir tmp;
  EXPECT_NE(problemOf(host::readApiToken(tmp.path() + "/none")).find("is `tallow-host serve` running as you"),
            std::string::npos);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"short", digits(63, 'a', "\n")},
      {"long", digits(65, 'a', "\n")},
      {"not hex", digits(63, 'a', "g\n")},
      {"upper case", digits(64, 'A', "\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(tmp.path() + "/" + host::kApiTokenFile, std::ios::trunc) << c.content;
    EXPECT_NE(problemOf(host::readApiToken(tmp.path())).find("holds no API token"), std::string::npos);
  }
  // A symbolic link in its place is not followed.
  const std::string target = tmp.path() + "/elsewhere";
  std::ofstream(target) << std::string(64, 'a') << "\n";
  const std::string link = tmp.path() + "/linked";
  std::filesystem::create_directories(link);
  std::filesystem::create_symlink(target, link + "/" + host::kApiTokenFile);
  EXPECT_NE(problemOf(host::readApiToken(link)).find("cannot read"), std::string::npos);
}

TEST(ApiTokenTest, TokensMatchOnlyWhenEqual) {
  const std::string token(64, 'a');
  const struct {
    std::string presented;
    bool matches;
  } cases[] = {
      {token, true},
      {digits(63, 'a', "b"), false},  // one digit off
      {digits(63, 'a'), false},       // a prefix
      {digits(65, 'a'), false},
      {"", false},
      {std::string(64, 'b'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::tokenMatches(token, c.presented), c.matches) << c.presented;
  EXPECT_FALSE(host::tokenMatches("", ""));  // no token lets nothing in
}

// Any header text gives a credential or none, never more than the header holds.
TEST(ApiTokenTest, CredentialsAreFoundInTheirHeadersOnly) {
  const struct {
    std::string header;
    std::optional<std::string> credential;
  } bearer[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER \t abc  ", "abc"},
      {"  Bearer abc", "abc"},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic YWJjOmRlZg==", std::nullopt},
      {"", std::nullopt},
      {std::string("Bearer \0abc", 11), std::string("\0abc", 4)},
      {"Bear", std::nullopt},
  };
  for (const auto& c : bearer) {
    SCOPED_TRACE(c.header);
    auto found = host::bearerCredential(c.header);
    ASSERT_EQ(found.has_value(), c.credential.has_value());
    if (found) {
      EXPECT_EQ(std::string(*found), *c.credential);
    }
  }

  const struct {
    std::string header;
    std::optional<std::string> value;
  } cookies[] = {
      {"t=abc", "abc"},
      {"a=1; t=abc; b=2", "abc"},
      {"a=1;t=abc", "abc"},
      {" t = abc ;", "abc"},
      {"t=\"abc\"", "abc"},
      {"t=", ""},
      {"t=\"", "\""},
      {"tt=abc; xt=abc", std::nullopt},
      {"t", std::nullopt},
      {"=abc", std::nullopt},
      {";;;", std::nullopt},
      {"", std::nullopt},
      {"t=a=b", "a=b"},
      {"t=first; t=second", "first"},
  };
  for (const auto& c : cookies) {
    SCOPED_TRACE(c.header);
    auto found = host::cookieValue(c.header, "t");
    ASSERT_EQ(found.has_value(), c.value.has_value());
    if (found) {
      EXPECT_EQ(std::string(*found), *c.value);
    }
  }
  EXPECT_FALSE(host::cookieValue("=abc", ""));
  EXPECT_NE(host::apiCookieName(47801), host::apiCookieName(47802));
}

}  // namespace
