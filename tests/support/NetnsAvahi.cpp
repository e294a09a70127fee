/*
 * Builds a private network of namespaces joined by a veth pair, each with its own D-Bus bus and
 * Avahi daemon, and runs programs or functions inside them. setUp() works through programs,
 * namespaces, link, temporary directory and daemons in that order and stops at the first failure,
 * leaving the reason in failure_; ok_ turns true only after the last stage. Processes are started
 * through inside(), which wraps the command for `ip netns exec` and points it at the private bus.
 * tearDown() works from spaces_ and created_, so it also copes with a set-up that stopped halfway.
 */
#include "support/NetnsAvahi.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/Eventually.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Namespace names start with this and go on with the pid of the test process, which
// removeStaleNamespaces() reads back; the two have to change together.
constexpr const char* kPrefix = "tallow-";

// PATH is searched first, then the system directories, since daemons often live in an sbin
// directory that PATH lacks. Empty PATH entries are skipped, and an empty result means not found.
std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string describe(const ProcessResult& result) {
  return "exit " + std::to_string(result.exitCode) + ": " + result.err + result.out;
}

// A successful connect proves that the daemon is listening, which the mere existence of the socket
// file would not.
bool canConnect(const std::string& socketPath) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::string busConfig(const std::string& socketPath) {
  // A private bus for one test: anyone in it may own names and call anything.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + socketPath + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)";
}

// Limiting Avahi to the one veth interface and turning off wide-area lookups and the reflector
// keeps its traffic on the test link.
std::string avahiConfig(const std::string& hostName, const std::string& interface, bool ipv6) {
  return "[server]\nhost-name=" + hostName + "\nuse-ipv4=yes\nuse-ipv6=" + (ipv6 ? "yes" : "no") +
         "\nallow-interfaces=" + interface +
         "\nenable-dbus=yes\n\n[wide-area]\nenable-wide-area=no\n\n[publish]\npublish-hinfo=no\n"
         "publish-workstation=no\n\n[reflector]\nenable-reflector=no\n";
}

// Namespaces of ours whose test process is gone (killed before it could clean up).
void removeStaleNamespaces(const std::string& ip) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    // atol stops at the dash after the pid: "tallow-4321-1-a" gives 4321. A name without a number
    // gives 0.
    const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + std::strlen(kPrefix)));
    // Signal 0 only asks whether the process exists. ESRCH alone means it is gone; any other
    // error, such as EPERM, leaves the namespace in place. Values of 0 or less are skipped first
    // because kill() would take them for process groups.
    if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
    runProcess(ip, {{"netns", "del", name}, {}, 10s});
  }
}

}  // namespace

// A failed set-up is undone at once, but failure_ and unsupported_ stay for the caller to read.
// The destructor then calls tearDown() again, which finds created_ empty.
NetnsAvahi::NetnsAvahi(Options options) : options_(options) {
  setUp();
  if (!ok_) tearDown();
}

NetnsAvahi::~NetnsAvahi() { tearDown(); }

// unsupported_ is set where the machine lacks something: root, a program or the ability to make
// namespaces. Later failures set only failure_, so they can be told apart from a reason to skip.
void NetnsAvahi::setUp() {
  if (geteuid() != 0) {
    unsupported_ = true;
    failure_ = "network namespaces need root; skipped";
    return;
  }
  ip_ = findProgram("ip");
  dbusDaemon_ = findProgram("dbus-daemon");
  avahiDaemon_ = findProgram("avahi-daemon");
  setpriv_ = findProgram("setpriv");
  for (const auto& [program, path] : {std::pair<const char*, const std::string&>{"ip", ip_},
                                      {"dbus-daemon", dbusDaemon_},
                                      {"avahi-daemon", avahiDaemon_},
                                      {"setpriv", setpriv_}}) {
    if (path.empty()) {
      unsupported_ = true;
      failure_ = std::string(program) + " is not installed; skipped";
      return;
    }
  }
  removeStaleNamespaces(ip_);

  // The serial keeps several objects in one process apart, as the pid is the same for them.
  static std::atomic<int> counter{0};
  const std::string pid = std::to_string(getpid()), serial = std::to_string(++counter);
  spaces_.resize(kNamespaces);
  for (std::size_t i = 0; i < kNamespaces; ++i) {
    const char letter = static_cast<char>('a' + i);
    spaces_[i].name = kPrefix + pid + "-" + serial + "-" + letter;
    // Linux allows 15 characters in an interface name. With a pid of seven digits, 2 + 7 + 1 = 10
    // are taken and five remain for the serial. Pid 4321 with serial 1 gives "tv4321a1".
    spaces_[i].interface = "tv" + pid + letter + serial;  // at most 15 characters
    spaces_[i].address = "10.77.0." + std::to_string(i + 1);
    if (options_.dualStack) spaces_[i].address6 = "fd77::" + std::to_string(i + 1);
    const ProcessResult added = runProcess(ip_, {{"netns", "add", spaces_[i].name}, {}, 10s});
    if (added.exitCode != 0) {
      unsupported_ = true;
      failure_ = "cannot make a network namespace (ip netns add: " + describe(added) + "); skipped";
      return;
    }
    // Noted only after a successful add, so tearDown() deletes the first namespace even if making
    // the second fails.
    created_.push_back(spaces_[i].name);
  }
  if (!setUpLink()) return;

  try {
    dir_ = std::make_unique<TempDir>();
  } catch (const std::exception& e) {
    failure_ = e.what();
    return;
  }
  for (std::size_t i = 0; i < kNamespaces; ++i) {
    if (!startDaemons(spaces_[i], i)) return;
  }
  ok_ = true;
}

bool NetnsAvahi::setUpLink() {
  const Space& a = spaces_[0];
  const Space& b = spaces_[1];
  // The pair is made inside the first namespace with its peer put straight into the second:
  // neither end ever appears among the machine's own interfaces.
  std::vector<std::vector<std::string>> steps = {
      {"-n", a.name, "link", "add", a.interface, "type", "veth", "peer", "name", b.interface, "netns", b.name},
      {"-n", a.name, "address", "add", a.address + "/24", "dev", a.interface},
      {"-n", b.name, "address", "add", b.address + "/24", "dev", b.interface},
      {"-n", a.name, "link", "set", "lo", "up"},
      {"-n", b.name, "link", "set", "lo", "up"},
      {"-n", a.name, "link", "set", a.interface, "up"},
      {"-n", b.name, "link", "set", b.interface, "up"},
  };
  if (options_.dualStack) {
    // Without duplicate address detection an address is usable at once.
    for (const Space* space : {&a, &b}) {
      steps.push_back({"-n", space->name, "address", "add", space->address6 + "/64", "dev", space->interface, "nodad"});
    }
    // These routes come after the links are up, because the kernel accepts a gateway only once it
    // can be reached through a connected network.
    steps.push_back({"-n", a.name, "route", "add", "default", "via", b.address});
    steps.push_back({"-n", b.name, "route", "add", "default", "via", a.address});
  }
  for (const auto& step : steps) {
    const ProcessResult result = runProcess(ip_, {step, {}, 10s});
    if (result.exitCode != 0) {
      std::string command = "ip";
      for (const auto& arg : step) command += " " + arg;
      failure_ = command + " failed (" + describe(result) + ")";
      return false;
    }
  }
  return true;
}

// The bus has to answer before Avahi starts, since Avahi connects to it while starting up.
bool NetnsAvahi::startDaemons(Space& space, std::size_t index) {
  const std::string base = dir_->path() + "/" + std::to_string(index);
  // Set before start() is called, because environment() builds the bus address from it.
  space.busSocket = base + "-bus";
  writeFile(base + "-bus.conf", busConfig(space.busSocket));
  writeFile(base + "-avahi.conf", avahiConfig("tallow-ns" + std::to_string(index), space.interface, options_.dualStack));

  try {
    space.bus = start(index, dbusDaemon_, {{"--config-file=" + base + "-bus.conf", "--nofork", "--nopidfile"}, {}, 0ms});
    // The wait also ends when the bus process exits, so the connection is tried once more to tell
    // success from an early death.
    if (!eventually([&] { return canConnect(space.busSocket) || !space.bus->running(); }, 10s, 20ms) ||
        !canConnect(space.busSocket)) {
      failure_ = "the bus of " + space.name + " did not start: " + space.bus->errors();
      return false;
    }
    // Avahi keeps its pid file and socket under /run/avahi-daemon: each daemon gets a /run of
    // its own (a private mount that `ip netns exec` gives the process), so that two daemons
    // never meet there and the machine's /run is left alone.
    space.avahi = start(index, "/bin/sh",
                        {{"-c",
                          "mount -t tmpfs -o size=1m tallow-run /run && mkdir -p /run/avahi-daemon && "
                          "exec \"$0\" -f \"$1\" --no-drop-root --no-chroot --no-rlimits",
                          avahiDaemon_, base + "-avahi.conf"},
                         {},
                         0ms});
  } catch (const std::exception& e) {
    // In the shell command above, the first argument after the script becomes $0 (the daemon) and
    // the second $1 (its configuration). exec lets the daemon replace the shell and keep its pid,
    // so stop() signals the daemon itself.
    failure_ = e.what();
    return false;
  }
  const bool running = eventually(
      [&] {
        return space.avahi->errors().find("Server startup complete") != std::string::npos || !space.avahi->running();
      },
      20s, 20ms);
  // The wait ends on an exit as well as on the message, so the log is searched again before the
  // daemon counts as started.
  if (!running || space.avahi->errors().find("Server startup complete") == std::string::npos) {
    failure_ = "the Avahi daemon of " + space.name + " did not start:\n" + daemonLogs();
    return false;
  }
  return true;
}

// Avahi stops before the bus it uses, and both stop before their namespace is deleted. The
// directory goes last because it holds the sockets and configuration files. spaces_ is kept, so
// daemonLogs() still finds the process objects.
void NetnsAvahi::tearDown() {
  for (auto& space : spaces_) {
    if (space.avahi) space.avahi->stop(SIGTERM, 5s);
    if (space.bus) space.bus->stop(SIGTERM, 5s);
  }
  for (const auto& name : created_) runProcess(ip_, {{"netns", "del", name}, {}, 10s});
  created_.clear();
  dir_.reset();
}

std::map<std::string, std::string> NetnsAvahi::environment(std::size_t i) const {
  return {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + spaces_.at(i).busSocket}};
}

// Turns a program and its arguments into arguments for ip: /bin/true in the first namespace
// becomes `netns exec tallow-4321-1-a setpriv --pdeathsig TERM -- /bin/true`.
ProcessOptions NetnsAvahi::inside(std::size_t i, const std::string& program, ProcessOptions options) const {
  // ip execs the command in place, so the pid is the program's own; setpriv makes it receive
  // SIGTERM should the test process die without cleaning up.
  std::vector<std::string> args = {"netns", "exec", spaces_.at(i).name, setpriv_, "--pdeathsig", "TERM", "--", program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.args = std::move(args);
  // emplace leaves an existing key alone, so a bus address given by the caller wins over the
  // private one.
  for (const auto& [key, value] : environment(i)) options.env.emplace(key, value);
  return options;
}

ProcessResult NetnsAvahi::run(std::size_t i, const std::string& program, ProcessOptions options) const {
  return runProcess(ip_, inside(i, program, std::move(options)));
}

std::unique_ptr<BackgroundProcess> NetnsAvahi::start(std::size_t i, const std::string& program,
                                                     ProcessOptions options) const {
  return std::make_unique<BackgroundProcess>(ip_, inside(i, program, std::move(options)));
}

// Blocks until fn has returned; false means that the namespace could not be entered and fn did not
// run. fn must not throw, as an exception leaving the thread ends the process. Only the network
// changes: the mounts, and so the /run seen here, remain those of the test process.
bool NetnsAvahi::runInNamespace(std::size_t i, const std::function<void()>& fn) const {
  const std::string path = "/run/netns/" + spaces_.at(i).name;
  bool entered = false;
  // A thread of its own: entering a network namespace changes only the calling thread.
  std::thread([&] {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    // The thread stays in the namespace without the descriptor, so it can be closed before fn
    // runs.
    close(fd);
    if (entered) fn();
  }).join();
  return entered;
}

// Processes not started yet are passed over, since startDaemons() asks for the logs while later
// namespaces may still have none.
std::string NetnsAvahi::daemonLogs() const {
  std::string logs;
  for (const auto& space : spaces_) {
    if (space.bus) logs += "--- bus of " + space.name + ":\n" + space.bus->errors();
    if (space.avahi) logs += "--- avahi of " + space.name + ":\n" + space.avahi->errors();
  }
  return logs;
}

}  // namespace testsupport
