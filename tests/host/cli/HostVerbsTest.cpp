// The file and console verbs of tallow-host, end to end: a real serve process, real apps
// linking the agent (the demo, the console test app, the file test app with an app group),
// and the command line run as a process, all over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "host/support/HostProcessFixture.h"
#include "protocol/QILProtocol.h"
#include "support/Eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hosttest::hostBinary;
using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::readFile;
using testsupport::writeFile;

// Sets a file's modification time (seconds since 1970, with fraction).
void setModified(const std::string& path, double seconds) {
  const time_t whole = static_cast<time_t>(seconds);
  const timespec times[2] = {{0, UTIME_OMIT}, {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

double modified(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Bytes that hold the protocol's marker texts and every byte value, longer than one package.
std::string awkwardBytes() {
  std::string bytes;
  for (int i = 0; bytes.size() < 100000; ++i) {
    bytes += "QIL_PACKAGE_END";
    bytes += static_cast<char>(i % 256);
    bytes += std::string(1, '\0');
    bytes += "QIL_PACKAGE_BEGIN";
  }
  return bytes;
}

class HostVerbsTest : public hosttest::HostProcessFixture {
 protected:
  // The command line with a pinned time zone, so that listed times can be compared.
  ProcessResult verb(std::vector<std::string> args) {
    return testsupport::runProcess(hostBinary(), ProcessOptions{withApi(std::move(args)), {{"TZ", "UTC"}}, 30s});
  }

  // The command line started in the background (watch, console).
  std::unique_ptr<BackgroundProcess> follow(std::vector<std::string> args) {
    return std::make_unique<BackgroundProcess>(hostBinary(), ProcessOptions{withApi(std::move(args)), {}});
  }

  // Waits until the process has written the text to its standard error; gives up when it ends.
  static bool waitForErrors(BackgroundProcess& process, const std::string& text, std::chrono::milliseconds timeout) {
    const auto written = [&] { return process.errors().find(text) != std::string::npos; };
    testsupport::eventually([&] { return written() || !process.running(); }, timeout);
    return written();
  }

  // inotify watches the app holds.
  static int watchCount(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", error)) {
      const std::string info = readFile(entry.path().string());
      for (auto at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1)) ++count;
    }
    return count;
  }
};

TEST_F(HostVerbsTest, TreePutGetMkdirAndRmOnTheDemosSandbox) {
  startHost();
  auto demo = startDemo("demo");
  ASSERT_TRUE(waitForConnectedApps(1)) << demo->errors();
  const std::string sandbox = tmp.path() + "/demo";

  // tree: a file and a folder the test put there.
  writeFile(sandbox + "/Documents/verbs/seen.txt", "twelve bytes");
  setModified(sandbox + "/Documents/verbs/seen.txt", 1700000000.5);
  fs::create_directories(sandbox + "/Documents/verbs/sub");
  auto tree = verb({"tree", "1"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  EXPECT_EQ(tree.out.rfind("/\n", 0), 0u) << tree.out;
  EXPECT_NE(tree.out.find("\n  Documents/\n"), std::string::npos) << tree.out;
  // Sizes and times line up after the longest name of the whole tree.
  const auto verbs = tree.out.find("\n    verbs/\n      seen.txt ");
  ASSERT_NE(verbs, std::string::npos) << tree.out;
  const auto seenEnd = tree.out.find('\n', verbs + 12);
  const std::string seenLine = tree.out.substr(verbs + 12, seenEnd - verbs - 12);
  EXPECT_EQ(seenLine.substr(seenLine.size() - 24), " 12  2023-11-14 22:13:20") << seenLine;
  EXPECT_EQ(tree.out.substr(seenEnd, 12), "\n      sub/\n") << tree.out;
  tree = verb({"tree", "1", "Documents/verbs"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  EXPECT_EQ(tree.out, "verbs/\n  seen.txt  12  2023-11-14 22:13:20\n  sub/\n");
  tree = verb({"tree", "1", "Documents/verbs/seen.txt", "--json"});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  const QILJson entry = QILJson::parse(tree.out);
  EXPECT_EQ(entry["path"], "Documents/verbs/seen.txt");
  EXPECT_EQ(entry["fileSize"], "12");
  EXPECT_EQ(entry["updateTime"], "1700000000.50000");

  // put then get: byte-exact both ways, and the modification time travels with the file.
  const std::string bytes = awkwardBytes();
  writeFile(tmp.path() + "/local.bin", bytes);
  setModified(tmp.path() + "/local.bin", 1700000123.25);
  auto put = verb({"put", "1", tmp.path() + "/local.bin", "Documents/verbs/up/data.bin"});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(readFile(sandbox + "/Documents/verbs/up/data.bin"), bytes);
  EXPECT_NEAR(modified(sandbox + "/Documents/verbs/up/data.bin"), 1700000123.25, 1e-6);

  const std::string got = tmp.path() + "/got.bin";
  auto get = verb({"get", "1", "Documents/verbs/up/data.bin", "--out", got});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(readFile(got), bytes);
  EXPECT_NEAR(modified(got), 1700000123.25, 1e-6);
  get = verb({"get", "1", "Documents/verbs/up/data.bin", "--out", "-"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_TRUE(get.out == bytes) << "standard output differs from the file";

  // Into a folder that is there, named without a trailing "/": the file goes inside it, as cp
  // puts it.
  auto into = verb({"put", "1", tmp.path() + "/local.bin", "Documents/verbs"});
  ASSERT_EQ(into.exitCode, 0) << into.err;
  EXPECT_EQ(readFile(sandbox + "/Documents/verbs/local.bin"), bytes);
  EXPECT_NE(into.out.find("saved as \"Documents/verbs/local.bin\""), std::string::npos) << into.out;

  // An empty file, both ways.
  writeFile(tmp.path() + "/empty", "");
  auto empty = verb({"put", "1", tmp.path() + "/empty", "Documents/verbs/"});
  ASSERT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_TRUE(fs::is_regular_file(sandbox + "/Documents/verbs/empty"));
  EXPECT_EQ(fs::file_size(sandbox + "/Documents/verbs/empty"), 0u);
  get = verb({"get", "1", "Documents/verbs/empty", "--out", tmp.path() + "/empty.got"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_TRUE(fs::is_regular_file(tmp.path() + "/empty.got"));
  EXPECT_EQ(fs::file_size(tmp.path() + "/empty.got"), 0u);

  // An existing file is kept unless --force.
  writeFile(got, "mine");
  get = verb({"get", "1", "Documents/verbs/seen.txt", "--out", got});
  EXPECT_EQ(get.exitCode, 1);
  EXPECT_NE(get.err.find(got + " exists; use --force"), std::string::npos) << get.err;
  EXPECT_EQ(readFile(got), "mine");
  get = verb({"get", "1", "Documents/verbs/seen.txt", "--out", got, "--force"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(readFile(got), "twelve bytes");

  // Without --out the file keeps its name, in the current directory.
  fs::create_directories(tmp.path() + "/cwd");
  auto inCwd = testsupport::runProcess(
      "/bin/sh", ProcessOptions{withApi({"-c", "cd \"$0\" && exec \"$@\"", tmp.path() + "/cwd", hostBinary(), "get",
                                         "1", "Documents/verbs/seen.txt"}),
                                {},
                                30s});
  ASSERT_EQ(inCwd.exitCode, 0) << inCwd.err;
  EXPECT_EQ(readFile(tmp.path() + "/cwd/seen.txt"), "twelve bytes");
  // Into a folder: the same name there, and again only with --force.
  fs::create_directories(tmp.path() + "/into");
  get = verb({"get", "1", "Documents/verbs/seen.txt", "--out", tmp.path() + "/into"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(readFile(tmp.path() + "/into/seen.txt"), "twelve bytes");
  EXPECT_EQ(verb({"get", "1", "Documents/verbs/seen.txt", "--out", tmp.path() + "/into/"}).exitCode, 1);

  // mkdir then rm: a folder with something in it goes only with --recursive.
  auto mkdir = verb({"mkdir", "1", "Documents/verbs/made/deeper"});
  ASSERT_EQ(mkdir.exitCode, 0) << mkdir.err;
  EXPECT_TRUE(fs::is_directory(sandbox + "/Documents/verbs/made/deeper"));
  auto rm = verb({"rm", "1", "Documents/verbs/made"});
  EXPECT_EQ(rm.exitCode, 1);
  EXPECT_NE(rm.err.find("use --recursive"), std::string::npos) << rm.err;
  EXPECT_TRUE(fs::is_directory(sandbox + "/Documents/verbs/made/deeper"));
  rm = verb({"rm", "1", "Documents/verbs/made/deeper"});  // empty: no --recursive needed
  ASSERT_EQ(rm.exitCode, 0) << rm.err;
  EXPECT_FALSE(fs::exists(sandbox + "/Documents/verbs/made/deeper"));
  rm = verb({"rm", "1", "Documents/verbs/up", "--recursive"});
  ASSERT_EQ(rm.exitCode, 0) << rm.err;
  EXPECT_FALSE(fs::exists(sandbox + "/Documents/verbs/up"));
  rm = verb({"rm", "1", "Documents/verbs/seen.txt"});
  ASSERT_EQ(rm.exitCode, 0) << rm.err;
  EXPECT_FALSE(fs::exists(sandbox + "/Documents/verbs/seen.txt"));
}

TEST_F(HostVerbsTest, FailuresAreClearAndLeaveTheSandboxAlone) {
  startHost();
  auto demo = startDemo("demo");
  ASSERT_TRUE(waitForConnectedApps(1)) << demo->errors();
  const std::string sandbox = tmp.path() + "/demo";
  writeFile(sandbox + "/Documents/file.txt", "a file");
  writeFile(tmp.path() + "/local.txt", "local");
  writeFile(tmp.path() + "/x", "outside the sandbox");
  // Sparse: one byte over what the protocol carries, without the disk space.
  const std::string huge = tmp.path() + "/huge.bin";
  writeFile(huge, "");
  fs::resize_file(huge, QILProtocol::kMaxPayloadSize + 1);

  const std::string local = tmp.path() + "/local.txt";
  const std::string notInside = "is not a path inside the app's sandbox";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"get", "1", "../x", "--out", tmp.path() + "/got"}, 1, notInside},
      {{"put", "1", local, "../x"}, 1, notInside},
      {{"rm", "1", "../x"}, 1, notInside},
      {{"mkdir", "1", "Documents/../../y"}, 1, notInside},
      {{"tree", "1", "/etc"}, 1, notInside},
      {{"watch", "1", "../"}, 1, notInside},
      {{"get", "1", "Documents/missing.txt", "--out", tmp.path() + "/got"}, 1,
       "cannot read \"Documents/missing.txt\" in the app's sandbox"},
      {{"get", "1", "Documents", "--out", tmp.path() + "/got"}, 1, "or it is a folder"},
      {{"rm", "1", "Documents/missing.txt"}, 1, "nothing to remove at \"Documents/missing.txt\""},
      {{"rm", "1", "."}, 1, "will not remove the root"},
      {{"tree", "1", "Documents/missing"}, 1, "nothing at \"Documents/missing\""},
      {{"mkdir", "1", "Documents/file.txt/inner"}, 1, "could not make the folder"},
      {{"put", "1", local, "Documents/file.txt/inner.txt"}, 1, "could not write"},
      {{"put", "1", tmp.path(), "Documents/dir"}, 1, "is not a regular file"},
      {{"put", "1", tmp.path() + "/none", "Documents/none"}, 1, "cannot read " + tmp.path() + "/none"},
      {{"put", "1", huge, "Documents/huge.bin"}, 1,
       huge + " has 1073741825 bytes, over the protocol's limit of 1073741824 bytes (1 GiB) per message"},
      {{"get", "9", "Documents/file.txt"}, 1, "no app \"9\""},
      {{"get", "1"}, 2, "get needs APP and the PATH of a file"},
      {{"get", "1", "."}, 2, "get needs --out FILE"},
      {{"tree", "1", "--group", ""}, 2, "--group needs an app group identifier"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto result = verb(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_EQ(result.err.rfind("tallow-host: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  EXPECT_EQ(readFile(tmp.path() + "/x"), "outside the sandbox");
  EXPECT_FALSE(fs::exists(tmp.path() + "/y"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/got"));
  EXPECT_FALSE(fs::exists(sandbox + "/Documents/huge.bin"));
  EXPECT_EQ(readFile(sandbox + "/Documents/file.txt"), "a file");
}

TEST_F(HostVerbsTest, WatchShowsChangesUntilInterruptedAndThenStopsTheWatching) {
  startHost();
  auto demo = startDemo("demo");
  ASSERT_TRUE(waitForConnectedApps(1)) << demo->errors();
  const std::string folder = tmp.path() + "/demo/Documents/watched";
  fs::create_directories(folder);
  const int before = watchCount(demo->pid());

  auto watch = follow({"watch", "1", "Documents/watched"});
  ASSERT_TRUE(waitForErrors(*watch, "watching \"Documents/watched\" in the app's sandbox of app 1", 10s))
      << watch->errors();
  // The app builds its watches just after it answers: write until a change is seen.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    writeFile(folder + "/new-" + std::to_string(i) + ".txt", "x");
    seen = watch->waitForOutput("add     Documents/watched/new-", 500ms);
  }
  ASSERT_TRUE(seen) << watch->output() << watch->errors();
  // A folder event reports one new entry: nudge until earlier files have had their turn.
  fs::create_directories(folder + "/folder");
  seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    seen = watch->waitForOutput("add     Documents/watched/folder/\n", 500ms);
    if (!seen) writeFile(folder + "/nudge-" + std::to_string(i) + ".txt", "x");
  }
  EXPECT_TRUE(seen) << watch->output();
  EXPECT_GT(watchCount(demo->pid()), before);

  EXPECT_EQ(watch->stop(SIGINT), 0) << watch->errors();
  // Stopping the command stopped the app's watching.
  testsupport::eventually([&] { return watchCount(demo->pid()) <= before; }, 5s);
  EXPECT_EQ(watchCount(demo->pid()), before);
}

TEST_F(HostVerbsTest, ConsoleShowsTheAppsOutputAsWrittenAndItsLogEntries) {
  startHost();
  auto app = startApp("tallow-consoleapp", {{"TALLOW_HOME", tmp.path() + "/consoleapp"}});
  ASSERT_TRUE(app->waitForOutput("ready", 10s)) << app->errors();
  ASSERT_TRUE(waitForConnectedApps(1)) << app->errors();
  auto descriptorsUnchanged = [&] {
    auto fds = verb({"call", "1", "qil.consoleapp", "fds", "--json"});
    EXPECT_EQ(fds.exitCode, 0) << fds.err;
    const QILJson body = QILJson::parse(fds.out, nullptr, false)["body"];
    return body["stdout"] == true && body["stderr"] == true;
  };
  ASSERT_TRUE(descriptorsUnchanged());

  auto console = follow({"console", "1"});
  ASSERT_TRUE(waitForErrors(*console, "showing the console of app 1", 10s)) << console->errors();
  EXPECT_FALSE(descriptorsUnchanged()) << "the capture did not start";

  // Text as written: no line end added, none taken away, standard error too.
  ASSERT_EQ(verb({"call", "1", "qil.consoleapp", "print", R"({"text": "first line\nno end yet"})"}).exitCode, 0);
  ASSERT_TRUE(console->waitForOutput("first line\nno end yet", 10s)) << console->output();
  ASSERT_EQ(verb({"call", "1", "qil.consoleapp", "print", R"({"fd": 2, "text": ", then \u00e9\t\u001b[1mbold\n"})"}).exitCode, 0);
  ASSERT_TRUE(console->waitForOutput("first line\nno end yet, then \xc3\xa9\t\x1b[1mbold\n", 10s)) << console->output();

  // Log entries, one line each; a file entry says where the host saved its bytes.
  ASSERT_EQ(verb({"call", "1", "qil.consoleapp", "log", R"({"kind": "color"})"}).exitCode, 0);
  ASSERT_TRUE(console->waitForOutput("[log #ff0000] red alert\n", 10s)) << console->output();
  ASSERT_EQ(verb({"call", "1", "qil.consoleapp", "log", R"({"kind": "file"})"}).exitCode, 0);
  const std::string marker = "[file] dump.bin (6 bytes, saved as ";
  ASSERT_TRUE(console->waitForOutput("): state after 7 steps\n", 10s)) << console->output();
  const std::string out = console->output();
  const auto at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string saved = out.substr(at + marker.size(), out.find("): state", at) - at - marker.size());
  EXPECT_EQ(saved.rfind(tmp.path() + "/data/", 0), 0u) << saved;
  EXPECT_NE(saved.find("/app-1/files/"), std::string::npos) << saved;
  EXPECT_EQ(saved.substr(saved.size() - 9), "-dump.bin") << saved;
  EXPECT_EQ(readFile(saved), std::string("\x00\x01\xfe" "bin", 6));

  EXPECT_EQ(console->stop(SIGINT), 0) << console->errors();
  EXPECT_TRUE(descriptorsUnchanged()) << "the capture was not stopped";

  // --no-start only follows: the capture stays off, before and after.
  auto watching = follow({"console", "1", "--no-start"});
  ASSERT_TRUE(waitForErrors(*watching, "showing the console of app 1", 10s)) << watching->errors();
  EXPECT_TRUE(descriptorsUnchanged());
  ASSERT_EQ(verb({"call", "1", "qil.consoleapp", "log", R"({"kind": "text"})"}).exitCode, 0);
  EXPECT_TRUE(watching->waitForOutput("[log] cart has 3 items\n", 10s)) << watching->output();
  EXPECT_EQ(watching->stop(SIGTERM), 0) << watching->errors();
  EXPECT_TRUE(descriptorsUnchanged());
}

TEST_F(HostVerbsTest, GroupOptionWorksInTheAppGroupsContainer) {
  constexpr const char* kGroup = "group.dev.tallowmere.verbs";
  writeFile(tmp.path() + "/bundle/Info.plist", std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.tallowmere.verbsapp</string>
<key>com.apple.security.application-groups</key><array><string>)") + kGroup + R"(</string></array>
</dict></plist>)");
  fs::create_directories(tmp.path() + "/home");
  startHost();
  auto app = startApp("tallow-testapp", {{"TALLOW_HOME", tmp.path() + "/home"},
                                         {"TALLOW_BUNDLE", tmp.path() + "/bundle"},
                                         {"TALLOW_GROUPS_ROOT", tmp.path() + "/groups"}});
  ASSERT_TRUE(waitForConnectedApps(1)) << app->errors();
  const std::string container = tmp.path() + "/groups/" + kGroup;

  writeFile(tmp.path() + "/shared.txt", "shared bytes");
  auto put = verb({"put", "1", tmp.path() + "/shared.txt", "inbox/", "--group", kGroup});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(readFile(container + "/inbox/shared.txt"), "shared bytes");
  EXPECT_FALSE(fs::exists(tmp.path() + "/home/inbox"));

  auto tree = verb({"tree", "1", "--group", kGroup});
  ASSERT_EQ(tree.exitCode, 0) << tree.err;
  EXPECT_EQ(tree.out.rfind(std::string(kGroup) + "/\n  inbox/\n    shared.txt  12  ", 0), 0u) << tree.out;
  auto get = verb({"get", "1", "inbox/shared.txt", "--group", kGroup, "--out", "-"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "shared bytes");
  ASSERT_EQ(verb({"mkdir", "1", "made", "--group", kGroup}).exitCode, 0);
  EXPECT_TRUE(fs::is_directory(container + "/made"));
  ASSERT_EQ(verb({"rm", "1", "inbox", "--recursive", "--group", kGroup}).exitCode, 0);
  EXPECT_FALSE(fs::exists(container + "/inbox"));

  // A group the app does not have is named as the cause.
  for (const auto& args : std::vector<std::vector<std::string>>{{"tree", "1", "--group", "group.other"},
                                                                 {"rm", "1", "made", "--group", "group.other"},
                                                                 {"put", "1", tmp.path() + "/shared.txt", "a.txt", "--group", "group.other"}}) {
    auto result = verb(args);
    EXPECT_EQ(result.exitCode, 1) << args[0];
    EXPECT_NE(result.err.find("(the app has no app group \"group.other\")"), std::string::npos) << result.err;
  }
  EXPECT_TRUE(fs::is_directory(container + "/made"));
}

}  // namespace
