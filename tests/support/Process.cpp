/*
 * Runs child programs for tests with stdin from /dev/null and with stdout and stderr each sent to
 * a temporary file, so a chatty child cannot block on a full pipe. One spawn helper builds the
 * argument and environment arrays, and one polling wait reaps the child; both the blocking and the
 * background forms use them. A background process caches its exit code once reaped, because its
 * pid must not be waited on or signalled after that. Output is read back from the files, so it can
 * be inspected while the child still runs.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/Eventually.h"

extern char** environ;

namespace testsupport {
namespace {

// Merges through a map, so an entry in extra replaces the inherited one instead of appearing
// twice. Splitting at the first '=' keeps later ones in the value: "A=b=c" becomes A with "b=c".
// Inherited entries without '=' are dropped.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

// Throws when the child cannot be started. The program must be a path, as posix_spawn does not
// search PATH.
pid_t spawn(const std::string& program, const ProcessOptions& options, const std::string& outPath,
            const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers refer into argStore, so it must be complete before they are taken and must
  // outlive the spawn call. The same holds for envStore below.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = buildEnv(options.env);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

// The pid separates concurrent test processes and the counter separates calls within one, so no
// two running tests share a capture file.
std::string tempPath(const char* tag) {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("tallow-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" + tag))
      .string();
}

// Waits for the child up to the deadline; returns true when it exited and fills the code.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int& exitCode) {
  const auto reaped = [&] {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (r < 0) {
      // waitpid fails when there is no such child left to reap. That counts as an end with an
      // unknown code, so callers stop waiting.
      exitCode = -1;
      return true;
    }
    return false;
  };
  return eventually(reaped, deadline - std::chrono::steady_clock::now());
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string binDir() {
#ifdef TALLOW_BIN_DIR
  return TALLOW_BIN_DIR;
#else
  return "build/bin";
#endif
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
  const std::string outPath = tempPath("out"), errPath = tempPath("err");
  ProcessResult result;
  pid_t pid = spawn(program, options, outPath, errPath);
  if (!waitUntil(pid, std::chrono::steady_clock::now() + options.timeout, result.exitCode)) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends and leaves no zombie. The files are
    // read only after it.
    waitpid(pid, nullptr, 0);
    result.exitCode = -1;
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const ProcessOptions& options)
    : outPath_(tempPath("bg-out")), errPath_(tempPath("bg-err")) {
  pid_ = spawn(program, options, outPath_, errPath_);
}

BackgroundProcess::~BackgroundProcess() {
  stop(SIGTERM, std::chrono::milliseconds(3000));
  // The error_code overloads keep a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(outPath_, ec);
  std::filesystem::remove(errPath_, ec);
}

bool BackgroundProcess::running() {
  if (exited_) return false;
  int code = 0;
  // A deadline of now makes this a single look rather than a wait. If the child has ended, this
  // look also reaps it, so the code must be kept for stop().
  if (waitUntil(pid_, std::chrono::steady_clock::now(), code)) {
    exited_ = true;
    exitCode_ = code;
  }
  return !exited_;
}

int BackgroundProcess::stop(int signal, std::chrono::milliseconds grace) {
  // After reaping, the system may give the pid to another process, so no signal may be sent.
  if (exited_) return exitCode_;
  kill(pid_, signal);
  int code = -1;
  if (!waitUntil(pid_, std::chrono::steady_clock::now() + grace, code)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    code = -1;
  }
  exited_ = true;
  exitCode_ = code;
  return code;
}

std::string BackgroundProcess::output() const { return readFile(outPath_); }
std::string BackgroundProcess::errors() const { return readFile(errPath_); }

bool BackgroundProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return eventually([&] { return output().find(text) != std::string::npos; }, timeout, std::chrono::milliseconds(10));
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "tallow-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ then holds the real name.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
