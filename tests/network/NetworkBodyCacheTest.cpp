#include "network/QILNetworkBodyCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/Process.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kWhole = 1000;  // the whole cache's bound in most cases
constexpr std::uint64_t kMemory = 100;  // the memory's bound; bodies above 25 bytes go to files at once

// `size` bytes that differ from one identifier to the next and along the body.
std::string textFor(const std::string& id, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>(id[i % id.size()] + i % 7));
  return text;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A cache over a directory of its own ("bodies" in a temporary directory), and what the test
// expects of it: after every step, check() compares each body with where it should be, the files
// in the directory and both byte counts.
class NetworkBodyCache : public ::testing::Test {
 protected:
  enum class Where { memory, file, none };

  testsupport::TempDir temp;
  const fs::path dir = fs::path(temp.path()) / "bodies";
  QILNetworkBodyCache cache{dir.string()};
  std::map<std::string, std::pair<std::string, Where>> expected;

  void store(const std::string& id, std::size_t size, std::uint64_t whole = kWhole, std::uint64_t memory = kMemory) {
    const std::string text = textFor(id, size);
    cache.store(id, qilMakePayload(std::string_view(text)), whole, memory);
  }
  void expect(const std::string& id, std::size_t size, Where where) { expected[id] = {textFor(id, size), where}; }
  void expectNone(const std::string& id) { expected[id] = {"", Where::none}; }

  std::set<std::string> files() const {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) names.insert(entry.path().filename().string());
    return names;
  }

  void check() {
    std::uint64_t bytes = 0, memoryBytes = 0;
    std::set<std::string> inFiles;
    for (const auto& [id, want] : expected) {
      SCOPED_TRACE(id);
      const auto& [text, where] = want;
      const std::optional<QILNetworkBodyCache::Found> found = cache.find(id);
      switch (where) {
        case Where::none:
          EXPECT_FALSE(found);
          EXPECT_FALSE(fs::exists(cache.pathFor(id)));
          break;
        case Where::memory:
          ASSERT_TRUE(found);
          ASSERT_TRUE(found->memory);
          EXPECT_EQ(std::string(found->memory->begin(), found->memory->end()), text);
          EXPECT_FALSE(fs::exists(cache.pathFor(id))) << "a body in memory has no file";
          bytes += text.size(), memoryBytes += text.size();
          break;
        case Where::file:
          ASSERT_TRUE(found);
          EXPECT_FALSE(found->memory);
          EXPECT_EQ(found->path, cache.pathFor(id));
          EXPECT_EQ(readFile(found->path), text);
          bytes += text.size();
          inFiles.insert(id);
          break;
      }
    }
    EXPECT_EQ(files(), inFiles) << "the directory holds exactly the bodies that left memory";
    EXPECT_EQ(cache.byteCount(), bytes);
    EXPECT_EQ(cache.memoryByteCount(), memoryBytes);
  }
};

TEST_F(NetworkBodyCache, SmallBodiesStayInMemoryAndTheOldestLeaveItFirst) {
  ASSERT_FALSE(temp.path().empty());
  for (int i = 0; i < 5; ++i) {
    store("b" + std::to_string(i), 20);
    expect("b" + std::to_string(i), 20, Where::memory);
  }
  check();
  // 120 bytes for 100 of memory: the oldest goes to its file, the newest stay.
  store("b5", 20);
  expect("b0", 20, Where::file);
  expect("b5", 20, Where::memory);
  check();
  store("b6", 25);  // a quarter of the memory still stays in memory
  expect("b1", 20, Where::file);
  expect("b2", 20, Where::file);
  expect("b6", 25, Where::memory);
  check();
}

TEST_F(NetworkBodyCache, ALargeBodyGoesStraightToItsFileAndLeavesTheSmallOnesInMemory) {
  store("s1", 20);
  store("s2", 20);
  store("large", 26);
  store("s3", 20);
  store("huge", 700);
  expect("s1", 20, Where::memory);
  expect("s2", 20, Where::memory);
  expect("s3", 20, Where::memory);
  expect("large", 26, Where::file);
  expect("huge", 700, Where::file);
  check();
}

// Storing an identifier again replaces its body wherever it was, also when the new body is not
// kept at all: the earlier body is no body of the identifier any more.
struct Replacement {
  std::size_t first, second;
  friend std::ostream& operator<<(std::ostream& out, const Replacement& r) { return out << r.first << " then " << r.second; }
};

class NetworkBodyCacheReplace : public NetworkBodyCache, public ::testing::WithParamInterface<Replacement> {};

TEST_P(NetworkBodyCacheReplace, TheLatestBodyOfAnIdentifierIsTheOnlyOneKept) {
  auto whereOf = [](std::size_t size) {
    return size == 0 || size > kWhole ? Where::none : size > kMemory / 4 ? Where::file : Where::memory;
  };
  store("other", 10);
  expect("other", 10, Where::memory);
  store("id", GetParam().first);
  expect("id", GetParam().first, whereOf(GetParam().first));
  check();
  store("id", GetParam().second);
  if (whereOf(GetParam().second) == Where::none) {
    expectNone("id");
  } else {
    expect("id", GetParam().second, whereOf(GetParam().second));
  }
  check();
}

INSTANTIATE_TEST_SUITE_P(Sizes, NetworkBodyCacheReplace,
                         ::testing::Values(Replacement{10, 12}, Replacement{10, 40}, Replacement{40, 12},
                                           Replacement{40, 50}, Replacement{10, 0}, Replacement{40, 0},
                                           Replacement{10, kWhole + 1}, Replacement{40, kWhole + 1}),
                         [](const ::testing::TestParamInfo<Replacement>& info) {
                           return std::to_string(info.param.first) + "_then_" + std::to_string(info.param.second);
                         });

// Past the whole bound the oldest bodies go, in memory or in files (removed); a body larger than
// the bound is not kept and leaves the others alone; empty bodies are not kept.
TEST_F(NetworkBodyCache, PastTheWholeBoundTheOldestGoAndWhatCannotFitIsNotKept) {
  for (std::uint64_t memory : {std::uint64_t{0}, kMemory * 10}) {
    SCOPED_TRACE(memory);
    const Where kept = memory == 0 ? Where::file : Where::memory;
    cache.clear();
    expected.clear();
    store("a", 20, 50, memory);
    store("b", 20, 50, memory);
    store("c", 20, 50, memory);
    expectNone("a");
    expect("b", 20, kept);
    expect("c", 20, kept);
    check();
    store("big", 51, 50, memory);
    expectNone("big");
    check();
    store("whole", 50, 50, memory);
    expectNone("b");
    expectNone("c");
    expect("whole", 50, kept);
    check();
    store("empty", 0, 50, memory);
    cache.store("null", nullptr, 50, memory);
    expectNone("empty");
    expectNone("null");
    check();
  }
}

// Identifiers that are no plain file name are refused; nothing is written anywhere for them.
TEST_F(NetworkBodyCache, IdentifiersThatAreNoPlainFileNameAreRefused) {
  ASSERT_TRUE(fs::create_directories(dir / "sub"));
  const std::string withNul("a\0b", 3);
  for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("sub/b"),
                                std::string("../x"), withNul, std::string("/tmp")}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(QILNetworkBodyCache::isValidIdentifier(id));
    cache.store(id, qilMakePayload(std::string_view("body")), kWhole, 0);
    EXPECT_FALSE(cache.find(id));
  }
  EXPECT_EQ(cache.byteCount(), 0u);
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  EXPECT_FALSE(fs::exists(fs::path(temp.path()) / "x"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(files(), (std::set<std::string>{"sub"}));
  for (const char* id : {"..a", "a.b", "-", "r 1"}) EXPECT_TRUE(QILNetworkBodyCache::isValidIdentifier(id)) << id;
}

// A body is written under a temporary name first; no body's file is ever that name, whatever
// the identifiers are.
TEST_F(NetworkBodyCache, WritingABodyLeavesTheFilesOfOtherIdentifiersAlone) {
  for (const char* id : {"x.part", "x.part.part", "x"}) {
    store(id, 60);
    expect(id, 60, Where::file);
  }
  store("x.part", 70);  // rewritten while both neighbours have files
  expect("x.part", 70, Where::file);
  check();
}

TEST_F(NetworkBodyCache, ClearForgetsEverythingAndLeavesAnEmptyDirectory) {
  store("m", 10);
  store("f", 60);
  ASSERT_TRUE(fs::exists(dir / "f"));
  std::ofstream(dir / "stray") << "left by someone";
  cache.clear();
  expectNone("m");
  expectNone("f");
  check();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  // And it works as before afterwards.
  store("again", 60);
  expect("again", 60, Where::file);
  check();
}

// The directory went away under the cache: the next body to leave memory makes it again.
TEST_F(NetworkBodyCache, ARemovedDirectoryIsMadeAgain) {
  store("first", 60);
  fs::remove_all(dir);
  store("second", 60);
  const std::optional<QILNetworkBodyCache::Found> found = cache.find("second");
  ASSERT_TRUE(found);
  EXPECT_EQ(readFile(found->path), textFor("second", 60));
}

// The directory cannot be made (its path is a regular file): bodies that leave memory are dropped,
// the others are served from memory, the counts follow, and the file is left as it was.
TEST_F(NetworkBodyCache, AnUnwritableDirectoryDropsWhatLeavesMemory) {
  std::ofstream(dir) << "not a directory";
  store("large", 60);
  expectNone("large");
  store("s1", 20);
  store("s2", 20);
  expect("s1", 20, Where::memory);
  expect("s2", 20, Where::memory);
  EXPECT_TRUE(cache.find("s1"));
  EXPECT_EQ(cache.byteCount(), 40u);
  EXPECT_EQ(cache.memoryByteCount(), 40u);
  for (int i = 3; i <= 6; ++i) store("s" + std::to_string(i), 20);
  // 120 bytes: s1 had to leave memory and could not.
  EXPECT_FALSE(cache.find("s1"));
  EXPECT_EQ(cache.byteCount(), 100u);
  EXPECT_EQ(cache.memoryByteCount(), 100u);
  for (int i = 2; i <= 6; ++i) EXPECT_TRUE(cache.find("s" + std::to_string(i)));
  // Replacing and dropping after a failed spill keep the counts right.
  store("s2", 10);
  EXPECT_EQ(cache.byteCount(), 90u);
  store("s7", 20, 50, kMemory);
  EXPECT_EQ(cache.byteCount(), 50u);
  EXPECT_EQ(cache.memoryByteCount(), 50u);
  for (const char* id : {"s3", "s4", "s5"}) EXPECT_FALSE(cache.find(id)) << id;
  EXPECT_TRUE(fs::is_regular_file(dir));
  EXPECT_EQ(readFile(dir), "not a directory");
}

}  // namespace
