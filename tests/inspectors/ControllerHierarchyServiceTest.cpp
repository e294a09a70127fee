#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/QILJsonUtil.h"
#include "inspectors/QILControllerHierarchy.h"
#include "inspectors/QILControllerHierarchyActionService.h"
#include "inspectors/SceneFixture.h"
#include "platform/ui/NavigationController.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/PageViewController.h"
#include "platform/ui/TabBarController.h"
#include "platform/ui/TabBarItem.h"

namespace insptest {
namespace {

using platform::NavigationController;
using platform::TabBarController;
using platform::ViewController;

std::shared_ptr<ViewController> titled(const std::string& title) {
  auto controller = ViewController::make();
  controller->setTitle(title);
  return controller;
}

class ControllerHierarchyTest : public SceneTest {
 protected:
  // "hierarchy" through the dispatcher, its content read back as JSON.
  QILJson hierarchy() {
    const Answer answer = call<QILControllerHierarchyActionService>("hierarchy");
    EXPECT_TRUE(answer.body.is_object()) << answer.body.dump();
    EXPECT_TRUE(answer.body.contains("content") && answer.body["content"].is_string()) << answer.body.dump();
    const std::string content = answer.body.value("content", "");
    if (content.empty()) return nullptr;
    return qil_jsonObject(std::string_view(content));
  }

  // A tab bar root with three tabs, the second selected: a navigation controller with a stack of
  // two. The first tab has a title of its own, the third only its tab bar item's; the bottom of
  // the stack only its navigation item's.
  void buildTabs() {
    onMain([this] {
      tabs = TabBarController::make();
      first = titled("Home");
      bottom = ViewController::make();
      bottom->navigationItem()->setTitle("Inbox");
      top = titled("Message");
      navigation = NavigationController::make(bottom);
      navigation->pushViewController(top, false);
      third = ViewController::make();
      third->setTabBarItem(platform::TabBarItem::make("Settings"));
      tabs->setViewControllers({first, navigation, third});
      tabs->setSelectedIndex(1);
    });
    showRoot(tabs);
  }

  std::shared_ptr<TabBarController> tabs;
  std::shared_ptr<NavigationController> navigation;
  std::shared_ptr<ViewController> first, bottom, top, third;
};

// Every node of the tree, depth first, presented controllers after children.
void collect(const QILJson& node, std::vector<QILJson>& out) {
  out.push_back(node);
  if (node.contains("children"))
    for (const auto& child : node["children"]) collect(child, out);
  if (node.contains("presentedChild")) collect(node["presentedChild"], out);
}

std::vector<std::string> visibleTitles(const QILJson& tree) {
  std::vector<QILJson> nodes;
  collect(tree, nodes);
  std::vector<std::string> titles;
  for (const auto& node : nodes)
    if (node["visible"] == "1") titles.push_back(node["title"]);
  return titles;
}

TEST_F(ControllerHierarchyTest, TabsAndANavigationStack) {
  buildTabs();
  const QILJson tree = hierarchy();
  ASSERT_TRUE(tree.is_object());

  EXPECT_EQ(tree["className"], "UITabBarController");
  EXPECT_EQ(tree["type"], 2);
  EXPECT_EQ(tree["index"], 0);
  EXPECT_EQ(tree["visible"], "0");
  ASSERT_EQ(tree["children"].size(), 3u);
  for (const auto& tab : tree["children"]) EXPECT_EQ(tab["index"], 1);

  const QILJson& stack = tree["children"][1];
  EXPECT_EQ(stack["className"], "UINavigationController");
  EXPECT_EQ(stack["type"], 1);
  ASSERT_EQ(stack["children"].size(), 2u);
  EXPECT_EQ(stack["children"][0]["index"], 2);
  EXPECT_EQ(stack["children"][1]["index"], 2);
  EXPECT_EQ(stack["children"][0]["className"], "UIViewController");
  EXPECT_EQ(stack["children"][0]["type"], 0);

  // Only the top of the selected tab's stack is on screen.
  EXPECT_EQ(visibleTitles(tree), std::vector<std::string>{"Message"});

  // Titles: own, else the navigation item's, else the tab bar item's.
  EXPECT_EQ(tree["children"][0]["title"], "Home");
  EXPECT_EQ(stack["children"][0]["title"], "Inbox");
  EXPECT_EQ(tree["children"][2]["title"], "Settings");
  EXPECT_EQ(tree["title"], "");

  // Leaves carry no "children" at all, and nothing presents here.
  std::vector<QILJson> nodes;
  collect(tree, nodes);
  ASSERT_EQ(nodes.size(), 6u);
  for (const auto& node : nodes) {
    EXPECT_FALSE(node.contains("presentedChild")) << node.dump();
    if (node["className"] == "UIViewController") {
      EXPECT_FALSE(node.contains("children")) << node.dump();
    }
    for (const char* key : {"className", "address", "title", "visible"}) EXPECT_TRUE(node[key].is_string()) << key;
    EXPECT_TRUE(node["type"].is_number_unsigned());
    EXPECT_TRUE(node["index"].is_number_integer());
  }
}

TEST_F(ControllerHierarchyTest, APresentedControllerHangsUnderItsRealPresenterAndIsTheOnlyVisibleOne) {
  buildTabs();
  bool presented = false;
  // Asked of the top of the stack, the presentation goes to the root, which fills the screen.
  onMain([&] { presented = top->presentViewController(titled("Compose"), false); });
  ASSERT_TRUE(presented);

  const QILJson tree = hierarchy();
  ASSERT_TRUE(tree.contains("presentedChild")) << tree.dump();
  const QILJson& child = tree["presentedChild"];
  EXPECT_EQ(child["title"], "Compose");
  EXPECT_EQ(child["index"], 1);
  EXPECT_FALSE(child.contains("children"));
  EXPECT_EQ(visibleTitles(tree), std::vector<std::string>{"Compose"});

  // Listed once: the children answer the root's presented controller too, but are not its
  // presenter.
  std::vector<QILJson> nodes;
  collect(tree, nodes);
  int presentedNodes = 0;
  for (const auto& node : nodes) presentedNodes += node.contains("presentedChild") ? 1 : 0;
  EXPECT_EQ(presentedNodes, 1);
  EXPECT_EQ(nodes.size(), 7u);
}

TEST_F(ControllerHierarchyTest, AddressesAreTheControllersOwnAndStayBetweenRequests) {
  buildTabs();
  const QILJson once = hierarchy();
  const QILJson twice = hierarchy();
  std::vector<QILJson> a, b;
  collect(once, a);
  collect(twice, b);
  ASSERT_EQ(a.size(), b.size());
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i]["address"], b[i]["address"]);
    addresses.push_back(a[i]["address"]);
  }
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());

  char expected[32];
  std::snprintf(expected, sizeof expected, "%p", static_cast<const void*>(tabs.get()));
  EXPECT_EQ(once["address"], expected);
  EXPECT_EQ(QILControllerHierarchyActionService::getInstanceAddr(tabs.get()), expected);
}

TEST_F(ControllerHierarchyTest, PagesAreAllVisibleAndAPlainControllerShowsItsLastChild) {
  std::shared_ptr<ViewController> root;
  std::shared_ptr<platform::PageViewController> pages;
  onMain([&] {
    root = titled("Root");
    pages = platform::PageViewController::make();
    pages->setViewControllers({titled("Left"), titled("Right")}, platform::PageViewControllerNavigationDirection::forward,
                              false);
    root->addChildViewController(titled("Hidden behind"));
    root->addChildViewController(pages);
  });
  showRoot(root);
  const QILJson tree = hierarchy();
  ASSERT_TRUE(tree.is_object());
  EXPECT_EQ(tree["children"][1]["type"], 3);
  EXPECT_EQ(visibleTitles(tree), (std::vector<std::string>{"Left", "Right"}));
}

TEST_F(ControllerHierarchyTest, NothingToDescribeIsAnEmptyContent) {
  // No window at all.
  EXPECT_TRUE(hierarchy().is_null());
  // A key window without a root controller.
  onMain([this] {
    auto window = platform::Window::make();
    window->makeKeyAndVisible();
    windows.push_back(window);
  });
  EXPECT_TRUE(hierarchy().is_null());
}

TEST(ControllerHierarchyNodeTest, DictionaryRoundTripAndBadInput) {
  QILJson dic = {{"className", "UINavigationController"}, {"address", "0x10"}, {"title", "T"}, {"type", 1u},
                 {"visible", "0"},
                 {"children", QILJson::array({{{"className", "A"}, {"address", "0x20"}, {"title", ""}, {"type", 0u},
                                               {"visible", "1"}, {"index", 1}}})},
                 {"presentedChild", {{"className", "P"}, {"address", "0x30"}, {"title", "p"}, {"type", 0u},
                                     {"visible", "0"}, {"index", 1}}},
                 {"index", 0}};
  const auto node = QILControllerHierarchy::controllerWithDic(dic);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->dicPresentation(), dic);
  ASSERT_EQ(node->children.size(), 1u);
  EXPECT_EQ(node->children[0]->parent.lock(), node);
  EXPECT_TRUE(node->children[0]->visible);
  EXPECT_EQ(node->presentedChild->presentingParent.lock(), node);

  EXPECT_EQ(QILControllerHierarchy::controllerWithDic(QILJson("text")), nullptr);
  const auto odd = QILControllerHierarchy::controllerWithDic(
      {{"className", 5}, {"type", "1"}, {"index", "x"}, {"visible", 1}, {"children", "none"}, {"presentedChild", 3}});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->dicPresentation(), (QILJson{{"className", ""}, {"address", ""}, {"title", ""}, {"type", 0u},
                                             {"visible", "0"}, {"index", 0}}));

  // A chain far deeper than any real tree is cut at the bound instead of exhausting the stack.
  QILJson deep = QILJson::object();
  for (int i = 0; i < 400; ++i) deep = QILJson{{"children", QILJson::array({std::move(deep)})}};
  int depth = 0;
  for (auto at = QILControllerHierarchy::controllerWithDic(deep); at && !at->children.empty(); at = at->children[0]) ++depth;
  EXPECT_EQ(depth, QILControllerHierarchy::kMaxDepth - 1);
}

TEST(ControllerHierarchyNodeTest, ReadableTypes) {
  EXPECT_EQ(QILControllerHierarchy::readbleType(1), "Navigation");
  EXPECT_EQ(QILControllerHierarchy::readbleType(2), "TabBar");
  EXPECT_EQ(QILControllerHierarchy::readbleType(3), "PageView");
  EXPECT_EQ(QILControllerHierarchy::readbleType(0), "");
  EXPECT_EQ(QILControllerHierarchy::readbleType(4), "");
}

}  // namespace
}  // namespace insptest
