// tallow-host run: runs a program that was not built with the agent, with the agent preloaded
// and pointed at the running host. The program keeps its standard input, output and error, and
// its exit status is run's; the agent learns what it needs through the environment, since the
// program's arguments are its own.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/cli/ClientSupport.h"
#include "host/cli/RunSupport.h"
#include "host/common/ApiToken.h"
#include "host/common/Commands.h"

extern char** environ;

namespace host {

namespace {

namespace fs = std::filesystem;

// Where the agent library is: TALLOW_AGENT_LIBRARY, else beside this program (a build tree's
// bin/ and lib/, or an installed prefix).
std::optional<std::string> agentLibrary() {
  if (const char* configured = std::getenv("TALLOW_AGENT_LIBRARY"); configured != nullptr && *configured != '\0') {
    return std::string(configured);
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  const fs::path bin = self.parent_path();
  for (const fs::path& candidate : {bin / "../lib/libtallowmere.so", bin / "../lib/x86_64-linux-gnu/libtallowmere.so",
                                    bin / "../lib64/libtallowmere.so"}) {
    if (fs::exists(candidate, error)) return fs::weakly_canonical(candidate, error).string();
  }
  return std::nullopt;
}

std::string dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr && *home != '\0' ? home : "/tmp") + "/.local/share";
}

bool writeIfChanged(const fs::path& path, const std::string& contents) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream existing;
  existing << in.rdbuf();
  if (in && existing.str() == contents) return true;
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) return false;
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  return !error;
}

// The status of run: the program's, a signal passed on as the same signal.
[[noreturn]] void endAs(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
  }
  std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure);
}

pid_t child = 0;
void passOn(int signal) {
  if (child > 0) ::kill(child, signal);
}

}  // namespace

int runRun(const Invocation& invocation) {
  if (invocation.arguments.empty()) {
    return usage("run needs a program: tallow-host run [--name ID] [--capture network,console] -- PROGRAM ARGS...");
  }
  const std::string& program = invocation.arguments.front();
  const std::string name = invocation.value("name").value_or(defaultRunName(program));
  if (!isValidRunName(name)) {
    return usage("--name must be letters, digits, \".\", \"-\" or \"_\", not starting with \".\": \"" + name + "\"");
  }
  const std::optional<RunCapture> capture = parseRunCapture(invocation.value("capture").value_or(""));
  if (!capture) return usage("--capture takes a comma-separated list of network and console");

  int status = kExitOk;
  const std::optional<Endpoint> endpoint = endpointOf(invocation, status);
  if (!endpoint) return status;
  const std::optional<QILJson> hostInfo = getJson(*endpoint, "/api/v1/host");
  if (!hostInfo) return kExitFailure;
  const std::string agentAddress = agentAddressOf(text(*hostInfo, "agentAddress"));
  const std::string agentPort = text(*hostInfo, "agentPort");
  if (agentPort.empty() || agentPort == "0") return fail("the host at " + endpoint->describe() + " accepts no agents");

  const std::optional<std::string> library = agentLibrary();
  if (!library) return fail("no agent library beside tallow-host; set TALLOW_AGENT_LIBRARY to libtallowmere.so");

  // The same folders every run of the name: the bundle keeps the app's identity (and so its
  // number on the host and its history); the sandbox starts empty unless --keep-home.
  const fs::path folder = fs::path(dataHome()) / "tallowmere" / "run" / name;
  const fs::path home = folder / "home";
  const fs::path bundle = folder / "bundle";
  std::error_code error;
  if (!invocation.flag("keep-home")) fs::remove_all(home, error);
  fs::create_directories(home, error);
  fs::create_directories(bundle, error);
  if (error) return fail("cannot make " + folder.string() + ": " + error.message());
  if (!writeIfChanged(bundle / "Info.plist", runInfoPlist(name, fs::path(program).filename().string()))) {
    return fail("cannot write " + (bundle / "Info.plist").string());
  }

  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals != nullptr) variables[std::string(*entry, static_cast<std::size_t>(equals - *entry))] = equals + 1;
  }
  const std::string preload = variables.count("LD_PRELOAD") ? variables["LD_PRELOAD"] : "";
  variables["LD_PRELOAD"] = *library + (preload.empty() ? "" : ":" + preload);
  variables["TALLOW_HOME"] = home.string();
  variables["TALLOW_BUNDLE"] = bundle.string();
  variables["TALLOW_HOST_ADDRESS"] = agentAddress + ":" + agentPort;
  // A host that speaks TLS leaves its key's fingerprint beside its key: the agent then keeps to
  // that host alone.
  {
    std::ifstream keyFile(fs::path(invocation.value("data-dir").value_or(defaultDataDirectory())) / "host-key.fingerprint");
    std::string fingerprint;
    if (keyFile && std::getline(keyFile, fingerprint) && !fingerprint.empty()) {
      variables["TALLOW_HOST_KEY"] = fingerprint;
    } else {
      variables.erase("TALLOW_HOST_KEY");
    }
  }
  variables["TALLOW_CAPTURE"] = capture->text();
  if (invocation.flag("children")) {
    variables["TALLOW_CHILDREN"] = "1";
  } else {
    variables.erase("TALLOW_CHILDREN");
  }
  // The agent's notices stay out of the program's output.
  if (!variables.count("TALLOW_NOTICES")) variables["TALLOW_NOTICES"] = (folder / "agent.log").string();
  std::vector<std::string> environment;
  for (const auto& [key, value] : variables) environment.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = invocation.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // As a shell does for a program in the foreground: the terminal's Ctrl-C and Ctrl-\ reach
  // the program itself, which decides; a SIGTERM or SIGHUP sent to run is passed on to it.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGQUIT, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int spawned = ::posix_spawnp(&child, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    fail("cannot run " + program + ": " + std::strerror(spawned));
    return spawned == ENOENT ? 127 : 126;
  }
  std::signal(SIGTERM, passOn);
  std::signal(SIGHUP, passOn);
  int childStatus = 0;
  while (::waitpid(child, &childStatus, 0) < 0) {
    if (errno != EINTR) return fail(std::string("waiting for the program: ") + std::strerror(errno));
  }
  endAs(childStatus);
}

}  // namespace host
