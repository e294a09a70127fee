#include "platform/ui/UIObject.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/system/Log.h"

namespace platform {

bool requireMainThread(const char* what) {
  if (Queue::main().isCurrent()) return true;
  logLine(format("UI call off the main thread refused: %s", what));
  return false;
}

Class registerUIClass(std::string_view name, Class superclass) {
  if (Class cls = objc_registerClass(name, superclass)) return cls;
  Class existing = objc_getClass(name);
  const Class expected = superclass ? superclass : objc_rootClass();
  if (existing && class_getSuperclass(existing) == expected) return existing;
  logLine(format("UI class %.*s is taken by a class of another superclass", static_cast<int>(name.size()),
                 name.data()));
  return nullptr;
}

const std::string& UIObject::className() const { return class_getName(isa()); }

bool UIObject::isKindOfClass(Class cls) const { return cls && class_isKindOf(isa(), cls); }

bool UIObject::isKindOfClass(std::string_view name) const { return isKindOfClass(objc_getClass(name)); }

std::string UIObject::description() const {
  return format("<%s: %p>", className().c_str(), static_cast<const void*>(this));
}

const std::string& classNameOf(const Id& object) {
  static const std::string empty;
  return object ? class_getName(object_getClass(object)) : empty;
}

bool isKindOfClassNamed(const Id& object, std::string_view name) {
  const Class cls = objc_getClass(name);
  return object && cls && class_isKindOf(object_getClass(object), cls);
}

namespace ui_detail {

void reportBadClass(Class cls, Class base) {
  logLine(format("UI object not made: class %s is not %s or a subclass of it", cls ? class_getName(cls).c_str() : "(null)",
                 class_getName(base).c_str()));
}

Class responderClass() {
  static const Class cls = registerUIClass("UIResponder", nullptr);
  return cls;
}

void sendAction(const Id& target, Selector action, const Id& sender) {
  if (!target || !action) return;
  const std::string& name = sel_getName(action);
  switch (std::count(name.begin(), name.end(), ':')) {
    case 0:
      objc_msgSend(target, action);
      break;
    case 1:
      objc_msgSend(target, action, Id(sender));
      break;
    default:
      objc_msgSend(target, action, Id(sender), Id());
      break;
  }
}

}  // namespace ui_detail

}  // namespace platform
