#include "inspectors/QILControllerHierarchy.h"

#include "base/QILValueFilters.h"

namespace {

std::shared_ptr<QILControllerHierarchy> readNode(const QILJson& dic, int depth) {
  if (!dic.is_object() || depth >= QILControllerHierarchy::kMaxDepth) return nullptr;
  auto node = std::make_shared<QILControllerHierarchy>();
  const auto text = [&](const char* key) { return dic.contains(key) ? qilvf_safestringfy(dic[key]) : ""; };
  node->className = text("className");
  node->instanceAddr = text("address");
  node->title = text("title");
  if (auto it = dic.find("type"); it != dic.end() && it->is_number_unsigned()) node->type = it->get<std::uint64_t>();
  if (auto it = dic.find("index"); it != dic.end() && it->is_number_integer()) node->index = it->get<std::int64_t>();
  node->visible = text("visible") == qilvf_const_strtrue();
  if (auto it = dic.find("children"); it != dic.end() && it->is_array()) {
    for (const QILJson& entry : *it) {
      if (auto child = readNode(entry, depth + 1)) {
        child->parent = node;
        node->children.push_back(std::move(child));
      }
    }
  }
  if (auto it = dic.find("presentedChild"); it != dic.end()) {
    if (auto presented = readNode(*it, depth + 1)) {
      presented->presentingParent = node;
      node->presentedChild = std::move(presented);
    }
  }
  return node;
}

}  // namespace

QILJson QILControllerHierarchy::dicPresentation() const {
  QILJson dic = QILJson::object();
  dic["className"] = qilvf_safestringfy(className);
  dic["address"] = qilvf_safestringfy(instanceAddr);
  dic["title"] = qilvf_safestringfy(title);
  dic["type"] = type;
  dic["visible"] = visible ? qilvf_const_strtrue() : qilvf_const_strfalse();
  if (!children.empty()) {
    QILJson list = QILJson::array();
    for (const auto& child : children) list.push_back(child->dicPresentation());
    dic["children"] = std::move(list);
  }
  if (presentedChild) dic["presentedChild"] = presentedChild->dicPresentation();
  dic["index"] = index;
  return dic;
}

std::shared_ptr<QILControllerHierarchy> QILControllerHierarchy::controllerWithDic(const QILJson& dic) {
  return readNode(dic, 0);
}

std::string QILControllerHierarchy::readbleType(std::uint64_t type) {
  switch (type) {
    case kTypeNavigation: return "Navigation";
    case kTypeTabBar: return "TabBar";
    case kTypePageView: return "PageView";
    default: return "";
  }
}

std::string QILControllerHierarchy::description() const {
  std::string text = std::to_string(index) + " " + className + " " + instanceAddr + " \"" + title + "\"";
  if (const std::string kind = readbleType(type); !kind.empty()) text += " [" + kind + "]";
  if (visible) text += " [visible]";
  return text;
}
