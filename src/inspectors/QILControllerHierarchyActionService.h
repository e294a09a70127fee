// The controller hierarchy service ("qil.controller-hierarchy"): the tree of view controllers of
// the key window, from its root controller down through child and presented controllers, with
// the ones on screen marked.
//
// "hierarchy" builds the tree on the main queue while the engine's queue waits, and answers
// {"content": the JSON text of the root node's dictionary}. With no key window, or a key window
// without a root controller, there is nothing to describe and "content" is "".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "inspectors/QILControllerHierarchy.h"
#include "runtime/QILService.h"

namespace platform {
class ViewController;
}  // namespace platform

class QILControllerHierarchyActionService : public QILServiceBase<QILControllerHierarchyActionService> {
 public:
  using Controller = std::shared_ptr<platform::ViewController>;

  static const QILServiceClass& clazz();

  void controllerHierarchyRequest(const std::shared_ptr<QILRequest>& request);  // "hierarchy"

  // The rest is main-queue work.
  //
  // The JSON text "content" carries; "" with no key window or no root controller.
  std::string hierarchyContent();
  // Fills visibleViewControllers from the key window's root controller.
  void updateVisibleViewController();
  // The controllers on screen below the given ones, in order: for each controller, what it
  // presents, else a navigation controller's visible controller, a tab bar controller's
  // selected one, a page view controller's pages, another controller's last child; followed
  // down to the controllers that show nothing further, which are the visible ones.
  std::vector<Controller> traverseVisibleViewController(const std::vector<Controller>& controllers);
  // The node of the controller at that depth, with its children and what it presents.
  std::shared_ptr<QILControllerHierarchy> traverseViewController(const Controller& controller, std::int64_t index);
  // "%p" of the object.
  static std::string getInstanceAddr(const void* object);

  std::vector<Controller> visibleViewControllers;

 private:
  void collectVisible(const Controller& controller, int depth, std::vector<Controller>& out);
};
