// View controllers: each manages one view (made when first asked for), may contain child
// controllers, and may present another controller over its own.
//
// Presentation. A controller that is asked to present while it is a child (it has a parent) does
// not present itself: the presenter is its topmost ancestor, as on the platform, where a
// controller that does not define a presentation context hands presentation up to the one that
// fills the screen (the window's root controller, or a controller presented itself). So
// presentingViewController of the presented controller is that ancestor. A presenter presents
// one controller at a time; a second request while it presents is refused (logged).
// presentedViewController and presentingViewController follow the platform as well: for a
// controller that presents nothing itself they answer those of its nearest ancestor that does.
//
// A presented controller's view covers the presenter's window (added in front of its views);
// an alert controller shows in a window of its own instead (platform/ui/AlertController.h).
//
// Appearance: viewWillAppear/viewDidAppear run when a controller's view goes on screen (its
// window made visible with it as root, a push, a tab selection, a presentation), and
// viewWillDisappear/viewDidDisappear when it goes away; containers pass them on to the child they
// show.
//
// Main queue only (platform/ui/UIObject.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/UIObject.h"
#include "platform/ui/View.h"

namespace platform {

class NavigationController;
class NavigationItem;
class TabBarController;
class TabBarItem;

enum class StatusBarStyle : int { defaultStyle = 0, lightContent = 1, darkContent = 3 };

class ViewController : public UIObject {
 public:
  static Class staticClass();  // "UIViewController"
  static std::shared_ptr<ViewController> make();

  explicit ViewController(Class isa) : UIObject(isa) {}
  ~ViewController() override;

  // The controller's view, loaded on first use: loadView, then viewDidLoad.
  std::shared_ptr<View> view();
  bool isViewLoaded() const { return view_ != nullptr; }
  // Gives the controller its view (instead of loadView's).
  void setView(const std::shared_ptr<View>& view);
  // Makes the view; the default makes a plain view filling the main screen, white.
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool /*animated*/) {}
  virtual void viewDidAppear(bool /*animated*/) {}
  virtual void viewWillDisappear(bool /*animated*/) {}
  virtual void viewDidDisappear(bool /*animated*/) {}
  // Around the layout of the controller's view (its layoutSubviews).
  virtual void viewWillLayoutSubviews() {}
  virtual void viewDidLayoutSubviews() {}
  virtual StatusBarStyle preferredStatusBarStyle() const { return StatusBarStyle::defaultStyle; }

  // Setting the title sets the navigation item's and the tab bar item's titles too.
  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  const std::shared_ptr<NavigationItem>& navigationItem();
  const std::shared_ptr<TabBarItem>& tabBarItem();
  void setTabBarItem(std::shared_ptr<TabBarItem> item);

  // MARK: containment

  const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
  // Adds the child (taking it from another parent); its view is the parent's to place. Adding a
  // controller to itself or to one of its descendants is refused (logged).
  void addChildViewController(const std::shared_ptr<ViewController>& child);
  // Leaves the parent; the view stays where it is (removeFromSuperview it as well).
  void removeFromParentViewController();
  std::shared_ptr<ViewController> parentViewController() const { return parent_.lock(); }
  // The nearest navigation / tab bar controller among the ancestors (not the controller itself).
  std::shared_ptr<NavigationController> navigationController() const;
  std::shared_ptr<TabBarController> tabBarController() const;

  // MARK: presentation

  // Presents the controller over the presenter (see the top comment); the completion runs once it
  // shows. False (and no completion) when refused: off the main queue, null, already presented,
  // the presenter's view in no window, or the presenter busy.
  bool presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                             std::function<void()> completion = {});
  // Dismisses what this controller (or its ancestor) presents, or, when it presents nothing, the
  // controller itself from its presenter; controllers presented above it go too.
  void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
  std::shared_ptr<ViewController> presentedViewController() const;
  std::shared_ptr<ViewController> presentingViewController() const;

  // The appearance callbacks (will, then did) of this controller, then of the child it shows
  // (shownChild, which containers override), and so on down; for containers that show a child.
  void beginAppearance(bool appearing, bool animated);
  void endAppearance(bool appearing, bool animated);

  std::string description() const override;

 protected:
  // How a presented controller goes on and off screen; AlertController overrides them.
  virtual bool showPresented(ViewController& presenter);
  virtual void hidePresented();
  // Whether the presented controller hides its presenter (which then hears that it disappears
  // and, at the dismissal, appears again); an alert does not.
  virtual bool coversPresenter() const { return true; }
  virtual std::shared_ptr<ViewController> shownChild() const { return nullptr; }
  // Containers place their bars and children's views here: called in the layout of the view,
  // after its layoutSubviews and before viewDidLayoutSubviews.
  virtual void layoutContainer() {}

  // Whether the view is loaded and lies in a visible window.
  bool isViewOnScreen() const;

  // The view once loaded (view() loads it).
  std::shared_ptr<View> view_;

 private:
  friend class View;
  friend class Window;
  std::shared_ptr<ViewController> presenterFor();

  std::string title_;
  std::shared_ptr<NavigationItem> navigationItem_;
  std::shared_ptr<TabBarItem> tabBarItem_;
  std::vector<std::shared_ptr<ViewController>> children_;
  std::weak_ptr<ViewController> parent_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  bool loadingView_ = false;
};

}  // namespace platform
