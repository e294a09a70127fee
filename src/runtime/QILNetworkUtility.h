// The method-replacement operations every hook of the agent uses (network, notifications, web
// views): fresh alias selectors, "inherits but does not implement", replacing a method a class
// has, replacing or adding a delegate method a protocol describes, and the duplicate guard that
// keeps a wrapped method that calls its superclass's wrapped version from reporting twice.
//
// It sits in the runtime layer because hooks of several subsystems share it; it keeps no state.
#pragma once

#include <functional>

#include "platform/objc/ObjcRuntime.h"

class QILNetworkUtility {
 public:
  using Block = std::function<void()>;

  // "_qil_swizzle_<random 32-bit number in lower-case hex>_<selector>", fresh on every call.
  static platform::Selector swizzledSelectorForSelector(platform::Selector selector);

  // True when instances of the class answer the selector through a superclass only.
  static bool instanceRespondsButDoesNotImplementSelector(platform::Selector selector, platform::Class cls);

  // When the class has the method (own or inherited): adds `block` under `swizzledSelector` with
  // the method's type signature and exchanges the two, so that the selector runs the block and
  // the swizzled selector the original. Otherwise nothing. On a metaclass: a class method.
  static void replaceImplementationOfKnownSelector(platform::Selector selector, platform::Class cls,
                                                   platform::IMP block, platform::Selector swizzledSelector);

  // A delegate method: nothing when the class only inherits it; else the implementation block
  // (when instances answer the selector) or the undefined block (when they do not) is added
  // with the description's signature, exchanged with the class's own method when it has one,
  // or under the selector itself when it has none.
  static void replaceImplementationOfSelector(platform::Selector selector, platform::Selector swizzledSelector,
                                              platform::Class cls,
                                              const platform::ObjcMethodDescription& methodDescription,
                                              platform::IMP implementationBlock, platform::IMP undefinedBlock);

  // Runs `sniffing` unless the object is already inside an original call of the selector, then
  // `original` with the object marked for the selector. A null object runs `original` only.
  static void sniffWithoutDuplicationForObject(const platform::Id& object, platform::Selector selector,
                                               const Block& sniffing, const Block& original);
};
