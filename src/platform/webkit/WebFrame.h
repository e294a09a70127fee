// A frame of a web view: one document in a JavaScript context of its own (platform/webkit/
// JSContext.h), with the frames its document embeds. Both kinds of web view load their pages
// through it.
//
// Loading a document: a fresh context with the document's title and location; the web view's
// document-start work (user scripts, message handlers); the document's scripts in document order
// (inline ones, and files beside the page: a src that leaves the page's directory is skipped with
// a notice); then each embedded frame the same way (two levels deep at most); the web view's
// document-end work; and "load" dispatched, children first. Every script run is bounded as the
// context says; a script that fails is reported to the page's error listeners and the load goes
// on.
//
// Frames are objects of the runtime (class "WebFrame") and answer key-value access:
// "childFrames" (std::vector<Id>) and "javaScriptContext" (Id of the JSContext).
//
// Main queue only, like the views.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/objc/ObjcRuntime.h"
#include "platform/webkit/HtmlDocument.h"
#include "platform/webkit/JSContext.h"

namespace platform {

// Key-value access: sends "valueForKey:" (a std::string) and answers what the object gives
// (empty for nil, for an unknown key and for objects that do not answer it).
std::any valueForKey(const Id& object, const std::string& key);
// Follows a dotted path ("documentView.webView.mainFrame") while each step gives an object.
std::any valueForKeyPath(const Id& object, std::string_view path);

// Where a page comes from: its HTML text and the directory its scripts and frames are read from
// (none: a page from a string without a base, which can load no files).
struct PageSource {
  std::string html;
  std::optional<std::string> baseDirectory;
  std::string url = "about:blank";
};

// Reads a page file: its text and directory. None when it cannot be read or is larger than
// kMaxPageBytes.
std::optional<PageSource> pageSourceFromFile(const std::string& path);
inline constexpr std::size_t kMaxPageBytes = std::size_t{8} << 20;

class WebFrame : public ObjcObject {
 public:
  static Class staticClass();  // "WebFrame"

  // What the web view does at the start and end of each document of a frame.
  struct Hooks {
    std::function<void(WebFrame& frame)> documentStart;
    std::function<void(WebFrame& frame)> documentEnd;
  };

  static std::shared_ptr<WebFrame> make(bool isMainFrame, JSLimits limits);
  WebFrame(Class isa, bool isMainFrame, JSLimits limits);

  // Replaces the frame's document (and its children) with the page.
  void load(const PageSource& source, const Hooks& hooks);
  // A frame with an empty document.
  void loadBlank(const Hooks& hooks);

  bool isMainFrame() const { return isMainFrame_; }
  const std::shared_ptr<JSContext>& context() const { return context_; }
  const std::vector<std::shared_ptr<WebFrame>>& childFrames() const { return children_; }
  const std::string& url() const { return url_; }

  // The deepest documents embed no further frames.
  static constexpr int kMaxDepth = 2;

 private:
  void loadDocument(const PageSource& source, const Hooks& hooks, int depth);
  void dispatchLoad();

  const bool isMainFrame_;
  const JSLimits limits_;
  std::shared_ptr<JSContext> context_;
  std::vector<std::shared_ptr<WebFrame>> children_;
  std::string url_;
};

}  // namespace platform
