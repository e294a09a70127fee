#include "runtime/QILNetworkUtility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace platform;

namespace {

std::string uniqueName(const std::string& base) {
  static std::atomic<int> counter{0};
  return "UtilityTest" + base + std::to_string(counter.fetch_add(1));
}

Selector sel(const char* name) { return NSSelectorFromString(name); }

IMP answering(std::string text) {
  return imp_implementationWithBlock([text](const Id&, Selector) { return text; });
}

const ObjcMethodDescription kDescription{nullptr, "@@:"};

TEST(NetworkUtility, SwizzledSelectorsAreFreshAliasesOfTheMethod) {
  Selector a = QILNetworkUtility::swizzledSelectorForSelector(sel("resume"));
  Selector b = QILNetworkUtility::swizzledSelectorForSelector(sel("resume"));
  EXPECT_NE(a, b);
  // "_qil_swizzle_" + lower-case hexadecimal without leading zeros + "_resume".
  const std::string name = sel_getName(a);
  const std::string prefix = "_qil_swizzle_", suffix = "_resume";
  ASSERT_GT(name.size(), prefix.size() + suffix.size()) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
  const std::string hex = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  EXPECT_LE(hex.size(), 8u) << name;
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_TRUE(hex == "0" || hex[0] != '0') << name;
}

TEST(NetworkUtility, RespondsButDoesNotImplementOnlyForInheritedMethods) {
  Class base = objc_registerClass(uniqueName("Base"));
  Class sub = objc_registerClass(uniqueName("Sub"), base);
  class_addMethod(base, sel("inherited"), answering("x"), "@@:");
  class_addMethod(sub, sel("own"), answering("x"), "@@:");
  struct Case {
    Class cls;
    const char* selector;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {sub, "inherited", true}, {sub, "own", false}, {sub, "nowhere", false}, {base, "inherited", false}}) {
    EXPECT_EQ(QILNetworkUtility::instanceRespondsButDoesNotImplementSelector(sel(c.selector), c.cls), c.expected)
        << class_getName(c.cls) << " " << c.selector;
  }
}

TEST(NetworkUtility, KnownMethodReplacementKeepsTheOriginalUnderTheAlias) {
  Class cls = objc_registerClass(uniqueName("Task"));
  class_addMethod(cls, sel("resume"), answering("original"), "@@:");
  class_addMethod(objc_getMetaClass(cls), sel("make"), answering("made"), "@@:");
  Selector alias = QILNetworkUtility::swizzledSelectorForSelector(sel("resume"));
  QILNetworkUtility::replaceImplementationOfKnownSelector(
      sel("resume"), cls, imp_implementationWithBlock([alias](const Id& self, Selector) {
        return "wrapped " + objc_msgSend<std::string>(self, alias);
      }),
      alias);
  Id task = class_createInstance(cls);
  EXPECT_EQ(objc_msgSend<std::string>(task, sel("resume")), "wrapped original");
  EXPECT_EQ(method_getTypeEncoding(class_getInstanceMethod(cls, alias)), "@@:");

  // A class method, replaced on the metaclass.
  Selector classAlias = QILNetworkUtility::swizzledSelectorForSelector(sel("make"));
  QILNetworkUtility::replaceImplementationOfKnownSelector(
      sel("make"), objc_getMetaClass(cls), imp_implementationWithBlock([classAlias](const Id& self, Selector) {
        return "wrapped " + objc_msgSend<std::string>(self, classAlias);
      }),
      classAlias);
  EXPECT_EQ(objc_msgSend<std::string>(objc_classObject(cls), sel("make")), "wrapped made");

  // A method the class does not have: nothing is installed.
  Selector missingAlias = QILNetworkUtility::swizzledSelectorForSelector(sel("cancel"));
  QILNetworkUtility::replaceImplementationOfKnownSelector(sel("cancel"), cls, answering("wrapper"), missingAlias);
  EXPECT_FALSE(class_respondsToSelector(cls, sel("cancel")));
  EXPECT_FALSE(class_respondsToSelector(cls, missingAlias));
}

TEST(NetworkUtility, DelegateMethodReplacementWrapsImplementersAddsToOthersAndSkipsHeirs) {
  Class implementer = objc_registerClass(uniqueName("Implementer"));
  Class heir = objc_registerClass(uniqueName("Heir"), implementer);
  Class stranger = objc_registerClass(uniqueName("Stranger"));
  class_addMethod(implementer, sel("didReceive"), answering("app"), "@@:");

  for (Class cls : {heir, implementer, stranger}) {
    Selector alias = QILNetworkUtility::swizzledSelectorForSelector(sel("didReceive"));
    QILNetworkUtility::replaceImplementationOfSelector(
        sel("didReceive"), alias, cls, kDescription, imp_implementationWithBlock([alias](const Id& self, Selector) {
          return "wrapped " + objc_msgSend<std::string>(self, alias);
        }),
        answering("default"));
  }
  EXPECT_EQ(class_copyMethodList(heir).size(), 0u) << "the heir gets no wrapper of its own";
  EXPECT_EQ(objc_msgSend<std::string>(class_createInstance(implementer), sel("didReceive")), "wrapped app");
  EXPECT_EQ(objc_msgSend<std::string>(class_createInstance(heir), sel("didReceive")), "wrapped app");
  EXPECT_EQ(objc_msgSend<std::string>(class_createInstance(stranger), sel("didReceive")), "default");
  ASSERT_EQ(class_copyMethodList(stranger).size(), 1u);
  EXPECT_EQ(method_getTypeEncoding(class_copyMethodList(stranger)[0]), "@@:");
}

// A subclass and its superclass both wrapped; the subclass's method calls the superclass's for
// the same object: the report runs once, both originals run.
TEST(NetworkUtility, NestedCallsForOneObjectReportOnce) {
  Class base = objc_registerClass(uniqueName("Base"));
  Class sub = objc_registerClass(uniqueName("Sub"), base);
  std::vector<std::string> trace;
  class_addMethod(base, sel("didReceiveData"), imp_implementationWithBlock([&trace](const Id&, Selector) {
                    trace.push_back("base original");
                  }),
                  "v@:");
  class_addMethod(sub, sel("didReceiveData"), imp_implementationWithBlock([&trace, base](const Id& self, Selector) {
                    trace.push_back("sub original");
                    objc_msgSendSuper(self, base, sel("didReceiveData"));
                  }),
                  "v@:");
  for (Class cls : {base, sub}) {
    Selector alias = QILNetworkUtility::swizzledSelectorForSelector(sel("didReceiveData"));
    QILNetworkUtility::replaceImplementationOfSelector(
        sel("didReceiveData"), alias, cls, {nullptr, "v@:"},
        imp_implementationWithBlock([&trace, alias](const Id& self, Selector) {
          QILNetworkUtility::sniffWithoutDuplicationForObject(
              self, sel("didReceiveData"), [&] { trace.push_back("report"); },
              [&] { objc_msgSend(self, alias); });
        }),
        nullptr);
  }
  objc_msgSend(class_createInstance(sub), sel("didReceiveData"));
  EXPECT_EQ(trace, (std::vector<std::string>{"report", "sub original", "base original"}));

  // The mark is gone afterwards: the next call reports again.
  trace.clear();
  Id other = class_createInstance(sub);
  objc_msgSend(other, sel("didReceiveData"));
  objc_msgSend(other, sel("didReceiveData"));
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "report"), 2);
}

TEST(NetworkUtility, DuplicateGuardWithoutAnObjectRunsOnlyTheOriginal) {
  int sniffed = 0;
  int original = 0;
  QILNetworkUtility::sniffWithoutDuplicationForObject(nullptr, sel("x"), [&] { ++sniffed; }, [&] { ++original; });
  EXPECT_EQ(sniffed, 0);
  EXPECT_EQ(original, 1);
}

}  // namespace
