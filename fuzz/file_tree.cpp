// The tree-dictionary reader on arbitrary JSON: it never fails, what it reads writes a
// dictionary that reads back to itself, and every child points back at its parent.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/QILJsonUtil.h"
#include "filebrowser/QILFileItem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QILJson value = qil_jsonObject(QILByteView(data, size));
  if (value.is_null()) return 0;

  auto item = QILFileItem::itemWithDic(value);
  if (!item) __builtin_trap();
  const QILJson written = item->dicPresentation();
  if (!written.is_object() || !written["name"].is_string() || !written["isDir"].is_string()) __builtin_trap();
  if (QILFileItem::itemWithDic(written)->dicPresentation() != written) __builtin_trap();
  if (!qil_jsonPresentation(written)) __builtin_trap();

  std::function<void(const std::shared_ptr<QILFileItem>&)> check = [&](const std::shared_ptr<QILFileItem>& node) {
    if (!node->subItems) return;
    for (const auto& child : *node->subItems) {
      if (!child || child->parent.lock() != node) __builtin_trap();
      check(child);
    }
  };
  check(item);
  (void)item->dumpCopy();
  return 0;
}
