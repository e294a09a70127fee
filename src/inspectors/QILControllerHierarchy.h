// One node of the view-controller tree that "qil.controller-hierarchy" describes: the
// controller's class, address and title, its kind, its depth, whether it is on screen, its
// child controllers and the controller it presents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/QILTypes.h"

namespace platform {
class ViewController;
}  // namespace platform

class QILControllerHierarchy {
 public:
  // Kinds of controller (`type`).
  static constexpr std::uint64_t kTypeOther = 0;
  static constexpr std::uint64_t kTypeNavigation = 1;
  static constexpr std::uint64_t kTypeTabBar = 2;
  static constexpr std::uint64_t kTypePageView = 3;
  // controllerWithDic reads no deeper than this (deeper nodes are left out).
  static constexpr int kMaxDepth = 256;

  std::string className;
  std::weak_ptr<platform::ViewController> instance;  // not sent
  std::string instanceAddr;
  std::string title;
  std::uint64_t type = kTypeOther;
  std::vector<std::shared_ptr<QILControllerHierarchy>> children;  // empty: none
  std::weak_ptr<QILControllerHierarchy> parent;
  std::shared_ptr<QILControllerHierarchy> presentedChild;
  std::weak_ptr<QILControllerHierarchy> presentingParent;
  std::int64_t index = 0;
  bool visible = false;

  // {"className", "address", "title", "type", "visible" ("1"/"0"), ["children"],
  // ["presentedChild"], "index"}: "children" only when there are children, "presentedChild" only
  // when the controller presents one.
  QILJson dicPresentation() const;
  // The node a dictionary of that form describes, with parent and presenting links set; values
  // of the wrong type read as missing. Null when the value is no dictionary.
  static std::shared_ptr<QILControllerHierarchy> controllerWithDic(const QILJson& dic);
  // "Navigation", "TabBar", "PageView"; "" for anything else.
  static std::string readbleType(std::uint64_t type);
  // "<index> <className> <address> "title" [type] [visible]", one node.
  std::string description() const;
};
