// The base of every object of the UI stand-in, and what they share: each one is an object of the
// dynamic object runtime (platform/objc/ObjcRuntime.h) whose class is registered under the
// platform's name ("UIView", "UIWindow", ...), so hooks and the controller tree see the real
// class names. An app makes subclasses under names of its own: it registers the class below the
// stand-in's class (registerUIClass) and makes objects of it with makeObject, with or without a
// C++ subclass behind it.
//
// Threads. The scene (application, windows, views, controllers, recognisers) belongs to the main
// queue (platform::Queue::main()). A call that changes it from another thread is refused: it does
// nothing, answers its failure value (false, null, nothing) and writes one log line naming the
// call. Reading the scene is for the main queue as well. Screen and Device are the exceptions:
// they may be read and set from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/objc/ObjcRuntime.h"

namespace platform {

// True on the main queue. Otherwise writes "UI call off the main thread refused: <what>" to the
// log and answers false.
bool requireMainThread(const char* what);

// Registers the class below `superclass` (null: the root class), or answers the class already
// registered under the name when it has that superclass. Null when the name is taken by a class
// with another superclass (logged).
Class registerUIClass(std::string_view name, Class superclass);

class UIObject : public ObjcObject {
 public:
  explicit UIObject(Class isa) : ObjcObject(isa) {}

  // The name of the object's class ("UIButton", or an app's "QILWindow").
  const std::string& className() const;
  // True when the object's class is `cls` or inherits from it, following the runtime's
  // superclass chain.
  bool isKindOfClass(Class cls) const;
  // The same for the class registered under that name; false when there is none.
  bool isKindOfClass(std::string_view name) const;
  // "<ClassName: 0x...>", followed by a few facts by subclasses (a view's frame).
  virtual std::string description() const;

  // Called once by makeObject, right after construction, when shared_from_this works: the place
  // for setup that needs the object's own reference (subviews that point back at it).
  virtual void didCreate() {}

 protected:
  template <class T>
  std::shared_ptr<T> selfAs() {
    return std::static_pointer_cast<T>(shared_from_this());
  }
  template <class T>
  std::shared_ptr<const T> selfAs() const {
    return std::static_pointer_cast<const T>(shared_from_this());
  }
};

// The class name of any runtime object; "" for null.
const std::string& classNameOf(const Id& object);
// Whether the object's class is the class of that name or inherits from it; false for null or an
// unknown name.
bool isKindOfClassNamed(const Id& object, std::string_view name);

namespace ui_detail {
void reportBadClass(Class cls, Class base);
// "UIResponder", the base of views, controllers and the application.
Class responderClass();
// Sends a target-action selector: with no argument, the sender, or the sender and a null event,
// by the number of ':' in the selector's name.
void sendAction(const Id& target, Selector action, const Id& sender);
}  // namespace ui_detail

// A new object of the C++ type T whose runtime class is `cls`, which must be T::staticClass() or
// a class registered below it (null: T::staticClass()). Null, logged, for a class that is not.
// Runs didCreate before answering.
template <class T, class... A>
std::shared_ptr<T> makeObject(Class cls = nullptr, A&&... args) {
  const Class base = T::staticClass();
  if (!cls) cls = base;
  if (!class_isKindOf(cls, base)) {
    ui_detail::reportBadClass(cls, base);
    return nullptr;
  }
  std::shared_ptr<T> object = class_createInstance<T>(cls, std::forward<A>(args)...);
  object->didCreate();
  return object;
}

}  // namespace platform
