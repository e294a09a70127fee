#include "platform/objc/ObjcRuntime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Class names are process-wide: each test makes its own with a unique prefix.
std::string uniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return "ObjcTest" + base + std::to_string(counter.fetch_add(1));
}

Selector sel(const char* name) { return NSSelectorFromString(name); }

IMP answering(std::string text) {
  return imp_implementationWithBlock([text](const Id&, Selector) { return text; });
}

TEST(ObjcRuntime, SelectorsAreInternedByText) {
  EXPECT_EQ(sel("connection:didReceiveData:"), NSSelectorFromString(std::string("connection:didReceiveData:")));
  EXPECT_NE(sel("resume"), sel("cancel"));
  EXPECT_EQ(sel_getName(sel("resume")), "resume");
}

TEST(ObjcRuntime, ClassesAreRegisteredOnceByNameAndListedInOrder) {
  const std::string baseName = uniqueName("Base");
  Class base = objc_registerClass(baseName);
  ASSERT_NE(base, nullptr);
  Class sub = objc_registerClass(uniqueName("Sub"), base);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(objc_registerClass(baseName), nullptr) << "a taken name is refused";
  EXPECT_EQ(objc_getClass(baseName), base);
  EXPECT_EQ(objc_getClass(uniqueName("Missing")), nullptr);
  EXPECT_EQ(class_getSuperclass(sub), base);
  EXPECT_EQ(class_getSuperclass(base), objc_rootClass());
  EXPECT_EQ(class_getName(objc_rootClass()), "NSObject");

  std::vector<Class> list = objc_copyClassList();
  auto at = [&](Class c) { return std::find(list.begin(), list.end(), c) - list.begin(); };
  ASSERT_LT(at(sub), static_cast<long>(list.size()));
  EXPECT_LT(at(base), at(sub));
  for (Class c : list) EXPECT_FALSE(c->isMetaClass());
}

TEST(ObjcRuntime, OwnMethodsKeepTheirOrderAndInheritedOnesAreFoundButNotListed) {
  Class base = objc_registerClass(uniqueName("Base"));
  Class sub = objc_registerClass(uniqueName("Sub"), base);
  ASSERT_TRUE(class_addMethod(base, sel("greeting"), answering("base"), "@@:"));
  ASSERT_TRUE(class_addMethod(sub, sel("second"), answering("second"), "@@:"));
  ASSERT_TRUE(class_addMethod(sub, sel("first"), answering("first"), "@@:"));
  EXPECT_FALSE(class_addMethod(sub, sel("first"), answering("again"), "@@:")) << "own method already there";

  std::vector<Method> own = class_copyMethodList(sub);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(method_getName(own[0]), sel("second"));
  EXPECT_EQ(method_getName(own[1]), sel("first"));
  EXPECT_EQ(method_getTypeEncoding(own[0]), "@@:");

  EXPECT_EQ(class_getInstanceMethod(sub, sel("greeting")), class_getInstanceMethod(base, sel("greeting")));
  EXPECT_TRUE(class_respondsToSelector(sub, sel("greeting")));
  EXPECT_FALSE(class_respondsToSelector(base, sel("first")));

  // Overriding an inherited method in the subclass, after the subclass has been used.
  Id object = class_createInstance(sub);
  EXPECT_EQ(objc_msgSend<std::string>(object, sel("greeting")), "base");
  ASSERT_TRUE(class_addMethod(sub, sel("greeting"), answering("sub"), "@@:"));
  EXPECT_EQ(objc_msgSend<std::string>(object, sel("greeting")), "sub");
  EXPECT_EQ(objc_msgSend<std::string>(class_createInstance(base), sel("greeting")), "base");
}

TEST(ObjcRuntime, MethodsAddedToASuperclassLaterReachItsSubclasses) {
  Class base = objc_registerClass(uniqueName("Base"));
  Class sub = objc_registerClass(uniqueName("Sub"), base);
  Class subsub = objc_registerClass(uniqueName("SubSub"), sub);
  Id object = class_createInstance(subsub);
  EXPECT_FALSE(objectRespondsToSelector(object, sel("later")));
  ASSERT_TRUE(class_addMethod(base, sel("later"), answering("later"), "@@:"));
  EXPECT_TRUE(objectRespondsToSelector(object, sel("later")));
  EXPECT_EQ(objc_msgSend<std::string>(object, sel("later")), "later");
}

TEST(ObjcRuntime, SendPassesTypedArgumentsAndAnswersNothingWhenTheyDoNotFit) {
  Class cls = objc_registerClass(uniqueName("Adder"));
  int calls = 0;
  ASSERT_TRUE(class_addMethod(cls, sel("add:to:"),
                              imp_implementationWithBlock([&calls](const Id&, Selector, std::int64_t a, std::int64_t b) {
                                ++calls;
                                return a + b;
                              }),
                              "q@:qq"));
  Id object = class_createInstance(cls);
  EXPECT_EQ(objc_msgSend<std::int64_t>(object, sel("add:to:"), std::int64_t{2}, std::int64_t{40}), 42);
  EXPECT_EQ(calls, 1);

  struct Case {
    const char* what;
    std::function<std::int64_t()> send;
  };
  const std::vector<Case> cases = {
      {"an int where a 64-bit integer is expected",
       [&] { return objc_msgSend<std::int64_t>(object, sel("add:to:"), 2, std::int64_t{40}); }},
      {"too few arguments", [&] { return objc_msgSend<std::int64_t>(object, sel("add:to:"), std::int64_t{2}); }},
      {"a selector the class does not answer", [&] { return objc_msgSend<std::int64_t>(object, sel("missing")); }},
      {"a nil receiver", [&] {
         return objc_msgSend<std::int64_t>(nullptr, sel("add:to:"), std::int64_t{2}, std::int64_t{40});
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.send(), 0) << c.what;
  }
  EXPECT_EQ(calls, 1) << "a send that does not fit never reaches the method";
  // The answer asked for with another type is none.
  EXPECT_EQ(objc_msgSend<std::string>(object, sel("add:to:"), std::int64_t{1}, std::int64_t{1}), "");
}

TEST(ObjcRuntime, ClassMethodsAreSentToTheClassObject) {
  Class base = objc_registerClass(uniqueName("Base"));
  Class sub = objc_registerClass(uniqueName("Sub"), base);
  ASSERT_TRUE(class_addMethod(objc_getMetaClass(base), sel("shared"),
                              imp_implementationWithBlock([](const Id& self, Selector) {
                                return class_getName(static_cast<Class>(static_cast<ObjcClass*>(self.get())));
                              }),
                              "@@:"));
  EXPECT_NE(class_getClassMethod(sub, sel("shared")), nullptr);
  EXPECT_EQ(class_getInstanceMethod(sub, sel("shared")), nullptr) << "class methods are not instance methods";
  EXPECT_EQ(objc_msgSend<std::string>(objc_classObject(sub), sel("shared")), class_getName(sub));
  EXPECT_EQ(object_getClass(objc_classObject(sub)), objc_getMetaClass(sub));
  // Class objects answer the root's instance methods.
  EXPECT_TRUE(objectRespondsToSelector(objc_classObject(sub), sel("shared")));
  EXPECT_FALSE(objectRespondsToSelector(objc_classObject(sub), sel("nothing")));
  EXPECT_EQ(class_copyMethodList(objc_getMetaClass(base)).size(), 1u);
}

TEST(ObjcRuntime, ExchangedImplementationsLetAWrapperCallTheOriginal) {
  Class cls = objc_registerClass(uniqueName("Task"));
  ASSERT_TRUE(class_addMethod(cls, sel("resume"), answering("original"), "@@:"));
  Selector alias = sel("_wrapped_resume");
  ASSERT_TRUE(class_addMethod(cls, alias,
                              imp_implementationWithBlock([alias](const Id& self, Selector) {
                                return "wrapped(" + objc_msgSend<std::string>(self, alias) + ")";
                              }),
                              method_getTypeEncoding(class_getInstanceMethod(cls, sel("resume")))));
  method_exchangeImplementations(class_getInstanceMethod(cls, sel("resume")), class_getInstanceMethod(cls, alias));
  Id object = class_createInstance(cls);
  EXPECT_EQ(objc_msgSend<std::string>(object, sel("resume")), "wrapped(original)");
  EXPECT_EQ(objc_msgSend<std::string>(object, alias), "original");
  IMP before = method_setImplementation(class_getInstanceMethod(cls, alias), answering("replaced"));
  EXPECT_NE(before, nullptr);
  EXPECT_EQ(objc_msgSend<std::string>(object, sel("resume")), "wrapped(replaced)");
}

TEST(ObjcRuntime, RespondsToSelectorCanBeOverriddenByAClass) {
  Class cls = objc_registerClass(uniqueName("Picky"));
  ASSERT_TRUE(class_addMethod(cls, sel("present"), answering("x"), "@@:"));
  Id plain = class_createInstance(cls);
  EXPECT_TRUE(objectRespondsToSelector(plain, sel("present")));
  EXPECT_FALSE(objectRespondsToSelector(plain, sel("absent")));
  EXPECT_FALSE(objectRespondsToSelector(nullptr, sel("present")));

  ASSERT_TRUE(class_addMethod(cls, sel("respondsToSelector:"),
                              imp_implementationWithBlock([](const Id&, Selector, Selector asked) {
                                return asked == NSSelectorFromString("absent");
                              }),
                              "B@::"));
  EXPECT_FALSE(objectRespondsToSelector(plain, sel("present")));
  EXPECT_TRUE(objectRespondsToSelector(plain, sel("absent")));
  EXPECT_TRUE(class_respondsToSelector(cls, sel("present"))) << "the class's own answer is unchanged";
}

TEST(ObjcRuntime, AssociatedValuesAreOwnedByTheObject) {
  static const char key = 0;
  static const char otherKey = 0;
  Class cls = objc_registerClass(uniqueName("Holder"));
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  {
    Id object = class_createInstance(cls);
    EXPECT_FALSE(objc_getAssociatedObject(object, &key).has_value());
    objc_setAssociatedObject(object, &key, std::string("first"));
    objc_setAssociatedObject(object, &key, std::string("second"));
    objc_setAssociatedObject(object, &otherKey, std::move(value));
    EXPECT_EQ(std::any_cast<std::string>(objc_getAssociatedObject(object, &key)), "second");
    objc_setAssociatedObject(object, &key, std::any());
    EXPECT_FALSE(objc_getAssociatedObject(object, &key).has_value());
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired()) << "the value goes with its object";
  objc_setAssociatedObject(nullptr, &key, 1);
  EXPECT_FALSE(objc_getAssociatedObject(nullptr, &key).has_value());
}

TEST(ObjcRuntime, DelegateProtocolsDescribeTheirMethods) {
  struct Case {
    const char* protocol;
    const char* selector;
    const char* types;  // null: not described
  };
  const std::vector<Case> cases = {
      {"NSURLConnectionDataDelegate", "connection:willSendRequest:redirectResponse:", "@@:@@@"},
      {"NSURLConnectionDataDelegate", "connection:didFailWithError:", "v@:@@"},  // incorporated
      {"NSURLConnectionDelegate", "connection:didReceiveData:", nullptr},
      {"NSURLSessionDataDelegate", "URLSession:dataTask:didReceiveResponse:completionHandler:", "v@:@@@@?"},
      {"NSURLSessionDataDelegate", "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:",
       "v@:@@qqq"},
      {"NSURLSessionDownloadDelegate", "URLSession:downloadTask:didFinishDownloadingToURL:", "v@:@@@"},
      {"NSURLSessionTaskDelegate", "URLSession:task:didCompleteWithError:", "v@:@@@"},
  };
  for (const Case& c : cases) {
    Protocol protocol = objc_getProtocol(c.protocol);
    ASSERT_NE(protocol, nullptr) << c.protocol;
    ObjcMethodDescription description = protocol_getMethodDescription(protocol, sel(c.selector), false, true);
    if (c.types == nullptr) {
      EXPECT_EQ(description.name, nullptr) << c.selector;
    } else {
      EXPECT_EQ(description.name, sel(c.selector)) << c.selector;
      EXPECT_EQ(description.types, c.types) << c.selector;
    }
    EXPECT_EQ(protocol_getMethodDescription(protocol, sel(c.selector), true, true).name, nullptr)
        << "the delegate methods are optional";
  }
  EXPECT_EQ(objc_getProtocol("NoSuchProtocol"), nullptr);
  const std::string name = uniqueName("Protocol");
  EXPECT_NE(objc_registerProtocol({name, {{sel("ping"), "v@:"}}, {}, {}, {}}), nullptr);
  EXPECT_EQ(objc_registerProtocol({name, {}, {}, {}, {}}), nullptr);
  EXPECT_EQ(protocol_getMethodDescription(objc_getProtocol(name), sel("ping"), true, true).types, "v@:");
}

// Hooks are installed on one thread while others send messages: every send sees either the
// old or the new implementation, never a torn table, and methods added mid-way become visible.
TEST(ObjcRuntime, SendsRunSafelyWhileMethodsAreAddedAndExchanged) {
  Class base = objc_registerClass(uniqueName("Busy"));
  Class sub = objc_registerClass(uniqueName("BusySub"), base);
  ASSERT_TRUE(class_addMethod(base, sel("value"), answering("a"), "@@:"));
  ASSERT_TRUE(class_addMethod(base, sel("other"), answering("b"), "@@:"));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      Id object = class_createInstance(sub);
      static const char key = 0;
      while (!stop.load()) {
        const std::string v = objc_msgSend<std::string>(object, sel("value"));
        if (v != "a" && v != "b") wrong.fetch_add(1);
        objc_setAssociatedObject(object, &key, v);
        (void)objectRespondsToSelector(object, sel("added0"));
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    method_exchangeImplementations(class_getInstanceMethod(base, sel("value")),
                                   class_getInstanceMethod(base, sel("other")));
    const std::string name = "added" + std::to_string(i);
    ASSERT_TRUE(class_addMethod(i % 2 == 0 ? base : sub, sel(name.c_str()), answering(name), "@@:"));
  }
  stop.store(true);
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(objc_msgSend<std::string>(class_createInstance(sub), sel("added199")), "added199");
}

}  // namespace
}  // namespace platform
