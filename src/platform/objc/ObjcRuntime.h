// The dynamic object runtime: classes registered by name with a superclass, instance and class
// methods keyed by selector with a type signature, objects of those classes, values attached to
// objects, and protocols that describe delegate methods. The hooks of the agent work on it: they
// list classes and their own methods, add methods, exchange two implementations and attach
// values to objects, and every call they intercept is a message send.
//
// Model. Every class has a metaclass that holds its class methods; a class is itself an object
// whose class is its metaclass, so a class method is a message sent to the class. The root
// metaclass inherits from the root class, so class objects answer the root's instance methods
// (respondsToSelector: among them). Classes, methods and implementations live until the process
// ends; objects are shared_ptr-owned.
//
// A message send is one lookup in a hash table of the receiver's class (its own and inherited
// methods, flattened) and one call. Arguments travel as std::any with their exact types: a
// method made from a block with the parameters (const Id& self, Selector cmd, std::string) must
// be sent a std::string, not a const char*.
//
// Threads. Methods may be added and implementations exchanged on one thread while others send
// messages. Every change (class registration, method addition, implementation exchange,
// protocol registration) is made under one writer mutex. A send takes no lock: it reads the
// class's flattened table and the method's implementation through atomic pointers (acquire),
// and a change publishes a new table or implementation with a release store. Replaced tables
// stay allocated (kept by the runtime), so a send that still reads an old table is safe; a send
// that starts after a change returns sees the change. Changes are rare (hook installation).
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

class ObjcObject;
class ObjcClass;
struct ObjcMethod;
struct ObjcProtocol;
struct ObjcSelectorName;

// An object reference; null is the nil receiver (every send to it answers "nothing").
using Id = std::shared_ptr<ObjcObject>;
// A selector: the interned name of a method. Two selectors of equal text are the same pointer.
using Selector = const ObjcSelectorName*;
using Class = ObjcClass*;
using Method = ObjcMethod*;
using Protocol = const ObjcProtocol*;

// What a method runs: the receiver, the selector it was sent with and the arguments. The
// answer is empty for methods without a result.
using ImpFunction = std::function<std::any(const Id& self, Selector cmd, std::span<std::any> args)>;
// An implementation made by imp_implementationWithBlock; lives until the process ends.
using IMP = const ImpFunction*;

// The interned text of a selector.
struct ObjcSelectorName {
  std::string name;
};

// A method's name and type signature ("v@:@@" style: result, self, selector, arguments), as a
// protocol describes it. A description of a method the protocol does not list has a null name.
struct ObjcMethodDescription {
  Selector name = nullptr;
  std::string types;
};

// An object of a registered class. Subclasses add the fields a platform object carries.
class ObjcObject : public std::enable_shared_from_this<ObjcObject> {
 public:
  explicit ObjcObject(Class isa) : isa_(isa) {}
  virtual ~ObjcObject() = default;
  ObjcObject(const ObjcObject&) = delete;
  ObjcObject& operator=(const ObjcObject&) = delete;

  Class isa() const { return isa_; }

 private:
  friend void objc_setAssociatedObject(const Id&, const void*, std::any);
  friend std::any objc_getAssociatedObject(const Id&, const void*);

  Class const isa_;
  // Values attached under a key. The one lock of an object, held only to read or write the
  // list (never while a value is built or destroyed: values are moved out first).
  std::mutex associatedMutex_;
  std::vector<std::pair<const void*, std::any>> associated_;
};

// A class (or a metaclass: the class of a class, holding its class methods).
class ObjcClass final : public ObjcObject {
 public:
  const std::string& name() const { return name_; }
  Class superclass() const { return superclass_; }
  bool isMetaClass() const { return isMeta_; }

 private:
  friend struct ObjcRuntimeState;
  struct MethodTable;
  ObjcClass(Class isa, std::string name, Class superclass, bool isMeta)
      : ObjcObject(isa), name_(std::move(name)), superclass_(superclass), isMeta_(isMeta) {}

  const std::string name_;
  Class superclass_;  // set at registration, before the class is published
  const bool isMeta_;
  std::vector<Method> ownMethods_;                   // writer mutex; in order of addition
  std::atomic<const MethodTable*> table_{nullptr};  // own and inherited methods; read without lock
};

struct ObjcMethod {
  Selector name;
  std::string types;
  std::atomic<IMP> imp;
};

// MARK: selectors

// The selector of that name (made on first use; any thread).
Selector NSSelectorFromString(std::string_view name);
inline Selector sel_registerName(std::string_view name) { return NSSelectorFromString(name); }
// The selector's text; "" for null.
const std::string& sel_getName(Selector selector);

// MARK: classes

// The root class, "NSObject". Its instances answer respondsToSelector: (Selector) -> bool.
Class objc_rootClass();
// Registers a class and its metaclass under a unique name, below `superclass` (null: below the
// root class). Null when the name is already taken.
Class objc_registerClass(std::string_view name, Class superclass = nullptr);
// The class of that name, or null.
Class objc_getClass(std::string_view name);
// Every registered class (not the metaclasses), in order of registration.
std::vector<Class> objc_copyClassList();
const std::string& class_getName(Class cls);
Class class_getSuperclass(Class cls);
// The class of an object: a metaclass for a class. Null for null.
Class object_getClass(const ObjcObject* object);
inline Class object_getClass(const Id& object) { return object_getClass(object.get()); }
// The metaclass of a class.
Class objc_getMetaClass(Class cls);
// The class as a receiver of messages (its class methods); null for null.
Id objc_classObject(Class cls);
// True when `cls` is `ancestor` or inherits from it.
bool class_isKindOf(Class cls, Class ancestor);

// A new object of the class (or of a subclass of ObjcObject, made with the arguments).
template <class T = ObjcObject, class... A>
std::shared_ptr<T> class_createInstance(Class cls, A&&... args) {
  return std::make_shared<T>(cls, std::forward<A>(args)...);
}

// MARK: methods

// The instance method of the class for the selector, its own or inherited; null when none.
Method class_getInstanceMethod(Class cls, Selector selector);
// The class method (an instance method of the metaclass).
Method class_getClassMethod(Class cls, Selector selector);
// The class's own methods (not inherited ones), in the order they were added. On a metaclass:
// its class methods.
std::vector<Method> class_copyMethodList(Class cls);
// Adds a method to the class. False (and nothing changes) when the class already has a method
// of its own for the selector; a method it inherits is overridden.
bool class_addMethod(Class cls, Selector selector, IMP imp, std::string_view types);
// True when instances of the class answer the selector (own or inherited method).
bool class_respondsToSelector(Class cls, Selector selector);
Selector method_getName(Method method);
const std::string& method_getTypeEncoding(Method method);
IMP method_getImplementation(Method method);
// Sets the implementation; answers the one it replaced.
IMP method_setImplementation(Method method, IMP imp);
// Exchanges the implementations of two methods, as one step for every sender.
void method_exchangeImplementations(Method first, Method second);

// An implementation from a callable. A callable that takes (const Id& self, Selector cmd,
// std::span<std::any> args) and answers std::any is kept as it is. Any other callable takes
// (const Id& self, Selector cmd, A...) with typed arguments: a send whose arguments do not
// have exactly those types (or a different count) answers nothing and does not call it.
IMP imp_implementationWithFunction(ImpFunction function);
template <class F>
IMP imp_implementationWithBlock(F block);

// MARK: messages

// Sends the selector to the receiver: finds the method in the receiver's class and calls it.
// Nil receivers and selectors the class does not answer give an empty result (the latter is
// logged once per class and selector).
std::any objc_msgSendv(const Id& receiver, Selector selector, std::span<std::any> args);

// The same, starting the lookup at `superclass` (a method calling its superclass's version).
std::any objc_msgSendSuperv(const Id& receiver, Class superclass, Selector selector, std::span<std::any> args);

// Typed send: the answer as R, or R{} when there is none or it has another type.
template <class R = void, class... A>
R objc_msgSend(const Id& receiver, Selector selector, A&&... args);
template <class R = void, class... A>
R objc_msgSendSuper(const Id& receiver, Class superclass, Selector selector, A&&... args);

// Whether the object answers the selector, asked the object itself (it may override
// respondsToSelector:). False for nil.
bool objectRespondsToSelector(const Id& object, Selector selector);

// MARK: associated values

// Attaches the value to the object under the key, replacing an earlier value; an empty value
// removes the entry. The object owns the value.
void objc_setAssociatedObject(const Id& object, const void* key, std::any value);
// The value attached under the key, or an empty value.
std::any objc_getAssociatedObject(const Id& object, const void* key);

// MARK: protocols

struct ObjcProtocol {
  std::string name;
  std::vector<ObjcMethodDescription> requiredInstanceMethods;
  std::vector<ObjcMethodDescription> optionalInstanceMethods;
  std::vector<ObjcMethodDescription> requiredClassMethods;
  std::vector<ObjcMethodDescription> optionalClassMethods;
};

// Registers a protocol; null when the name is taken.
Protocol objc_registerProtocol(ObjcProtocol protocol);
// The protocol of that name, or null. The delegate protocols of URL loading
// (NSURLConnectionDelegate, NSURLConnectionDataDelegate, NSURLSessionTaskDelegate,
// NSURLSessionDataDelegate, NSURLSessionDownloadDelegate) are always there.
Protocol objc_getProtocol(std::string_view name);
// The description of a method of the protocol; a null name when it lists no such method.
ObjcMethodDescription protocol_getMethodDescription(Protocol protocol, Selector selector, bool isRequiredMethod,
                                                    bool isInstanceMethod);

// MARK: templates

namespace objc_detail {

template <class T>
struct CallableTraits : CallableTraits<decltype(&T::operator())> {};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct CallableTraits<R (C::*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct CallableTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
};

// Logs a send whose arguments do not fit the method's parameters.
void reportArgumentMismatch(Selector selector, std::size_t expected, std::size_t given);

template <class F, class Self, class Cmd, class... A>
ImpFunction typedImp(F block, std::tuple<Self, Cmd, A...>*) {
  static_assert(std::is_same_v<std::decay_t<Self>, Id>, "a block's first parameter is the receiver (const Id&)");
  static_assert(std::is_same_v<std::decay_t<Cmd>, Selector>, "a block's second parameter is the selector");
  return [block = std::move(block)](const Id& self, Selector cmd, std::span<std::any> args) -> std::any {
    if (args.size() != sizeof...(A)) {
      reportArgumentMismatch(cmd, sizeof...(A), args.size());
      return {};
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> std::any {
      std::tuple<std::decay_t<A>*...> values{std::any_cast<std::decay_t<A>>(&args[I])...};
      if ((!std::get<I>(values) || ...)) {
        reportArgumentMismatch(cmd, sizeof...(A), args.size());
        return {};
      }
      using R = std::invoke_result_t<const F&, const Id&, Selector, A...>;
      if constexpr (std::is_void_v<R>) {
        block(self, cmd, std::forward<A>(*std::get<I>(values))...);
        return {};
      } else {
        return std::any(block(self, cmd, std::forward<A>(*std::get<I>(values))...));
      }
    }(std::index_sequence_for<A...>{});
  };
}

}  // namespace objc_detail

template <class F>
IMP imp_implementationWithBlock(F block) {
  if constexpr (std::is_invocable_r_v<std::any, F&, const Id&, Selector, std::span<std::any>>) {
    return imp_implementationWithFunction(ImpFunction(std::move(block)));
  } else {
    using Args = typename objc_detail::CallableTraits<std::decay_t<F>>::Args;
    return imp_implementationWithFunction(objc_detail::typedImp(std::move(block), static_cast<Args*>(nullptr)));
  }
}

namespace objc_detail {

template <class R>
R answerAs(std::any answer) {
  if constexpr (std::is_void_v<R>) {
    return;
  } else {
    if (R* value = std::any_cast<R>(&answer)) return std::move(*value);
    return R{};
  }
}

}  // namespace objc_detail

template <class R, class... A>
R objc_msgSend(const Id& receiver, Selector selector, A&&... args) {
  std::array<std::any, sizeof...(A)> values{std::any(std::forward<A>(args))...};
  return objc_detail::answerAs<R>(
      objc_msgSendv(receiver, selector, std::span<std::any>(values.data(), values.size())));
}

template <class R, class... A>
R objc_msgSendSuper(const Id& receiver, Class superclass, Selector selector, A&&... args) {
  std::array<std::any, sizeof...(A)> values{std::any(std::forward<A>(args))...};
  return objc_detail::answerAs<R>(
      objc_msgSendSuperv(receiver, superclass, selector, std::span<std::any>(values.data(), values.size())));
}

}  // namespace platform
