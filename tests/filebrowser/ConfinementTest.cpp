// Paths from the host stay beneath their root: every way out (absolute paths, "..", links that
// lead out, links swapped in during a lookup) is refused, by every action, and changes nothing.
// Each case runs with the kernel's own beneath-resolution and with the descriptor walk used
// where the kernel lacks it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "FileBrowserFixture.h"
#include "filebrowser/QILFileObserver.h"
#include "filebrowser/QILFileRoot.h"

namespace {

using fbtest::callSandbox;
using fbtest::snapshot;
using testsupport::readFile;
using testsupport::writeFile;

struct ResolutionMode {
  const char* name;
  bool kernel;
};
const ResolutionMode kModes[] = {{"openat2", true}, {"descriptor walk", false}};

class ConfinementTest : public fbtest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    write("Documents/ok.txt", "inside");
    link(outside, "out-dir");
    link("../outside", "out-rel");  // relative, climbs out of home
    link(outside + "/secret.txt", "out-file");
    link("../../outside/secret.txt", "Documents/up");
    link("Documents", "in-link");
    link("../Documents/ok.txt", "Documents/side");  // climbs, but stays beneath
    link("loop", "loop");
  }
  void TearDown() override {
    QILFileRoot::setKernelResolutionForTesting(true);
    SandboxFixture::TearDown();
  }
  void link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), inHome(relative).c_str()), 0) << relative;
  }

  std::shared_ptr<QILFileObserver> currentObserver() {
    auto service = QILDispatcher::sharedDispatcher().sharedServiceWithClazz(QILFileBrowserActionService::clazz());
    return std::static_pointer_cast<QILFileBrowserActionService>(service)->activityObserver;
  }
};

TEST_F(ConfinementTest, LookupsStayBeneathTheRoot) {
  struct Case {
    const char* path;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"Documents/ok.txt", 0},
      {"./Documents//ok.txt", 0},
      {"in-link/ok.txt", 0},
      {"Documents/side", 0},
      {"", 0},
      {"../outside/secret.txt", EXDEV},
      {"/etc/passwd", EXDEV},
      {"Documents/../../x", EXDEV},
      {"Documents/../ok.txt", EXDEV},  // no ".." at all, even one that would stay inside
      {"out-dir/secret.txt", EXDEV},
      {"out-rel/secret.txt", EXDEV},
      {"out-file", EXDEV},
      {"Documents/up", EXDEV},
      {"loop", ELOOP},
      {"missing/x", ENOENT},
  };
  for (const ResolutionMode& mode : kModes) {
    QILFileRoot::setKernelResolutionForTesting(mode.kernel);
    auto root = QILFileRoot::rootAtPath(home);
    ASSERT_TRUE(root);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.path);
      errno = 0;
      QILUniqueFd fd = root->open(c.path, O_RDONLY);
      EXPECT_EQ(fd.valid(), c.error == 0);
      if (c.error != 0) {
        EXPECT_EQ(errno, c.error);
      }
    }
    // Creation follows the same rules: nothing is made outside.
    EXPECT_FALSE(root->createDirectories("out-dir/made"));
    EXPECT_FALSE(root->open("out-rel/made.txt", O_WRONLY | O_CREAT, 0644));
    EXPECT_FALSE(fbtest::fs::exists(outside + "/made"));
    EXPECT_FALSE(fbtest::fs::exists(outside + "/made.txt"));
    EXPECT_TRUE(root->createDirectories("in-link/made/deeper"));
    EXPECT_TRUE(fbtest::fs::is_directory(inHome("Documents/made/deeper")));
  }
}

TEST_F(ConfinementTest, EveryActionRefusesEveryWayOutAndChangesNothing) {
  const char* const paths[] = {
      "../outside/secret.txt", "/etc/passwd",          "", "Documents/../../outside/secret.txt",
      "Documents/../ok.txt",   "out-dir/secret.txt",   "out-rel/secret.txt", "out-file",
      "Documents/up",          "out-dir/new.txt",      "out-rel/sub/new.txt"};
  // The absolute path of a file outside, and the empty path's stand-in (set below).
  std::vector<std::string> all(std::begin(paths), std::end(paths));
  all[2] = outside + "/secret.txt";

  struct Action {
    const char* name;
    const char* action;
    QILJson extra;
    bool payload;
  };
  const Action actions[] = {
      {"read", "readfile", QILJson::object(), false},
      {"write", "writefile", {{"updateTime", 1000}}, true},
      {"mkdir", "writefile", {{"isdir", true}}, false},
      {"state of file", "readfilestate", QILJson::object(), false},
      {"state of folder", "readfilestate", {{"isdir", true}}, false},
      {"remove file", "removefile", QILJson::object(), false},
      {"remove folder", "removefile", {{"isDir", true}}, false},
  };

  const auto homeBefore = snapshot(home);
  const auto outsideBefore = snapshot(outside);
  for (const ResolutionMode& mode : kModes) {
    QILFileRoot::setKernelResolutionForTesting(mode.kernel);
    for (const std::string& path : all) {
      for (const Action& a : actions) {
        SCOPED_TRACE(std::string(mode.name) + ": " + a.name + " " + path);
        QILJson userinfo = a.extra;
        userinfo["path"] = path;
        auto answer = callSandbox(a.action, userinfo, a.payload ? qilMakePayload("overwritten") : nullptr);
        ASSERT_TRUE(answer.done);
        const std::string action = a.action;
        if (action == "readfile") {
          EXPECT_EQ(answer.body["success"], false);
          EXPECT_FALSE(answer.payload);
        } else if (action == "readfilestate") {
          EXPECT_EQ(answer.body["content"], "");
        } else {
          EXPECT_EQ(answer.body["success"], 0);
        }
      }
      // Watching: either refused outright, or an observer that watches nothing.
      SCOPED_TRACE(std::string(mode.name) + ": watch " + path);
      callSandbox("activityStart", {{"start", true}, {"workpath", path}});
      if (auto observer = currentObserver()) {
        observer->waitForHandlerQueue();
        EXPECT_EQ(observer->observeCount(), 0u);
        EXPECT_TRUE(observer->treePresentation().is_null());
      }
      EXPECT_EQ(fbtest::inotifyWatchCount(), 0);
    }
  }
  EXPECT_EQ(snapshot(outside), outsideBefore);
  EXPECT_EQ(snapshot(home), homeBefore);
}

TEST_F(ConfinementTest, MalformedPathsAndContainersAreRefused) {
  const QILJson bodies[] = {
      QILJson::object(),                              // no path
      {{"path", 12}},                                 // not text
      {{"path", QILJson::array({"Documents"})}},
      {{"path", std::string("Documents/ok.txt\0x", 18)}},  // NUL inside
      {{"path", "Documents/ok.txt"}, {"container", 5}},    // container not text
      {{"path", "Documents/ok.txt"}, {"container", QILJson::object()}},
  };
  for (const QILJson& body : bodies) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(callSandbox("readfile", body).body, QILJson::parse(R"({"success": false, "updateTime": 0})"));
    EXPECT_EQ(callSandbox("writefile", body, qilMakePayload("x")).body["success"], 0);
    EXPECT_EQ(callSandbox("removefile", body).body["success"], 0);
    EXPECT_EQ(callSandbox("readfilestate", body).body["content"], "");
  }
  EXPECT_EQ(readFile(inHome("Documents/ok.txt")), "inside");
  EXPECT_EQ(callSandbox("sandbox", {{"container", 1}}).body["content"], "");
  EXPECT_EQ(callSandbox("groupContainerCheck", {{"container", true}}).body["success"], false);

  // A refused work path leaves the current watching as it was.
  callSandbox("activityStart", {{"start", true}, {"workpath", "Documents"}});
  auto observer = currentObserver();
  ASSERT_TRUE(observer);
  callSandbox("activityStart", {{"start", true}, {"workpath", 3}});
  callSandbox("activityStart", {{"start", true}, {"workpath", "../outside"}});
  callSandbox("activityStart", {{"start", true}, {"workpath", "Documents"}, {"container", 1}});
  EXPECT_EQ(currentObserver(), observer);
  EXPECT_EQ(observer->workPath(), "Documents");
}

// A folder on the path is swapped for a link out of the root, over and over, while files are
// read through it: no read may ever reach the file outside.
TEST_F(ConfinementTest, ALinkSwappedInDuringLookupsNeverLeadsOut) {
  write("flip-dir/secret.txt", "inside copy");
  for (const ResolutionMode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    QILFileRoot::setKernelResolutionForTesting(mode.kernel);
    auto root = QILFileRoot::rootAtPath(home);
    ASSERT_TRUE(root);
    ASSERT_EQ(symlink("flip-dir", inHome("flip").c_str()), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::thread flipper([&] {
      const std::string flip = inHome("flip"), staged = inHome("flip-new");
      for (bool toOutside = true; !stop.load(); toOutside = !toOutside) {
        unlink(staged.c_str());
        if (symlink(toOutside ? outside.c_str() : "flip-dir", staged.c_str()) == 0 &&
            rename(staged.c_str(), flip.c_str()) == 0) {
          ++flips;
        }
      }
    });
    int insideReads = 0;
    // Until the link has been swapped many times under the reads, and some reads got through.
    for (int i = 0; i < 1000000 && (flips.load() < 2000 || insideReads == 0); ++i) {
      QILUniqueFd fd = root->open("flip/secret.txt", O_RDONLY);
      if (!fd) continue;
      char buffer[64] = {};
      const ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
      ASSERT_GT(n, 0);
      ASSERT_STREQ(buffer, "inside copy");
      ++insideReads;
    }
    stop = true;
    flipper.join();
    unlink(inHome("flip").c_str());
    EXPECT_GE(flips.load(), 2000);
    EXPECT_GT(insideReads, 0);
  }
}

}  // namespace
