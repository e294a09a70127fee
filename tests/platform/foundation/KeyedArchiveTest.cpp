#include "platform/foundation/KeyedArchive.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <functional>
#include <limits>
#include <string>

#include "platform/foundation/PlistCodec.h"

namespace platform {
namespace {

PlistValue uid(std::uint64_t index) {
  return PlistValue(PlistDictionary{{"CF$UID", PlistValue(static_cast<unsigned long long>(index))}});
}

PlistValue classObject(const std::string& name) {
  return PlistValue(PlistDictionary{{"$classname", PlistValue(name)},
                                    {"$classes", PlistValue(PlistValue::Array{PlistValue(name), PlistValue("NSObject")})}});
}

PlistValue arrayObject(PlistValue::Array members, std::uint64_t classIndex) {
  return PlistValue(PlistDictionary{{"NS.objects", PlistValue(std::move(members))}, {"$class", uid(classIndex)}});
}

// A hand-made archive with the given objects ("$null" is put first) and root reference.
QILBytes archiveOf(PlistValue::Array objects, PlistValue root = uid(1)) {
  objects.insert(objects.begin(), PlistValue("$null"));
  const PlistValue archive(PlistDictionary{{"$version", PlistValue(100000)},
                                           {"$archiver", PlistValue("NSKeyedArchiver")},
                                           {"$top", PlistValue(PlistDictionary{{"root", root}})},
                                           {"$objects", PlistValue(std::move(objects))}});
  return *detail::binaryPropertyListWithUids(archive);
}

PlistValue sampleValue() {
  PlistDictionary person{{"name", PlistValue("Ada")}, {"age", PlistValue(36)}, {"ratio", PlistValue(0.5)}};
  return PlistValue(PlistDictionary{
      {"people", PlistValue(PlistValue::Array{PlistValue(person), PlistValue(person)})},
      {"flag", PlistValue(true)},
      {"big", PlistValue(std::numeric_limits<unsigned long long>::max())},
      {"negative", PlistValue(-7)},
      {"blob", PlistValue(QILBytes{1, 2, 3})},
      {"when", PlistValue::date(1700000000.25)},
      {"nullText", PlistValue("$null")},
      {"nested", PlistValue(PlistValue::Array{PlistValue(PlistValue::Array{PlistValue(PlistDictionary{})})})},
  });
}

TEST(KeyedArchive, RoundTripsNestedValuesOfEveryType) {
  for (const PlistValue& value : {sampleValue(), PlistValue("just text"), PlistValue(42), PlistValue::date(0),
                                  PlistValue(PlistValue::Array{}), PlistValue(QILBytes{})}) {
    std::optional<PlistValue> back = unarchiveObjectWithData(archivedDataWithRootObject(value));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
  }
}

// Archives made one after another on one thread share the writer's storage: a large one (more
// texts and objects than the storage keeps) between two small ones changes neither's bytes, and
// each reads back as itself.
TEST(KeyedArchive, ArchivesInARowAreIndependentOfEachOther) {
  PlistDictionary wide;
  PlistValue::Array many;
  for (int i = 0; i < 6000; ++i) {
    wide.set("key" + std::to_string(i), PlistValue("value " + std::to_string(i % 50)));
    many.emplace_back("text " + std::to_string(i));
  }
  const PlistValue large(PlistDictionary{{"wide", PlistValue(std::move(wide))}, {"many", PlistValue(std::move(many))}});
  const PlistValue small = sampleValue();

  const QILBytes first = archivedDataWithRootObject(small);
  const QILBytes big = archivedDataWithRootObject(large);
  EXPECT_EQ(archivedDataWithRootObject(small), first);
  EXPECT_EQ(archivedDataWithRootObject(large), big);
  for (const auto& [bytes, value] : {std::pair{first, small}, std::pair{big, large}}) {
    std::optional<PlistValue> back = unarchiveObjectWithData(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
  }
}

// A dictionary archived entry by entry gives the bytes of the same dictionary archived whole,
// nested dictionaries and dictionaries left open included.
TEST(KeyedArchive, ADictionaryArchivedEntryByEntryIsTheDictionarysArchive) {
  const QILBytes blob{1, 2, 3};
  KeyedDictionaryArchiver archiver;
  archiver.text("name", "value");
  archiver.integer("count", -7);
  archiver.beginDictionary("inner");
  archiver.text("name", "name");  // a text that is also a key: one object
  archiver.beginDictionary("deeper");
  archiver.endDictionary();
  archiver.real("ratio", 0.5);
  archiver.endDictionary();
  archiver.endDictionary();  // the root stays open
  archiver.data("blob", blob);
  archiver.beginDictionary("open");
  archiver.text("left", "open");
  const PlistValue whole(PlistDictionary{
      {"name", PlistValue("value")},
      {"count", PlistValue(-7)},
      {"inner", PlistValue(PlistDictionary{{"name", PlistValue("name")},
                                           {"deeper", PlistValue(PlistDictionary{})},
                                           {"ratio", PlistValue(0.5)}})},
      {"blob", PlistValue(blob)},
      {"open", PlistValue(PlistDictionary{{"left", PlistValue("open")}})},
  });
  const QILBytes bytes = archiver.finish();
  EXPECT_EQ(bytes, archivedDataWithRootObject(whole));
  EXPECT_EQ(unarchiveObjectWithData(bytes), whole);
}

TEST(KeyedArchive, WritesTheStandardLayout) {
  const QILBytes archive = archivedDataWithRootObject(sampleValue());
  ASSERT_GE(archive.size(), 8u);
  EXPECT_EQ(std::string(archive.begin(), archive.begin() + 8), "bplist00");

  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(archive.data()), static_cast<std::uint32_t>(archive.size()), &root);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(plist_string_val_compare(plist_dict_get_item(root, "$archiver"), "NSKeyedArchiver"), 0);
  EXPECT_EQ(plist_uint_val_compare(plist_dict_get_item(root, "$version"), 100000), 0);
  plist_t top = plist_dict_get_item(plist_dict_get_item(root, "$top"), "root");
  ASSERT_TRUE(PLIST_IS_UID(top));
  plist_t objects = plist_dict_get_item(root, "$objects");
  EXPECT_EQ(plist_string_val_compare(plist_array_get_item(objects, 0), "$null"), 0);

  std::uint64_t rootIndex = 0;
  plist_get_uid_val(top, &rootIndex);
  plist_t rootObject = plist_array_get_item(objects, static_cast<std::uint32_t>(rootIndex));
  ASSERT_TRUE(PLIST_IS_DICT(rootObject));
  EXPECT_TRUE(PLIST_IS_ARRAY(plist_dict_get_item(rootObject, "NS.keys")));
  EXPECT_TRUE(PLIST_IS_UID(plist_array_get_item(plist_dict_get_item(rootObject, "NS.objects"), 0)));

  // Every class object appears once, however often it is used.
  int dictionaryClasses = 0;
  for (std::uint32_t i = 0; i < plist_array_get_size(objects); ++i) {
    plist_t name = plist_dict_get_item(plist_array_get_item(objects, i), "$classname");
    if (name != nullptr && plist_string_val_compare(name, "NSDictionary") == 0) ++dictionaryClasses;
  }
  EXPECT_EQ(dictionaryClasses, 1);
  plist_free(root);
}

TEST(KeyedArchive, ReadsTheOtherClassFormsAndTheXmlForm) {
  const QILBytes archive = archiveOf({
      arrayObject({uid(3), uid(4), uid(6)}, 2),
      classObject("NSMutableArray"),
      PlistValue(PlistDictionary{{"NS.string", PlistValue("mutable text")}, {"$class", uid(5)}}),
      PlistValue(PlistDictionary{{"NS.data", PlistValue(QILBytes{9})}, {"$class", uid(7)}}),
      classObject("NSMutableString"),
      PlistValue(PlistDictionary{{"NS.time", PlistValue(10)}, {"$class", uid(8)}}),
      classObject("NSMutableData"),
      classObject("NSDate"),
  });
  const PlistValue expected(PlistValue::Array{PlistValue("mutable text"), PlistValue(QILBytes{9}),
                                              PlistValue::date(kPlistReferenceDate1970 + 10)});
  std::optional<PlistValue> value = unarchiveObjectWithData(archive);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, expected);

  // The same archive in XML form, where references are {"CF$UID": n} dictionaries.
  plist_t root = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(archive.data()), static_cast<std::uint32_t>(archive.size()), &root);
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  const QILBytes xmlBytes(xml, xml + length);
  plist_to_xml_free(xml);
  plist_free(root);
  value = unarchiveObjectWithData(xmlBytes);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, expected);
}

TEST(KeyedArchive, SharedObjectsAreExpandedForEachUse) {
  const QILBytes archive = archiveOf({
      arrayObject({uid(3), uid(3)}, 2),
      classObject("NSArray"),
      PlistValue("shared"),
  });
  std::optional<PlistValue> value = unarchiveObjectWithData(archive);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, PlistValue(PlistValue::Array{PlistValue("shared"), PlistValue("shared")}));
}

// ---- malformed archives ---------------------------------------------------------------------

// Objects 1..levels are arrays; each refers `fanOut` times to the next; the last is empty.
QILBytes chainArchive(std::size_t levels, int fanOut) {
  PlistValue::Array objects;
  const std::uint64_t classIndex = levels + 1;
  for (std::size_t i = 1; i <= levels; ++i) {
    PlistValue::Array members;
    if (i < levels) {
      for (int k = 0; k < fanOut; ++k) members.push_back(uid(i + 1));
    }
    objects.push_back(arrayObject(std::move(members), classIndex));
  }
  objects.push_back(classObject("NSArray"));
  return archiveOf(std::move(objects));
}

struct MalformedCase {
  const char* name;
  std::function<QILBytes()> make;
};

class KeyedArchiveMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Cycles, deep nesting and self-multiplying sharing end in none, not in a crash or a run
// without end.
TEST_P(KeyedArchiveMalformed, UnarchivesAsNone) { EXPECT_FALSE(unarchiveObjectWithData(GetParam().make())); }

INSTANTIATE_TEST_SUITE_P(
    Archives, KeyedArchiveMalformed,
    ::testing::Values(
        MalformedCase{"Garbage", [] { return QILBytes{'n', 'o', 'p', 'e'}; }},
        MalformedCase{"PlainPropertyList",
                      [] { return *binaryPropertyList(PlistValue(PlistDictionary{{"a", PlistValue(1)}})); }},
        MalformedCase{"NullRoot", [] { return archiveOf({PlistValue("x")}, uid(0)); }},
        MalformedCase{"RootOutOfRange", [] { return archiveOf({PlistValue("x")}, uid(99)); }},
        MalformedCase{"RootNotAReference", [] { return archiveOf({PlistValue("x")}, PlistValue(1)); }},
        MalformedCase{"MemberOutOfRange", [] { return archiveOf({arrayObject({uid(1000)}, 2), classObject("NSArray")}); }},
        MalformedCase{"NullMember", [] { return archiveOf({arrayObject({uid(0)}, 2), classObject("NSArray")}); }},
        MalformedCase{"SelfCycle", [] { return archiveOf({arrayObject({uid(1)}, 2), classObject("NSArray")}); }},
        MalformedCase{"MutualCycle",
                      [] {
                        return archiveOf({arrayObject({uid(3)}, 2), classObject("NSArray"), arrayObject({uid(1)}, 2)});
                      }},
        MalformedCase{"ClassOutOfRange", [] { return archiveOf({arrayObject({}, 50)}); }},
        MalformedCase{"UnknownClass", [] { return archiveOf({arrayObject({}, 2), classObject("NSURL")}); }},
        MalformedCase{"MissingClass", [] { return archiveOf({PlistValue(PlistDictionary{{"NS.objects", PlistValue(PlistValue::Array{})}})}); }},
        MalformedCase{"KeysAndObjectsDiffer",
                      [] {
                        return archiveOf({PlistValue(PlistDictionary{{"NS.keys", PlistValue(PlistValue::Array{uid(3)})},
                                                                     {"NS.objects", PlistValue(PlistValue::Array{})},
                                                                     {"$class", uid(2)}}),
                                          classObject("NSDictionary"), PlistValue("k")});
                      }},
        MalformedCase{"KeyNotText",
                      [] {
                        return archiveOf({PlistValue(PlistDictionary{{"NS.keys", PlistValue(PlistValue::Array{uid(3)})},
                                                                     {"NS.objects", PlistValue(PlistValue::Array{uid(3)})},
                                                                     {"$class", uid(2)}}),
                                          classObject("NSDictionary"), PlistValue(5)});
                      }},
        MalformedCase{"TooDeep", [] { return chainArchive(kPlistMaxDepth + 1, 1); }},
        MalformedCase{"ExpandsExponentially", [] { return chainArchive(64, 2); }},
        MalformedCase{"MissingObjects",
                      [] {
                        return *detail::binaryPropertyListWithUids(
                            PlistValue(PlistDictionary{{"$top", PlistValue(PlistDictionary{{"root", uid(1)}})}}));
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyedArchive, SharedObjectUsedDeeperThanFirstSeenStillCountsItsNesting) {
  // Object 1 refers to a deep chain (2..deep+1) directly and again through a long chain
  // (deep+2...), so the second use of the shared chain lands beyond the nesting limit.
  const std::size_t deep = kPlistMaxDepth / 2 + 8;
  PlistValue::Array objects;
  const std::uint64_t classIndex = 2 * deep + 2;
  objects.push_back(arrayObject({uid(2), uid(deep + 2)}, classIndex));
  for (std::size_t i = 0; i < deep; ++i) {
    objects.push_back(arrayObject(i + 1 < deep ? PlistValue::Array{uid(i + 3)} : PlistValue::Array{}, classIndex));
  }
  for (std::size_t i = 0; i < deep; ++i) {
    objects.push_back(arrayObject({i + 1 < deep ? uid(deep + 3 + i) : uid(2)}, classIndex));
  }
  objects.push_back(classObject("NSArray"));
  EXPECT_FALSE(unarchiveObjectWithData(archiveOf(std::move(objects))));
  EXPECT_TRUE(unarchiveObjectWithData(chainArchive(kPlistMaxDepth, 1)));
}

}  // namespace
}  // namespace platform
