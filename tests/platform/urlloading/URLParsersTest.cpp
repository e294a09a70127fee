// The readers of what servers send: response heads and Set-Cookie fields.
#include <gtest/gtest.h>

#include "platform/urlloading/HTTPCookieParser.h"
#include "platform/urlloading/HTTPResponseHead.h"

namespace {

using namespace platform;

TEST(HTTPResponseHeadTest, ReadsStatusFieldsTypeAndLength) {
  const auto head = HTTPResponseHead::parse(
      "HTTP/1.1 404 Not Found\r\nContent-Type: Text/HTML; Charset=\"ISO-8859-1\"\r\nContent-Length: 12\r\n"
      "Set-Cookie: a=1\r\nset-cookie: b=2\r\nno colon here\r\n\r\nbody",
      URL::URLWithString("http://h/x"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->response.statusCode, 404);
  EXPECT_EQ(head->response.MIMEType, "text/html");
  EXPECT_EQ(head->response.textEncodingName, "iso-8859-1");
  EXPECT_EQ(head->response.expectedContentLength, 12);
  EXPECT_EQ(head->response.allHeaderFields.valueForHTTPHeaderField("Set-Cookie"), "a=1, b=2");
  EXPECT_EQ(head->setCookieValues, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(head->response.allHeaderFields.fields().size(), 3u);
}

TEST(HTTPResponseHeadTest, RefusesWhatIsNoStatusLineAndToleratesOddFields) {
  for (const char* bad : {"", "HTTP/1.1", "HTTP/1.1 20", "HTTP/1.1 2000 OK", "FTP/1.0 200 OK", "HTTP/ 200"}) {
    EXPECT_FALSE(HTTPResponseHead::parse(bad, std::nullopt)) << bad;
  }
  const auto head = HTTPResponseHead::parse("HTTP/2 200\nContent-Length: -5\n:\n", std::nullopt);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->response.statusCode, 200);
  EXPECT_EQ(head->response.expectedContentLength, -1);
  EXPECT_FALSE(head->response.MIMEType);
}

TEST(SetCookieTest, ReadsAttributesAndDefaults) {
  const URL url = *URL::URLWithString("https://www.example.com/shop/cart");
  struct Case {
    const char* field;
    std::optional<HTTPCookie> expected;
  };
  HTTPCookie plain;
  plain.name = "id";
  plain.value = "7";
  plain.domain = "www.example.com";
  plain.path = "/shop";
  HTTPCookie attributes = plain;
  attributes.expiresDate = 1100.0;
  attributes.domain = ".example.com";
  attributes.path = "/";
  attributes.isSecure = true;
  attributes.isHTTPOnly = true;
  const Case cases[] = {
      {"id=7", plain},
      {" id = 7 ; Path=relative", plain},
      {"id=7; Domain=.Example.com; Path=/; Secure; HttpOnly; Max-Age=100; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
       attributes},
      {"id=7; Domain=other.com", std::nullopt},
      {"id=7; Domain=com", std::nullopt},
      {"=7", std::nullopt},
      {"novalue", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookieFromSetCookieField(c.field, url, 1000), c.expected) << c.field;
  }
  const auto expires = cookieFromSetCookieField("id=7; Expires=Wed, 21 Oct 2015 07:28:00 GMT", url, 1000);
  ASSERT_TRUE(expires);
  EXPECT_EQ(expires->expiresDate, 1445412480.0);
}

TEST(SetCookieTest, ExpiredCookieDeletesTheStoredOne) {
  HTTPCookieStorage storage;
  const URL url = *URL::URLWithString("http://127.0.0.1/a");
  storeCookiesFromResponse(storage, {"id=1", "other=2"}, url, 1000);
  ASSERT_EQ(storage.cookies().size(), 2u);
  storeCookiesFromResponse(storage, {"id=gone; Max-Age=0"}, url, 1000);
  ASSERT_EQ(storage.cookies().size(), 1u);
  EXPECT_EQ(storage.cookies()[0].name, "other");
}

}  // namespace
