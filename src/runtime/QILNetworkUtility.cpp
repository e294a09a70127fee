#include "runtime/QILNetworkUtility.h"

#include <cstdint>
#include <random>

#include "platform/system/Log.h"

using namespace platform;

namespace {

std::uint32_t random32() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

bool ownsMethod(Class cls, Selector selector) {
  for (Method method : class_copyMethodList(cls)) {
    if (method_getName(method) == selector) return true;
  }
  return false;
}

}  // namespace

Selector QILNetworkUtility::swizzledSelectorForSelector(Selector selector) {
  return NSSelectorFromString(format("_qil_swizzle_%x_%s", random32(), sel_getName(selector).c_str()));
}

bool QILNetworkUtility::instanceRespondsButDoesNotImplementSelector(Selector selector, Class cls) {
  return class_respondsToSelector(cls, selector) && !ownsMethod(cls, selector);
}

void QILNetworkUtility::replaceImplementationOfKnownSelector(Selector selector, Class cls, IMP block,
                                                             Selector swizzledSelector) {
  Method original = class_getInstanceMethod(cls, selector);
  if (original == nullptr || block == nullptr) return;
  if (!class_addMethod(cls, swizzledSelector, block, method_getTypeEncoding(original))) return;
  method_exchangeImplementations(original, class_getInstanceMethod(cls, swizzledSelector));
}

void QILNetworkUtility::replaceImplementationOfSelector(Selector selector, Selector swizzledSelector, Class cls,
                                                        const ObjcMethodDescription& methodDescription,
                                                        IMP implementationBlock, IMP undefinedBlock) {
  if (cls == nullptr) return;
  // An inherited method is wrapped, if at all, in the class that implements it.
  if (instanceRespondsButDoesNotImplementSelector(selector, cls)) return;
  IMP chosen = class_respondsToSelector(cls, selector) ? implementationBlock : undefinedBlock;
  if (chosen == nullptr) return;
  if (Method existing = class_getInstanceMethod(cls, selector)) {
    if (!class_addMethod(cls, swizzledSelector, chosen, methodDescription.types)) return;
    method_exchangeImplementations(existing, class_getInstanceMethod(cls, swizzledSelector));
  } else {
    class_addMethod(cls, selector, chosen, methodDescription.types);
  }
}

void QILNetworkUtility::sniffWithoutDuplicationForObject(const Id& object, Selector selector, const Block& sniffing,
                                                         const Block& original) {
  if (object == nullptr) {
    if (original) original();
    return;
  }
  // The mark lives on the object under the selector's key. The mark found before the call is
  // put back afterwards (rather than cleared), so that a nested call returning does not unmark
  // an outer call still running.
  std::any before = objc_getAssociatedObject(object, selector);
  if (!before.has_value() && sniffing) sniffing();
  objc_setAssociatedObject(object, selector, true);
  if (original) original();
  objc_setAssociatedObject(object, selector, std::move(before));
}
