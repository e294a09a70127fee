// Alerts: a title, a message and buttons (actions). Presented from any controller, an alert
// shows in a window of its own above the app, at the alert level, made key and visible; its
// presenter is found as for any presentation (platform/ui/ViewController.h). A tap on an action's
// button dismisses the alert (its window is hidden and let go), then runs the action's handler.
// The buttons' titles take the alert view's tint (view()->setTintColor).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/ViewController.h"

namespace platform {

class Button;
class Window;

enum class AlertActionStyle : int { defaultStyle = 0, cancel = 1, destructive = 2 };
enum class AlertControllerStyle : int { actionSheet = 0, alert = 1 };

class AlertAction : public UIObject {
 public:
  static Class staticClass();  // "UIAlertAction"
  using Handler = std::function<void(AlertAction&)>;
  static std::shared_ptr<AlertAction> make(std::string title, AlertActionStyle style, Handler handler = {});

  explicit AlertAction(Class isa) : UIObject(isa) {}

  const std::string& title() const { return title_; }
  AlertActionStyle style() const { return style_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);

 private:
  friend class AlertController;
  std::string title_;
  AlertActionStyle style_ = AlertActionStyle::defaultStyle;
  Handler handler_;
  bool enabled_ = true;
};

class AlertController : public ViewController {
 public:
  static Class staticClass();  // "UIAlertController"
  static std::shared_ptr<AlertController> make(std::string title, std::string message,
                                               AlertControllerStyle style = AlertControllerStyle::alert);

  explicit AlertController(Class isa) : ViewController(isa) {}

  const std::string& message() const { return message_; }
  void setMessage(std::string message);
  AlertControllerStyle preferredStyle() const { return style_; }
  void addAction(const std::shared_ptr<AlertAction>& action);
  const std::vector<std::shared_ptr<AlertAction>>& actions() const { return actions_; }

  // The button of the action at that index (null when out of range or the view is not loaded),
  // for tests that tap it.
  std::shared_ptr<Button> buttonForActionAtIndex(std::size_t index);
  // The alert's own window while it is presented.
  const std::shared_ptr<Window>& alertWindow() const { return window_; }

  // A dimmed full-window view with a white card: the title, the message and a button per action.
  void loadView() override;

 protected:
  bool showPresented(ViewController& presenter) override;
  void hidePresented() override;
  bool coversPresenter() const override { return false; }
  void layoutContainer() override;

 private:
  void runAction(const std::shared_ptr<AlertAction>& action);
  std::string message_;
  AlertControllerStyle style_ = AlertControllerStyle::alert;
  std::vector<std::shared_ptr<AlertAction>> actions_;
  std::vector<std::shared_ptr<Button>> buttons_;
  std::shared_ptr<Window> window_;
};

}  // namespace platform
