#include "platform/urlloading/URLTypes.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/foundation/KeyedArchive.h"

namespace platform {
namespace {

TEST(URLTypes, URLsSplitIntoTheirParts) {
  struct Case {
    const char* text;
    const char* host;
    std::optional<int> port;
    const char* path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/a/b?x=1#top", "127.0.0.1", 8080, "/a/b", "x=1", "top"},
      {"https://user:pw@example.test", "example.test", std::nullopt, "", std::nullopt, std::nullopt},
      {"http://[::1]:80/?", "::1", 80, "/", "", std::nullopt},
      {"file:///tmp/x", "", std::nullopt, "/tmp/x", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<URL> url = URL::URLWithString(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->query(), c.query) << c.text;
    EXPECT_EQ(url->fragment(), c.fragment) << c.text;
    EXPECT_EQ(url->absoluteString(), c.text);
  }
  for (const char* bad : {"", "no scheme", "://x", "1http://x", "http://h:99999/", "http://h:8a/", "http://[::1/"}) {
    EXPECT_FALSE(URL::URLWithString(bad)) << bad;
  }
}

TEST(URLTypes, HeaderFieldNamesIgnoreCase) {
  HTTPHeaderFields fields{{"Content-Type", "text/plain"}};
  fields.setValue("application/json", "content-type");
  fields.setValue("1", "X-Other");
  EXPECT_EQ(fields.fields(), (std::vector<HTTPHeaderFields::Field>{{"Content-Type", "application/json"}, {"X-Other", "1"}}));
  EXPECT_EQ(fields.valueForHTTPHeaderField("CONTENT-TYPE"), "application/json");
  fields.setValue(std::nullopt, "x-other");
  EXPECT_FALSE(fields.valueForHTTPHeaderField("X-Other"));
}

TEST(URLTypes, RequestsAndResponsesTravelAsKeyedArchives) {
  URLRequest request = URLRequest::requestWithURL(*URL::URLWithString("http://127.0.0.1/p?q"));
  request.HTTPMethod = "PUT";
  request.allHTTPHeaderFields.setValue("a=1", "Cookie");
  request.HTTPBody = QILBytes{0, 1, 2};
  request.timeoutInterval = 12.5;
  EXPECT_EQ(URLRequest::unarchivedFromData(request.archivedData()), request);

  HTTPURLResponse response;
  response.url = URL::URLWithString("http://127.0.0.1/p");
  response.statusCode = 404;
  response.allHeaderFields.setValue("text/html", "Content-Type");
  response.MIMEType = "text/html";
  response.expectedContentLength = 10;
  EXPECT_EQ(HTTPURLResponse::unarchivedFromData(response.archivedData()), response);

  // The archive's root is the documented dictionary.
  std::optional<PlistValue> root = unarchiveObjectWithData(response.archivedData());
  ASSERT_TRUE(root && root->isDictionary());
  EXPECT_EQ(*root->find("statusCode"), PlistValue(404));
  EXPECT_EQ(*root->find("URL"), PlistValue("http://127.0.0.1/p"));

  // Wrong kinds and wrong types are refused.
  EXPECT_FALSE(HTTPURLResponse::unarchivedFromData(request.archivedData()));
  EXPECT_FALSE(URLRequest::unarchivedFromData(response.archivedData()));
  const std::vector<PlistValue> bad = {
      PlistValue("text"),
      PlistValue(PlistDictionary{{"HTTPMethod", PlistValue(1)}}),
      PlistValue(PlistDictionary{{"HTTPMethod", PlistValue("GET")}, {"URL", PlistValue("not a url")}}),
      PlistValue(PlistDictionary{{"HTTPMethod", PlistValue("GET")},
                                 {"allHTTPHeaderFields", PlistValue(PlistDictionary{{"A", PlistValue(1)}})}}),
  };
  for (const PlistValue& value : bad) EXPECT_FALSE(URLRequest::unarchivedFromData(archivedDataWithRootObject(value)));
  EXPECT_FALSE(URLRequest::unarchivedFromData(QILBytes{1, 2, 3}));
}

// Requests and responses are archived without their dictionary being built first; the bytes
// are those of the dictionary's archive, whatever the fields hold.
TEST(URLTypes, ArchivesAreThoseOfTheirDictionaries) {
  URLRequest bare;
  bare.url.reset();
  URLRequest full = URLRequest::requestWithURL(*URL::URLWithString("https://example.test:8443/a%20b?q=1#f"));
  full.HTTPMethod = "POST";
  full.allHTTPHeaderFields = {{"Content-Type", "application/json"}, {"X-Same", "POST"}, {"X-Name", "Grüße, \xF0\x9F\x99\x82"}};
  full.HTTPBody = QILBytes{'{', '}', 0, 0xFF};
  full.timeoutInterval = 0.25;
  URLRequest emptyBody = URLRequest::requestWithURL(*URL::URLWithString("http://127.0.0.1/"));
  emptyBody.HTTPBody = QILBytes{};
  using namespace std::string_literals;
  emptyBody.allHTTPHeaderFields = {{"With\0Nul"s, "a\0b"s}, {"Bad-UTF8", "\xC3("}};
  for (const URLRequest& request : {bare, full, emptyBody}) {
    EXPECT_EQ(request.archivedData(), archivedDataWithRootObject(request.toPlist()));
  }

  HTTPURLResponse minimal;
  minimal.url.reset();
  HTTPURLResponse rich;
  rich.url = URL::URLWithString("http://127.0.0.1:1/x");
  rich.statusCode = -3;
  rich.allHeaderFields = {{"Set-Cookie", "a=1"}, {"Content-Type", "text/plain; charset=utf-8"}, {"X-Url", "http://127.0.0.1:1/x"}};
  rich.MIMEType = "text/plain";
  rich.textEncodingName = "utf-8";
  rich.expectedContentLength = std::numeric_limits<std::int64_t>::max();
  for (const HTTPURLResponse& response : {minimal, rich}) {
    EXPECT_EQ(response.archivedData(), archivedDataWithRootObject(response.toPlist()));
  }
}

TEST(URLTypes, TheCookieStoreGivesEachURLItsCookies) {
  HTTPCookieStorage storage;
  auto cookie = [](std::string name, std::string domain, std::string path, bool secure,
                   std::optional<double> expires) {
    HTTPCookie c;
    c.name = std::move(name);
    c.value = "v";
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.isSecure = secure;
    c.expiresDate = expires;
    return c;
  };
  storage.setCookie(cookie("any", ".example.test", "/", false, std::nullopt));
  storage.setCookie(cookie("exact", "www.example.test", "/", false, std::nullopt));
  storage.setCookie(cookie("deep", "example.test", "/docs", false, std::nullopt));
  storage.setCookie(cookie("secure", "example.test", "/", true, std::nullopt));
  storage.setCookie(cookie("old", "example.test", "/", false, 1000.0));
  storage.setCookie(cookie("other", "elsewhere.test", "/", false, std::nullopt));
  storage.setCookie(cookie("any", ".example.test", "/", false, std::nullopt));  // replaces, keeps its place

  auto names = [&](const char* url) {
    std::vector<std::string> list;
    for (const HTTPCookie& c : storage.cookiesForURL(*URL::URLWithString(url), 2000.0)) list.push_back(c.name);
    return list;
  };
  EXPECT_EQ(names("http://www.example.test/"), (std::vector<std::string>{"any", "exact"}));
  EXPECT_EQ(names("https://example.test/docs/x"), (std::vector<std::string>{"any", "deep", "secure"}));
  EXPECT_EQ(names("http://example.test/docsets"), (std::vector<std::string>{"any"}));
  EXPECT_EQ(names("http://badexample.test/"), std::vector<std::string>{});
  EXPECT_EQ(storage.cookies().size(), 6u);
  EXPECT_EQ(requestHeaderFieldsWithCookies(storage.cookiesForURL(*URL::URLWithString("http://www.example.test/")))
                .valueForHTTPHeaderField("Cookie"),
            "any=v; exact=v");
  EXPECT_TRUE(requestHeaderFieldsWithCookies({}).empty());
}

}  // namespace
}  // namespace platform
