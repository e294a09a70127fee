#include "platform/webkit/WebFrame.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/system/Log.h"

namespace platform {

std::any valueForKey(const Id& object, const std::string& key) {
  if (!object) return {};
  static const Selector selector = NSSelectorFromString("valueForKey:");
  if (!objectRespondsToSelector(object, selector)) return {};
  std::any argument = key;
  return objc_msgSendv(object, selector, std::span<std::any>(&argument, 1));
}

std::any valueForKeyPath(const Id& object, std::string_view path) {
  std::any value = object;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    const Id* current = std::any_cast<Id>(&value);
    if (!current || !*current) return {};
    value = valueForKey(*current, std::string(path.substr(start, dot - start)));
    start = dot + 1;
  }
  return value;
}

namespace {

std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

constexpr std::size_t kMaxScriptBytes = std::size_t{4} << 20;

}  // namespace

std::optional<PageSource> pageSourceFromFile(const std::string& path) {
  std::optional<std::string> html = readFile(path, kMaxPageBytes);
  if (!html) return std::nullopt;
  PageSource source;
  source.html = std::move(*html);
  source.baseDirectory = std::filesystem::path(path).parent_path().string();
  source.url = "file://" + std::filesystem::absolute(path).lexically_normal().string();
  return source;
}

Class WebFrame::staticClass() {
  static const Class cls = [] {
    Class c = objc_registerClass("WebFrame");
    if (!c) return objc_getClass("WebFrame");
    class_addMethod(c, NSSelectorFromString("valueForKey:"),
                    imp_implementationWithBlock([](const Id& self, Selector, std::string key) -> std::any {
                      auto* frame = dynamic_cast<WebFrame*>(self.get());
                      if (!frame) return {};
                      if (key == "childFrames") {
                        std::vector<Id> children(frame->children_.begin(), frame->children_.end());
                        return children;
                      }
                      if (key == "javaScriptContext") return Id(frame->context_);
                      return {};
                    }),
                    "@@:@");
    return c;
  }();
  return cls;
}

std::shared_ptr<WebFrame> WebFrame::make(bool isMainFrame, JSLimits limits) {
  return class_createInstance<WebFrame>(staticClass(), isMainFrame, limits);
}

WebFrame::WebFrame(Class isa, bool isMainFrame, JSLimits limits)
    : ObjcObject(isa), isMainFrame_(isMainFrame), limits_(limits) {}

void WebFrame::load(const PageSource& source, const Hooks& hooks) {
  loadDocument(source, hooks, 0);
  dispatchLoad();
}

void WebFrame::loadBlank(const Hooks& hooks) { load(PageSource{}, hooks); }

void WebFrame::loadDocument(const PageSource& source, const Hooks& hooks, int depth) {
  children_.clear();
  context_.reset();
  const HtmlDocument document = parseHtmlDocument(source.html);
  url_ = source.url;
  context_ = JSContext::make(limits_);
  context_->setLocation(source.url);
  context_->setDocumentTitle(document.title);
  if (hooks.documentStart) hooks.documentStart(*this);
  for (const HtmlScript& script : document.scripts) {
    if (!script.src) {
      // Line numbers of errors count from the page's first line.
      context_->runPageScript(std::string(script.line - 1, '\n') + script.text, source.url);
      continue;
    }
    const std::optional<std::string> path =
        source.baseDirectory ? resolveSameBundlePath(*source.baseDirectory, *script.src) : std::nullopt;
    const std::optional<std::string> text = path ? readFile(*path, kMaxScriptBytes) : std::nullopt;
    if (!text) {
      NSLog("Web page %s: script %s not loaded (not a readable file beside the page)", source.url.c_str(),
            script.src->c_str());
      continue;
    }
    context_->runPageScript(*text, "file://" + *path);
  }
  if (depth < kMaxDepth && source.baseDirectory) {
    for (const std::string& src : document.frames) {
      const std::optional<std::string> path = resolveSameBundlePath(*source.baseDirectory, src);
      std::optional<PageSource> child = path ? pageSourceFromFile(*path) : std::nullopt;
      if (!child) {
        NSLog("Web page %s: frame %s not loaded (not a readable file beside the page)", source.url.c_str(), src.c_str());
        continue;
      }
      auto frame = WebFrame::make(false, limits_);
      frame->loadDocument(*child, hooks, depth + 1);
      children_.push_back(std::move(frame));
    }
  }
  if (hooks.documentEnd) hooks.documentEnd(*this);
}

void WebFrame::dispatchLoad() {
  for (const auto& child : children_) child->dispatchLoad();
  if (context_) context_->dispatchLoad();
}

}  // namespace platform
