// The application: its windows, its key window, its state and its delegate, and URL opening.
// Main queue only (platform/ui/UIObject.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/UIObject.h"

namespace platform {

class Window;

enum class ApplicationState : int { active = 0, inactive = 1, background = 2 };

class Application : public UIObject {
 public:
  static Class staticClass();  // "UIApplication"
  static const std::shared_ptr<Application>& sharedApplication();

  explicit Application(Class isa) : UIObject(isa) {}

  // Every window that exists, hidden ones included, back to front: by level, and within a level
  // in the order they were made, became visible or were made key and visible (each moves a
  // window to the front of its level). The application does not keep windows alive.
  std::vector<std::shared_ptr<Window>> windows() const;
  // The key window; null when there is none. Hiding the key window makes the frontmost visible
  // window key.
  std::shared_ptr<Window> keyWindow() const;

  ApplicationState applicationState() const { return state_; }
  void setApplicationState(ApplicationState state);

  // The app's delegate, a runtime object: the system sends it selectors (remote notification
  // registration among them).
  const Id& delegate() const { return delegate_; }
  void setDelegate(Id delegate);

  // Opening a URL starts nothing: the URL is recorded, then handed to the handler when one is
  // set. Answers the handler's answer, or true without a handler; false for an empty URL.
  using OpenURLHandler = std::function<bool(const std::string& url)>;
  bool openURL(const std::string& url);
  void setOpenURLHandler(OpenURLHandler handler);
  std::vector<std::string> openedURLs() const { return openedURLs_; }

  // For tests: forgets the windows, the key window, the delegate, the opened URLs and the
  // handler, and makes the state active.
  void reset();

 private:
  friend class Window;
  void addWindow(const std::shared_ptr<Window>& window);
  void removeWindow(const Window* window);
  void windowDidBecomeVisible(Window& window);
  void windowDidHide(Window& window);
  void makeKey(const std::shared_ptr<Window>& window);

  std::vector<std::weak_ptr<Window>> windows_;
  std::weak_ptr<Window> keyWindow_;
  std::uint64_t nextOrder_ = 1;
  ApplicationState state_ = ApplicationState::active;
  Id delegate_;
  std::vector<std::string> openedURLs_;
  OpenURLHandler openURLHandler_;
};

}  // namespace platform
