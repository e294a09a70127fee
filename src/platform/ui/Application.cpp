#include "platform/ui/Application.h"

#include <algorithm>

#include "platform/foundation/NotificationCenter.h"
#include "platform/system/Log.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/Window.h"

namespace platform {

Class Application::staticClass() {
  static const Class cls = registerUIClass("UIApplication", ui_detail::responderClass());
  return cls;
}

const std::shared_ptr<Application>& Application::sharedApplication() {
  static const auto* const application = new std::shared_ptr<Application>(makeObject<Application>());
  return *application;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  if (!requireMainThread("Application windows")) return {};
  std::vector<std::shared_ptr<Window>> live;
  for (const auto& weak : windows_) {
    if (auto window = weak.lock()) live.push_back(std::move(window));
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    if (a->windowLevel_ != b->windowLevel_) return a->windowLevel_ < b->windowLevel_;
    return a->order_ < b->order_;
  });
  return live;
}

std::shared_ptr<Window> Application::keyWindow() const {
  if (!requireMainThread("Application keyWindow")) return nullptr;
  return keyWindow_.lock();
}

void Application::setApplicationState(ApplicationState state) {
  if (!requireMainThread("Application setApplicationState")) return;
  state_ = state;
}

void Application::setDelegate(Id delegate) {
  if (!requireMainThread("Application setDelegate")) return;
  delegate_ = std::move(delegate);
  NotificationCenter::defaultCenter().post(kApplicationDelegateDidChangeNotification, this);
}

bool Application::openURL(const std::string& url) {
  if (!requireMainThread("Application openURL")) return false;
  if (url.empty()) return false;
  openedURLs_.push_back(url);
  if (!openURLHandler_) return true;
  const OpenURLHandler handler = openURLHandler_;  // it may replace itself
  return handler(url);
}

void Application::setOpenURLHandler(OpenURLHandler handler) {
  if (!requireMainThread("Application setOpenURLHandler")) return;
  openURLHandler_ = std::move(handler);
}

void Application::reset() {
  if (!requireMainThread("Application reset")) return;
  windows_.clear();
  keyWindow_.reset();
  state_ = ApplicationState::active;
  delegate_.reset();
  openedURLs_.clear();
  openURLHandler_ = nullptr;
}

void Application::addWindow(const std::shared_ptr<Window>& window) {
  std::erase_if(windows_, [](const auto& weak) { return weak.expired(); });
  window->order_ = nextOrder_++;
  windows_.push_back(window);
}

void Application::windowDidBecomeVisible(Window& window) {
  window.order_ = nextOrder_++;
  // A window made before a reset is listed again once it shows.
  const bool listed = std::any_of(windows_.begin(), windows_.end(),
                                  [&](const auto& weak) { return weak.lock().get() == &window; });
  if (!listed) windows_.push_back(std::static_pointer_cast<Window>(window.shared_from_this()));
}

void Application::windowDidHide(Window& window) {
  if (keyWindow_.lock().get() != &window) return;
  keyWindow_.reset();
  const auto all = windows();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->get() != &window && !(*it)->isHidden()) {
      keyWindow_ = *it;
      break;
    }
  }
}

void Application::makeKey(const std::shared_ptr<Window>& window) { keyWindow_ = window; }

}  // namespace platform
