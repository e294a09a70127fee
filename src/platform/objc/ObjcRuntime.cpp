#include "platform/objc/ObjcRuntime.h"

#include <deque>
#include <set>
#include <unordered_map>

#include "platform/system/Log.h"

namespace platform {

// A class's own and inherited methods, flattened: one hash lookup per send. Immutable once
// published.
struct ObjcClass::MethodTable {
  std::unordered_map<Selector, Method> methods;
};

struct ObjcRuntimeState {
  // Selectors are interned under a mutex of their own: wrappers may make them on any thread.
  std::mutex selectorMutex;
  std::unordered_map<std::string, std::unique_ptr<ObjcSelectorName>> selectors;

  // Implementations are made on any thread and never freed.
  std::mutex impMutex;
  std::deque<std::unique_ptr<ImpFunction>> imps;

  // Everything below changes only under the writer mutex; sends read the classes' tables and
  // the methods' implementations without it (see the header).
  std::mutex writer;
  std::vector<std::shared_ptr<ObjcClass>> allClasses;  // classes and metaclasses, in order made
  std::vector<Class> classes;                          // classes only, in order registered
  std::unordered_map<std::string, Class> classesByName;
  std::deque<std::unique_ptr<ObjcMethod>> methods;
  // Tables replaced by a method addition; a send may still be reading one.
  std::vector<std::unique_ptr<const ObjcClass::MethodTable>> retiredTables;
  std::unordered_map<std::string, std::unique_ptr<ObjcProtocol>> protocols;

  // Unanswered selectors already logged (error path only).
  std::mutex reportedMutex;
  std::set<std::pair<Class, Selector>> reported;

  Class root = nullptr;

  ObjcRuntimeState();

  Class registerLocked(std::string_view name, Class superclass) {
    if (classesByName.count(std::string(name)) != 0) return nullptr;
    // The metaclass chain follows the class chain; the root metaclass inherits from the root
    // class, so classes answer the root's instance methods.
    Class metaSuper = superclass != nullptr ? superclass->isa() : nullptr;
    auto meta = std::shared_ptr<ObjcClass>(new ObjcClass(nullptr, std::string(name), metaSuper, true));
    allClasses.push_back(meta);
    auto cls = std::shared_ptr<ObjcClass>(new ObjcClass(meta.get(), std::string(name), superclass, false));
    allClasses.push_back(cls);
    classes.push_back(cls.get());
    classesByName.emplace(std::string(name), cls.get());
    if (superclass == nullptr) {
      // The root: its metaclass inherits from the root class itself.
      meta->superclass_ = cls.get();
    }
    rebuildLocked(meta.get());
    rebuildLocked(cls.get());
    return cls.get();
  }

  // Publishes a new flattened table of the class; the old one is retired, not freed.
  void rebuildLocked(Class cls) {
    auto table = std::make_unique<ObjcClass::MethodTable>();
    std::vector<Class> chain;
    for (Class c = cls; c != nullptr; c = c->superclass_) chain.push_back(c);
    // From the root down, so that a subclass's method overrides its superclass's.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (Method method : (*it)->ownMethods_) table->methods[method->name] = method;
    }
    const ObjcClass::MethodTable* old = cls->table_.exchange(table.release(), std::memory_order_acq_rel);
    if (old != nullptr) retiredTables.emplace_back(old);
  }

  static Method lookup(Class cls, Selector selector) {
    const ObjcClass::MethodTable* table = cls->table_.load(std::memory_order_acquire);
    if (table == nullptr) return nullptr;
    auto it = table->methods.find(selector);
    return it != table->methods.end() ? it->second : nullptr;
  }

  bool addMethodLocked(Class cls, Selector selector, IMP imp, std::string_view types) {
    for (Method method : cls->ownMethods_) {
      if (method->name == selector) return false;
    }
    auto method = std::make_unique<ObjcMethod>();
    method->name = selector;
    method->types = std::string(types);
    method->imp.store(imp, std::memory_order_relaxed);
    cls->ownMethods_.push_back(method.get());
    methods.push_back(std::move(method));
    // The class and everything below it see the new method (the root metaclass's chain reaches
    // the root class, so a method of the root reaches every class object too).
    for (const auto& candidate : allClasses) {
      if (class_isKindOf(candidate.get(), cls)) rebuildLocked(candidate.get());
    }
    return true;
  }

  static std::vector<Method> ownMethodsLocked(Class cls) { return cls->ownMethods_; }

  static ObjcRuntimeState& state();
};

ObjcRuntimeState& ObjcRuntimeState::state() {
  static ObjcRuntimeState* const runtime = new ObjcRuntimeState();
  return *runtime;
}

namespace {

ObjcRuntimeState& rt() { return ObjcRuntimeState::state(); }

const std::string& emptyText() {
  static const std::string* const text = new std::string();
  return *text;
}

// The delegate protocols of URL loading that the network hooks describe their methods with.
// Type signatures: result, self ("@"), selector (":") and the arguments; "@" an object, "q" a
// 64-bit integer, "B" a bool, "@?" a block, "v" nothing.
std::vector<ObjcProtocol> urlLoadingProtocols() {
  auto d = [](const char* name, const char* types) {
    return ObjcMethodDescription{NSSelectorFromString(name), types};
  };
  std::vector<ObjcProtocol> list;
  list.push_back({"NSURLConnectionDelegate", {}, {d("connection:didFailWithError:", "v@:@@")}, {}, {}});
  list.push_back({"NSURLConnectionDataDelegate",
                  {},
                  {d("connection:willSendRequest:redirectResponse:", "@@:@@@"),
                   d("connection:didReceiveResponse:", "v@:@@"), d("connection:didReceiveData:", "v@:@@"),
                   d("connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:", "v@:@qqq"),
                   d("connectionDidFinishLoading:", "v@:@")},
                  {},
                  {}});
  list.push_back({"NSURLSessionTaskDelegate",
                  {},
                  {d("URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:", "v@:@@@@@?"),
                   d("URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:", "v@:@@qqq"),
                   d("URLSession:task:didCompleteWithError:", "v@:@@@")},
                  {},
                  {}});
  list.push_back({"NSURLSessionDataDelegate",
                  {},
                  {d("URLSession:dataTask:didReceiveResponse:completionHandler:", "v@:@@@@?"),
                   d("URLSession:dataTask:didBecomeDownloadTask:", "v@:@@@"),
                   d("URLSession:dataTask:didReceiveData:", "v@:@@@")},
                  {},
                  {}});
  list.push_back({"NSURLSessionDownloadDelegate",
                  {},
                  {d("URLSession:downloadTask:didFinishDownloadingToURL:", "v@:@@@"),
                   d("URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:",
                     "v@:@@qqq")},
                  {},
                  {}});
  return list;
}

// Protocols that take on another's methods, as the platform's do (a data delegate is a task
// delegate, a connection data delegate a connection delegate).
const char* incorporatedProtocol(std::string_view name) {
  if (name == "NSURLConnectionDataDelegate") return "NSURLConnectionDelegate";
  if (name == "NSURLSessionDataDelegate" || name == "NSURLSessionDownloadDelegate") return "NSURLSessionTaskDelegate";
  return nullptr;
}

}  // namespace

ObjcRuntimeState::ObjcRuntimeState() {
  std::lock_guard lock(writer);
  root = registerLocked("NSObject", nullptr);
}

// MARK: selectors

Selector NSSelectorFromString(std::string_view name) {
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.selectorMutex);
  auto it = state.selectors.find(std::string(name));
  if (it != state.selectors.end()) return it->second.get();
  auto made = std::make_unique<ObjcSelectorName>(ObjcSelectorName{std::string(name)});
  Selector selector = made.get();
  state.selectors.emplace(std::string(name), std::move(made));
  return selector;
}

const std::string& sel_getName(Selector selector) { return selector != nullptr ? selector->name : emptyText(); }

// MARK: classes

Class objc_rootClass() {
  static const Class root = [] {
    Class cls = rt().root;
    // respondsToSelector: asks the receiver's class; subclasses may override it.
    class_addMethod(cls, NSSelectorFromString("respondsToSelector:"),
                    imp_implementationWithBlock([](const Id& self, Selector, Selector asked) {
                      return class_respondsToSelector(object_getClass(self), asked);
                    }),
                    "B@::");
    return cls;
  }();
  return root;
}

Class objc_registerClass(std::string_view name, Class superclass) {
  if (superclass == nullptr) superclass = objc_rootClass();
  if (superclass->isMetaClass()) return nullptr;
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.writer);
  return state.registerLocked(name, superclass);
}

Class objc_getClass(std::string_view name) {
  objc_rootClass();
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.writer);
  auto it = state.classesByName.find(std::string(name));
  return it != state.classesByName.end() ? it->second : nullptr;
}

std::vector<Class> objc_copyClassList() {
  objc_rootClass();
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.writer);
  return state.classes;
}

const std::string& class_getName(Class cls) { return cls != nullptr ? cls->name() : emptyText(); }
Class class_getSuperclass(Class cls) { return cls != nullptr ? cls->superclass() : nullptr; }
Class object_getClass(const ObjcObject* object) { return object != nullptr ? object->isa() : nullptr; }
Class objc_getMetaClass(Class cls) { return cls != nullptr && !cls->isMetaClass() ? cls->isa() : nullptr; }

Id objc_classObject(Class cls) { return cls != nullptr ? cls->shared_from_this() : nullptr; }

bool class_isKindOf(Class cls, Class ancestor) {
  for (Class c = cls; c != nullptr; c = c->superclass()) {
    if (c == ancestor) return true;
  }
  return false;
}

// MARK: methods

Method class_getInstanceMethod(Class cls, Selector selector) {
  if (cls == nullptr || selector == nullptr) return nullptr;
  objc_rootClass();
  return ObjcRuntimeState::lookup(cls, selector);
}

Method class_getClassMethod(Class cls, Selector selector) {
  return class_getInstanceMethod(objc_getMetaClass(cls), selector);
}

std::vector<Method> class_copyMethodList(Class cls) {
  if (cls == nullptr) return {};
  objc_rootClass();
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.writer);
  return ObjcRuntimeState::ownMethodsLocked(cls);
}

bool class_addMethod(Class cls, Selector selector, IMP imp, std::string_view types) {
  if (cls == nullptr || selector == nullptr || imp == nullptr) return false;
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.writer);
  return state.addMethodLocked(cls, selector, imp, types);
}

bool class_respondsToSelector(Class cls, Selector selector) { return class_getInstanceMethod(cls, selector) != nullptr; }

Selector method_getName(Method method) { return method != nullptr ? method->name : nullptr; }
const std::string& method_getTypeEncoding(Method method) { return method != nullptr ? method->types : emptyText(); }
IMP method_getImplementation(Method method) {
  return method != nullptr ? method->imp.load(std::memory_order_acquire) : nullptr;
}

IMP method_setImplementation(Method method, IMP imp) {
  if (method == nullptr || imp == nullptr) return nullptr;
  std::lock_guard lock(rt().writer);
  return method->imp.exchange(imp, std::memory_order_acq_rel);
}

void method_exchangeImplementations(Method first, Method second) {
  if (first == nullptr || second == nullptr || first == second) return;
  std::lock_guard lock(rt().writer);
  // Under the writer mutex no other change interleaves; a concurrent send sees either both old
  // implementations, or the new one of the method it reads (each store is one atomic step).
  IMP a = first->imp.load(std::memory_order_relaxed);
  IMP b = second->imp.load(std::memory_order_relaxed);
  first->imp.store(b, std::memory_order_release);
  second->imp.store(a, std::memory_order_release);
}

IMP imp_implementationWithFunction(ImpFunction function) {
  if (!function) return nullptr;
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.impMutex);
  state.imps.push_back(std::make_unique<ImpFunction>(std::move(function)));
  return state.imps.back().get();
}

namespace objc_detail {

void reportArgumentMismatch(Selector selector, std::size_t expected, std::size_t given) {
  NSLog("objc: %s sent with arguments that do not fit its %zu parameters (%zu given)", sel_getName(selector).c_str(),
        expected, given);
}

}  // namespace objc_detail

// MARK: messages

namespace {

std::any sendFrom(Class cls, const Id& receiver, Selector selector, std::span<std::any> args) {
  if (receiver == nullptr) return {};
  Method method = class_getInstanceMethod(cls, selector);
  IMP imp = method != nullptr ? method->imp.load(std::memory_order_acquire) : nullptr;
  if (imp == nullptr) {
    ObjcRuntimeState& state = rt();
    bool first = false;
    {
      std::lock_guard lock(state.reportedMutex);
      first = state.reported.emplace(cls, selector).second;
    }
    if (first) NSLog("objc: %s does not answer %s", class_getName(cls).c_str(), sel_getName(selector).c_str());
    return {};
  }
  return (*imp)(receiver, selector, args);
}

}  // namespace

std::any objc_msgSendv(const Id& receiver, Selector selector, std::span<std::any> args) {
  return sendFrom(object_getClass(receiver), receiver, selector, args);
}

std::any objc_msgSendSuperv(const Id& receiver, Class superclass, Selector selector, std::span<std::any> args) {
  return sendFrom(superclass, receiver, selector, args);
}

bool objectRespondsToSelector(const Id& object, Selector selector) {
  static const Selector respondsToSelector = NSSelectorFromString("respondsToSelector:");
  objc_rootClass();
  return objc_msgSend<bool>(object, respondsToSelector, selector);
}

// MARK: associated values

void objc_setAssociatedObject(const Id& object, const void* key, std::any value) {
  if (object == nullptr) return;
  std::any old;  // destroyed after the lock is released: a value's destructor may call back in
  {
    std::lock_guard lock(object->associatedMutex_);
    auto& list = object->associated_;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->first != key) continue;
      old = std::move(it->second);
      if (value.has_value()) {
        it->second = std::move(value);
      } else {
        list.erase(it);
      }
      return;
    }
    if (value.has_value()) list.emplace_back(key, std::move(value));
  }
}

std::any objc_getAssociatedObject(const Id& object, const void* key) {
  if (object == nullptr) return {};
  std::lock_guard lock(object->associatedMutex_);
  for (const auto& [k, v] : object->associated_) {
    if (k == key) return v;
  }
  return {};
}

// MARK: protocols

namespace {

void registerBuiltinProtocols(ObjcRuntimeState& state) {
  // Called with the writer mutex held, once.
  for (ObjcProtocol& protocol : urlLoadingProtocols()) {
    std::string name = protocol.name;
    state.protocols.emplace(std::move(name), std::make_unique<ObjcProtocol>(std::move(protocol)));
  }
}

Protocol findProtocolLocked(ObjcRuntimeState& state, std::string_view name) {
  static std::once_flag builtins;
  std::call_once(builtins, [&] { registerBuiltinProtocols(state); });
  auto it = state.protocols.find(std::string(name));
  return it != state.protocols.end() ? it->second.get() : nullptr;
}

}  // namespace

Protocol objc_registerProtocol(ObjcProtocol protocol) {
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.writer);
  if (protocol.name.empty() || findProtocolLocked(state, protocol.name) != nullptr) return nullptr;
  std::string name = protocol.name;
  auto made = std::make_unique<ObjcProtocol>(std::move(protocol));
  Protocol result = made.get();
  state.protocols.emplace(std::move(name), std::move(made));
  return result;
}

Protocol objc_getProtocol(std::string_view name) {
  ObjcRuntimeState& state = rt();
  std::lock_guard lock(state.writer);
  return findProtocolLocked(state, name);
}

ObjcMethodDescription protocol_getMethodDescription(Protocol protocol, Selector selector, bool isRequiredMethod,
                                                    bool isInstanceMethod) {
  // Protocols are never changed once registered, so they are read without a lock.
  for (int depth = 0; protocol != nullptr && depth < 8; ++depth) {
    const auto& list = isInstanceMethod ? (isRequiredMethod ? protocol->requiredInstanceMethods
                                                            : protocol->optionalInstanceMethods)
                                        : (isRequiredMethod ? protocol->requiredClassMethods
                                                            : protocol->optionalClassMethods);
    for (const ObjcMethodDescription& description : list) {
      if (description.name == selector) return description;
    }
    const char* incorporated = incorporatedProtocol(protocol->name);
    protocol = incorporated != nullptr ? objc_getProtocol(incorporated) : nullptr;
  }
  return {};
}

}  // namespace platform
