#include "DemoWebViews.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/ui/ViewController.h"

namespace demo {
namespace {

constexpr const char* kDelegateClass = "DemoWebViewDelegate";

// The older web view's delegate: it only notes the finished loads.
void registerDelegateClass(int, char**, char**) {
  platform::Class cls = platform::objc_registerClass(kDelegateClass);
  if (!cls) return;
  platform::class_addMethod(cls, platform::NSSelectorFromString("webViewDidFinishLoad:"),
                            platform::imp_implementationWithBlock([](const platform::Id&, platform::Selector, platform::Id) {
                              std::printf("[demo] the garden page finished loading\n");
                              std::fflush(stdout);
                            }),
                            "v@:@");
}

// On the platform an app's classes are there before any library's start-up code runs; here the
// class is registered before the initialisers of the libraries the demo loads (the agent's among
// them), from the executable's pre-initialisation array.
__attribute__((section(".preinit_array"), used)) void (*const kRegisterDelegateClass)(int, char**, char**) =
    &registerDelegateClass;

double tickSeconds() {
  const char* text = std::getenv("TALLOW_DEMO_WEB_SECONDS");
  if (!text) return 5;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && value > 0 ? value : 5;
}

std::string pagePath(const char* name) {
  return platform::Bundle::mainBundle().bundlePath() + "/www/" + name;
}

}  // namespace

std::shared_ptr<DemoWebViews> DemoWebViews::start(DemoScene& scene) {
  std::shared_ptr<DemoWebViews> views(new DemoWebViews());
  platform::Queue::main().sync([&] {
    const auto& watering = scene.watering->view();
    const platform::Rect bounds = watering->bounds();
    views->journal = platform::WKWebView::make(platform::Rect{{16, 440}, {bounds.size.width - 32, 180}});
    if (views->journal) {
      views->journal->configuration()->userContentController()->addUserScript(platform::WKUserScript::make(
          "window.tickSeconds = " + std::to_string(tickSeconds()) + ";",
          platform::WKUserScriptInjectionTime::atDocumentStart, true));
      watering->addSubview(views->journal);
      views->journal->loadFileURL(pagePath("index.html"));
    }
    const auto& tabs = scene.tabs->viewControllers();
    if (!tabs.empty()) {
      views->garden = platform::UIWebView::make(platform::Rect{{16, 120}, {bounds.size.width - 32, 300}});
      if (platform::Class cls = platform::objc_getClass(kDelegateClass)) {
        views->gardenDelegate = platform::class_createInstance(cls);
      }
      views->garden->setDelegate(views->gardenDelegate);
      tabs.front()->view()->addSubview(views->garden);
      views->garden->loadFile(pagePath("old.html"));
    }
  });
  std::printf("[demo] web views: a journal page on \"Watering\", an older garden page with a child frame on \"Garden\"\n");
  std::fflush(stdout);
  return views;
}

DemoWebViews::~DemoWebViews() {
  platform::Queue::main().sync([&] {
    if (journal) journal->removeFromSuperview();
    if (garden) garden->removeFromSuperview();
    journal.reset();
    garden.reset();
    gardenDelegate.reset();
  });
}

}  // namespace demo
