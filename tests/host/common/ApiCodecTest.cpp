// Decoding what callers send the host's API, and the checks that keep it on loopback.
#include <gtest/gtest.h>

#include "host/common/ApiCodec.h"
#include "host/common/CommandLine.h"

namespace {

using host::CallRequest;
using host::DecodeError;

TEST(ApiCodecTest, CallRequestsAreDecodedWithDefaults) {
  auto decoded = host::decodeCallRequest(R"({"service":"qil.default","action":"echo"})");
  ASSERT_TRUE(std::holds_alternative<CallRequest>(decoded));
  const auto& plain = std::get<CallRequest>(decoded);
  EXPECT_EQ(plain.service, "qil.default");
  EXPECT_EQ(plain.action, "echo");
  EXPECT_EQ(plain.userinfo, QILJson::object());
  EXPECT_FALSE(plain.payload);
  EXPECT_EQ(plain.timeout, host::kDefaultCallTimeout);

  // What the command line sends is what the host reads.
  CallRequest full;
  full.service = "qil.sandbox";
  full.action = "readfile";
  full.userinfo = {{"path", "Documents/a.txt"}, {"n", 2}};
  full.payload = qilMakePayload(std::string("\0\x01\xff", 3));
  full.timeout = 2.5;
  auto again = host::decodeCallRequest(host::encodeCallRequest(full).dump());
  ASSERT_TRUE(std::holds_alternative<CallRequest>(again));
  const auto& back = std::get<CallRequest>(again);
  EXPECT_EQ(back.userinfo, full.userinfo);
  ASSERT_TRUE(back.payload);
  EXPECT_EQ(*back.payload, *full.payload);
  EXPECT_EQ(back.timeout, 2.5);
}

TEST(ApiCodecTest, MalformedCallRequestsAreRefusedWithAReason) {
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {"", "not valid JSON"},
      {"{\"service\":", "not valid JSON"},
      {"[1,2]", "must be a JSON object"},
      {R"({"action":"echo"})", "\"service\""},
      {R"({"service":"","action":"echo"})", "\"service\""},
      {R"({"service":5,"action":"echo"})", "\"service\""},
      {R"({"service":"s"})", "\"action\""},
      {R"({"service":"s","action":"a","userinfo":[1]})", "\"userinfo\""},
      {R"({"service":"s","action":"a","userinfo":"x"})", "\"userinfo\""},
      {R"({"service":"s","action":"a","payload":"***"})", "\"payload\""},
      {R"({"service":"s","action":"a","payload":7})", "\"payload\""},
      {R"({"service":"s","action":"a","timeout":0})", "\"timeout\""},
      {R"({"service":"s","action":"a","timeout":-1})", "\"timeout\""},
      {R"({"service":"s","action":"a","timeout":3601})", "\"timeout\""},
      {R"({"service":"s","action":"a","timeout":"5"})", "\"timeout\""},
  };
  // Nesting past the reader's bound is refused before any copy of the value is made (70,000
  // levels overflowed the stack in the copy of the user info).
  const std::string deep = R"({"service":"s","action":"a","userinfo":{"k":)" + std::string(70000, '[') +
                           std::string(70000, ']') + "}}";
  const std::string justTooDeep = R"({"service":"s","action":"a","userinfo":{"k":)" + std::string(511, '[') +
                                  std::string(511, ']') + "}}";
  auto tooDeep = host::decodeCallRequest(deep);
  ASSERT_TRUE(std::holds_alternative<DecodeError>(tooDeep));
  EXPECT_NE(std::get<DecodeError>(tooDeep).message.find("nests deeper than 512 levels"), std::string::npos);
  auto bound = host::decodeCallRequest(justTooDeep);
  ASSERT_TRUE(std::holds_alternative<DecodeError>(bound));
  EXPECT_NE(std::get<DecodeError>(bound).message.find("nests deeper than 512 levels"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<host::CallRequest>(host::decodeCallRequest(
      R"({"service":"s","action":"a","userinfo":{"k":)" + std::string(510, '[') + std::string(510, ']') + "}}")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = host::decodeCallRequest(c.body);
    ASSERT_TRUE(std::holds_alternative<DecodeError>(decoded));
    EXPECT_NE(std::get<DecodeError>(decoded).message.find(c.reason), std::string::npos)
        << std::get<DecodeError>(decoded).message;
  }
}

TEST(ApiCodecTest, Base64FollowsTheStandardAndRejectsEverythingElse) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    const QILBytes bytes(plain.begin(), plain.end());
    EXPECT_EQ(host::base64Encode(bytes), encoded);
    auto decoded = host::base64Decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm 9v", "Zg==Zg==", "=Zg=", "Zh==", "Zm9=", "Zm-_"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(host::base64Decode(bad));
  }
}

TEST(ApiCodecTest, OnlyLoopbackPeersAndHostNamesAreLetIn) {
  struct Case {
    const char* text;
    bool address;  // as a peer address
    bool header;   // as a Host header
  } cases[] = {
      {"127.0.0.1", true, true},
      {"127.1.2.3", true, true},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"localhost", false, true},
      {"localhost:47801", false, true},
      {"127.0.0.1:47801", false, true},
      {"[::1]:47801", false, true},
      {"[::1]", false, true},
      {"10.0.0.1", false, false},
      {"128.0.0.1", false, false},
      {"127.0.0", false, false},
      {"127.0.0.1.5", false, false},
      {"127.0.0.1x", false, false},
      {"127..0.1", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"evil.example", false, false},
      {"localhost.evil.example", false, false},
      {"127.0.0.1.nip.io", false, false},
      {"localhost:", false, false},
      {"localhost:80x", false, false},
      {"[::2]:80", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host::isLoopbackAddress(c.text), c.address);
    EXPECT_EQ(host::isLoopbackHostHeader(c.text), c.header);
  }
}

// An app's link by how it came and the peer's address ("host:port", as the connection names it).
TEST(ApiCodecTest, LinksAreToldByTlsThenByThePeersAddress) {
  const struct {
    bool tls;
    std::string peer;
    std::string link;
  } cases[] = {
      {true, "10.0.0.2:50412", "tls"},
      {true, "127.0.0.1:50412", "tls"},
      {false, "127.0.0.1:50412", "plain-loopback"},
      {false, "127.8.9.10:1", "plain-loopback"},
      {false, "::1:50412", "plain-loopback"},
      {false, "::ffff:127.0.0.1:50412", "plain-loopback"},
      {false, "10.0.0.2:50412", "plain-remote"},
      {false, "::ffff:10.0.0.1:50412", "plain-remote"},
      {false, "fe80::1:50412", "plain-remote"},
      {false, "128.0.0.1:50412", "plain-remote"},
      {false, "", "plain-remote"},
      {false, ":", "plain-remote"},
  };
  for (const auto& c : cases) EXPECT_EQ(host::linkKindOf(c.tls, c.peer), c.link) << c.peer;
}

TEST(ApiCodecTest, CommandLinesAreParsedOrRefusedWithAReason) {
  auto ok = host::parseCommandLine({"call", "1", "qil.default", "echo", "{}", "--payload", "f", "--out=o", "--json",
                                    "--api", "9"});
  ASSERT_TRUE(ok.invocation) << ok.error;
  EXPECT_EQ(ok.invocation->command, "call");
  EXPECT_EQ(ok.invocation->arguments, (std::vector<std::string>{"1", "qil.default", "echo", "{}"}));
  EXPECT_EQ(ok.invocation->value("payload"), "f");
  EXPECT_EQ(ok.invocation->value("out"), "o");
  EXPECT_EQ(ok.invocation->value("api"), "9");
  EXPECT_TRUE(ok.invocation->flag("json"));
  // After "--" everything is an argument, even what looks like an option.
  auto dashed = host::parseCommandLine({"call", "1", "s", "a", "--", "--json"});
  ASSERT_TRUE(dashed.invocation);
  EXPECT_EQ(dashed.invocation->arguments.back(), "--json");
  EXPECT_FALSE(dashed.invocation->flag("json"));
  EXPECT_EQ(host::parseCommandLine({}).invocation->command, "help");

  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"apps", "--follow"}, "\"apps\" has no option --follow"},
      {{"serve", "--payload", "x"}, "\"serve\" has no option --payload"},
      {{"call", "1", "s", "a", "--payload"}, "--payload needs a value"},
      {{"events", "1", "--follow=yes"}, "--follow takes no value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto parsed = host::parseCommandLine(c.args);
    EXPECT_FALSE(parsed.invocation);
    EXPECT_EQ(parsed.error, c.reason);
  }

  EXPECT_EQ(host::parsePort("47800"), 47800);
  EXPECT_FALSE(host::parsePort("65536"));
  EXPECT_FALSE(host::parsePort("-1"));
  EXPECT_EQ(host::parseSeconds("0.5"), 0.5);
  for (const char* bad : {"0", "-2", "abc", "1e9", "nan", "inf", "5s", ""}) EXPECT_FALSE(host::parseSeconds(bad)) << bad;
}

}  // namespace
