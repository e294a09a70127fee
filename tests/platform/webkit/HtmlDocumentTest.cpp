#include "platform/webkit/HtmlDocument.h"

#include <gtest/gtest.h>

#include <string>

using platform::parseHtmlDocument;
using platform::resolveSameBundlePath;

namespace {

TEST(HtmlDocument, ScriptsInDocumentOrderWithTheirLines) {
  const auto document = parseHtmlDocument(
      "<!doctype html>\n<html><head><title> Demo &amp; more </title>\n"
      "<script>var a = '</div>';</script>\n"
      "<SCRIPT type=\"text/javascript\" src=\"lib/app.js?v=1\"></SCRIPT>\n"
      "<!-- <script>commented()</script> -->\n"
      "<script type='module'>skipped()</script>\n"
      "<script type=\"application/json\">{\"data\": 1}</script>\n"
      "</head><body><p>a < b</p><iframe src=\"child.html\"></iframe>\n"
      "<script>if (1 < 2) x = '<b>';</script ></body></html>");
  EXPECT_EQ(document.title, "Demo & more");
  ASSERT_EQ(document.scripts.size(), 3u);
  EXPECT_EQ(document.scripts[0].text, "var a = '</div>';");
  EXPECT_EQ(document.scripts[0].line, 3u);
  ASSERT_TRUE(document.scripts[1].src);
  EXPECT_EQ(*document.scripts[1].src, "lib/app.js?v=1");
  EXPECT_EQ(document.scripts[1].line, 4u);
  EXPECT_EQ(document.scripts[2].text, "if (1 < 2) x = '<b>';");
  EXPECT_EQ(document.scripts[2].line, 9u);
  EXPECT_EQ(document.frames, std::vector<std::string>{"child.html"});
}

TEST(HtmlDocument, BrokenMarkupEndsTheDocumentWithoutFailing) {
  struct Case {
    const char* html;
    std::size_t scripts;
  };
  for (const Case& c : {Case{"<script>a()", 1}, Case{"<script src=\"x.js", 0}, Case{"<!-- <script>b()</script>", 0},
                        Case{"<script>a()</script><scr", 1}, Case{"<<<>>>", 0}, Case{"<title>t", 0},
                        Case{"<script>1</script><script>2</scriptx></script>", 2}, Case{"", 0}}) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(parseHtmlDocument(c.html).scripts.size(), c.scripts);
  }
}

TEST(HtmlDocument, CharacterReferencesInTheTitle) {
  EXPECT_EQ(parseHtmlDocument("<title>&#20013;&#x6587; &lt;&gt; &nope; &#xD800;</title>").title, "中文 <> &nope; \xEF\xBF\xBD");
}

TEST(HtmlDocument, SourcesResolveInsideTheirDirectoryOnly) {
  struct Case {
    const char* src;
    const char* resolved;  // null: refused
  };
  for (const Case& c : {Case{"app.js", "/b/app.js"}, Case{"./lib/app.js#x", "/b/lib/app.js"},
                        Case{"lib/../app.js", "/b/app.js"}, Case{"../secret.js", nullptr}, Case{"/etc/passwd", nullptr},
                        Case{"https://example.com/a.js", nullptr}, Case{"file:///etc/passwd", nullptr},
                        Case{"data:text/javascript,alert(1)", nullptr}, Case{"", nullptr}, Case{"a/../../x", nullptr},
                        Case{"dir/x:y.js", "/b/dir/x:y.js"}}) {
    SCOPED_TRACE(c.src);
    const auto resolved = resolveSameBundlePath("/b", c.src);
    if (c.resolved) {
      ASSERT_TRUE(resolved);
      EXPECT_EQ(*resolved, c.resolved);
    } else {
      EXPECT_FALSE(resolved);
    }
  }
}

}  // namespace
