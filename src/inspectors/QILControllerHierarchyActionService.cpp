#include "inspectors/QILControllerHierarchyActionService.h"

#include <algorithm>
#include <cstdio>

#include "base/QILJsonUtil.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/TabBarItem.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace {

// Controller trees are shallow; a deeper one means a cycle in the scene, which must not hang
// the main queue.
constexpr int kMaxTreeDepth = QILControllerHierarchy::kMaxDepth;

}  // namespace

const QILServiceClass& QILControllerHierarchyActionService::clazz() {
  static const QILServiceClass& clazz = *new QILServiceClass(
      QILServiceClassBuilder<QILControllerHierarchyActionService>("qil.controller-hierarchy", true)
          .action("hierarchy", "controllerHierarchyRequest:", &QILControllerHierarchyActionService::controllerHierarchyRequest)
          .build());
  return clazz;
}

std::string QILControllerHierarchyActionService::getInstanceAddr(const void* object) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", object);
  return text;
}

void QILControllerHierarchyActionService::collectVisible(const Controller& controller, int depth,
                                                         std::vector<Controller>& out) {
  if (!controller) return;
  std::vector<Controller> successors;
  if (auto presented = controller->presentedViewController()) {
    successors.push_back(std::move(presented));
  } else if (auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(controller)) {
    if (auto shown = navigation->visibleViewController()) successors.push_back(std::move(shown));
  } else if (auto tabBar = std::dynamic_pointer_cast<platform::TabBarController>(controller)) {
    if (auto selected = tabBar->selectedViewController()) successors.push_back(std::move(selected));
  } else if (auto pages = std::dynamic_pointer_cast<platform::PageViewController>(controller)) {
    successors = pages->viewControllers();
  } else if (!controller->childViewControllers().empty()) {
    successors.push_back(controller->childViewControllers().back());
  }
  if (successors.empty() || depth >= kMaxTreeDepth) {
    out.push_back(controller);
    return;
  }
  for (const auto& successor : successors) collectVisible(successor, depth + 1, out);
}

std::vector<QILControllerHierarchyActionService::Controller>
QILControllerHierarchyActionService::traverseVisibleViewController(const std::vector<Controller>& controllers) {
  std::vector<Controller> visible;
  for (const auto& controller : controllers) collectVisible(controller, 0, visible);
  return visible;
}

void QILControllerHierarchyActionService::updateVisibleViewController() {
  visibleViewControllers.clear();
  const auto window = platform::Application::sharedApplication()->keyWindow();
  Controller root = window ? window->rootViewController() : nullptr;
  if (root) visibleViewControllers = traverseVisibleViewController({root});
}

std::shared_ptr<QILControllerHierarchy> QILControllerHierarchyActionService::traverseViewController(
    const Controller& controller, std::int64_t index) {
  if (!controller) return nullptr;
  auto node = std::make_shared<QILControllerHierarchy>();
  node->index = index;
  node->className = controller->className();
  node->title = controller->title();
  if (node->title.empty() && controller->navigationController()) node->title = controller->navigationItem()->title();
  if (node->title.empty() && controller->tabBarController()) node->title = controller->tabBarItem()->title();
  node->instance = controller;
  node->instanceAddr = getInstanceAddr(controller.get());
  node->visible = std::find(visibleViewControllers.begin(), visibleViewControllers.end(), controller) !=
                  visibleViewControllers.end();
  if (std::dynamic_pointer_cast<platform::NavigationController>(controller)) {
    node->type = QILControllerHierarchy::kTypeNavigation;
  } else if (std::dynamic_pointer_cast<platform::TabBarController>(controller)) {
    node->type = QILControllerHierarchy::kTypeTabBar;
  } else if (std::dynamic_pointer_cast<platform::PageViewController>(controller)) {
    node->type = QILControllerHierarchy::kTypePageView;
  }
  if (index >= kMaxTreeDepth) return node;
  for (const auto& child : controller->childViewControllers()) {
    if (auto childNode = traverseViewController(child, index + 1)) {
      childNode->parent = node;
      node->children.push_back(std::move(childNode));
    }
  }
  // Only under its real presenter: a child answers its ancestor's presented controller too.
  if (auto presented = controller->presentedViewController(); presented && presented->presentingViewController() == controller) {
    if (auto presentedNode = traverseViewController(presented, index + 1)) {
      presentedNode->presentingParent = node;
      node->presentedChild = std::move(presentedNode);
    }
  }
  return node;
}

std::string QILControllerHierarchyActionService::hierarchyContent() {
  updateVisibleViewController();
  const auto window = platform::Application::sharedApplication()->keyWindow();
  const Controller root = window ? window->rootViewController() : nullptr;
  std::shared_ptr<QILControllerHierarchy> tree = root ? traverseViewController(root, 0) : nullptr;
  visibleViewControllers.clear();
  if (!tree) return "";
  return qil_jsonPresentation(tree->dicPresentation()).value_or("");
}

void QILControllerHierarchyActionService::controllerHierarchyRequest(const std::shared_ptr<QILRequest>& request) {
  std::string content;
  platform::Queue::main().sync([&] { content = hierarchyContent(); });
  QILJson body = QILJson::object();
  body["content"] = content;
  request->finishWithBody(body);
}
