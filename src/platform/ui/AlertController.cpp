#include "platform/ui/AlertController.h"

#include <algorithm>

#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {

constexpr double kCardWidth = 270;
constexpr double kPadding = 16;
constexpr double kButtonHeight = 44;
constexpr double kTitleSize = 17;
constexpr double kMessageSize = 13;
constexpr int kCardTag = 1;
constexpr int kTitleTag = 2;
constexpr int kMessageTag = 3;

}  // namespace

Class AlertAction::staticClass() {
  static const Class cls = registerUIClass("UIAlertAction", nullptr);
  return cls;
}

std::shared_ptr<AlertAction> AlertAction::make(std::string title, AlertActionStyle style, Handler handler) {
  auto action = makeObject<AlertAction>();
  action->title_ = std::move(title);
  action->style_ = style;
  action->handler_ = std::move(handler);
  return action;
}

void AlertAction::setEnabled(bool enabled) {
  if (!requireMainThread("AlertAction setEnabled")) return;
  enabled_ = enabled;
}

Class AlertController::staticClass() {
  static const Class cls = registerUIClass("UIAlertController", ViewController::staticClass());
  return cls;
}

std::shared_ptr<AlertController> AlertController::make(std::string title, std::string message,
                                                       AlertControllerStyle style) {
  auto alert = makeObject<AlertController>();
  alert->setTitle(std::move(title));
  alert->message_ = std::move(message);
  alert->style_ = style;
  return alert;
}

void AlertController::setMessage(std::string message) {
  if (!requireMainThread("AlertController setMessage")) return;
  message_ = std::move(message);
  if (view_) view_->setNeedsLayout();
}

void AlertController::addAction(const std::shared_ptr<AlertAction>& action) {
  if (!requireMainThread("AlertController addAction") || !action) return;
  actions_.push_back(action);
  if (!view_) return;
  auto button = Button::make();
  button->setTitle(action->title(), ControlStateNormal);
  button->setTitleFontSize(17);
  if (action->style() == AlertActionStyle::destructive) button->setTitleColor(Color::redColor(), ControlStateNormal);
  button->setEnabled(action->isEnabled());
  button->addHandler(
      [weak = std::weak_ptr<AlertController>(selfAs<AlertController>()), weakAction = std::weak_ptr<AlertAction>(action)](
          Control&) {
        auto alert = weak.lock();
        auto live = weakAction.lock();
        if (alert && live) alert->runAction(live);
      },
      ControlEventTouchUpInside);
  buttons_.push_back(button);
  if (auto card = view_->viewWithTag(kCardTag)) card->addSubview(button);
  view_->setNeedsLayout();
}

std::shared_ptr<Button> AlertController::buttonForActionAtIndex(std::size_t index) {
  return index < buttons_.size() ? buttons_[index] : nullptr;
}

void AlertController::loadView() {
  auto view = View::make(Screen::mainScreen()->bounds());
  view->setBackgroundColor(Color::colorWithWhite(0, 0.4));
  auto card = View::make({{0, 0}, {kCardWidth, 0}});
  card->setTag(kCardTag);
  card->setBackgroundColor(Color::whiteColor());
  card->setCornerRadius(13);
  card->setClipsToBounds(true);
  view->addSubview(card);
  auto title = Label::make();
  title->setTag(kTitleTag);
  title->setFontSize(kTitleSize);
  title->setNumberOfLines(0);
  title->setTextAlignment(TextAlignment::center);
  card->addSubview(title);
  auto message = Label::make();
  message->setTag(kMessageTag);
  message->setFontSize(kMessageSize);
  message->setNumberOfLines(0);
  message->setTextAlignment(TextAlignment::center);
  card->addSubview(message);
  setView(view);
  // The buttons of actions added before the view existed.
  const auto actions = std::move(actions_);
  actions_.clear();
  for (const auto& action : actions) addAction(action);
}

void AlertController::layoutContainer() {
  const Rect b = view_->bounds();
  const auto card = view_->viewWithTag(kCardTag);
  if (!card) return;
  const double textWidth = kCardWidth - 2 * kPadding;
  double y = kPadding;
  auto place = [&](int tag, const std::string& text, double size) {
    auto label = std::dynamic_pointer_cast<Label>(card->viewWithTag(tag));
    if (!label) return;
    label->setText(text);
    const double height = text.empty() ? 0 : measureText(text, size, textWidth).height;
    label->setFrame({{kPadding, y}, {textWidth, height}});
    if (height > 0) y += height + 4;
  };
  place(kTitleTag, title(), kTitleSize);
  place(kMessageTag, message_, kMessageSize);
  y += kPadding - 4;
  for (const auto& button : buttons_) {
    button->setFrame({{0, y}, {kCardWidth, kButtonHeight}});
    y += kButtonHeight;
  }
  card->setFrame({{(b.size.width - kCardWidth) / 2, (b.size.height - y) / 2}, {kCardWidth, y}});
}

bool AlertController::showPresented(ViewController&) {
  window_ = Window::make();
  window_->setWindowLevel(WindowLevelAlert);
  window_->setRootViewController(selfAs<AlertController>());
  window_->makeKeyAndVisible();
  return true;
}

void AlertController::hidePresented() {
  if (!window_) return;
  const auto window = std::move(window_);
  window->setHidden(true);
  window->setRootViewController(nullptr);
}

void AlertController::runAction(const std::shared_ptr<AlertAction>& action) {
  const auto keep = selfAs<AlertController>();
  dismissViewControllerAnimated(true);
  if (action->handler_) {
    const auto handler = action->handler_;
    handler(*action);
  }
}

}  // namespace platform
