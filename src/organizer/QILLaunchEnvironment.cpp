#include "organizer/QILLaunchEnvironment.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/QILValueFilters.h"
#include "connection/QILAppConnector.h"
#include "console/QILConsoleActionService.h"
#include "console/QILConsoleObserver.h"
#include "network/QILCurlHook.h"
#include "network/QILNetworkActionService.h"
#include "network/QILNetworkObserver.h"
#include "organizer/QILOrganizer.h"
#include "platform/dispatch/Queue.h"
#include "platform/objc/ImportTable.h"
#include "platform/foundation/UserDefaults.h"
#include "runtime/QILConsole.h"
#include "runtime/QILDispatcher.h"
#include "runtime/QILExitFlush.h"
#include "runtime/QILWorkStatus.h"

namespace {

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string fileName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file of the object that holds the agent: the shared library when it was preloaded, the
// program when the agent is linked into it.
std::string agentObjectPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&qilPreloadWithout), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

void keepOutOfChildren() {
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || *preload == '\0') return;
  const std::string own = agentObjectPath();
  if (own.empty()) return;
  const std::string kept = qilPreloadWithout(preload, own);
  if (kept == preload) return;
  // Start-up runs before the program's code and its threads: nothing reads the environment now.
  if (kept.empty()) {
    ::unsetenv("LD_PRELOAD");
  } else {
    ::setenv("LD_PRELOAD", kept.c_str(), 1);
  }
}

// ---- exit delivery -------------------------------------------------------------------------------

std::atomic<std::int64_t> exitBoundMs{1000};
std::atomic<bool> delivered{false};
pid_t agentPid = 0;  // set before any handler is installed
// The signal handler asks the delivery thread through one pipe and waits on the other.
int askPipe[2] = {-1, -1};
int donePipe[2] = {-1, -1};

bool hostAddressGiven() {
  return QILLaunchOptions::fromUserDefaults(platform::UserDefaults::standardUserDefaults()).isHostAddressValid();
}

void deliverOnce() {
  // A child made by fork (without exec) has the agent's memory but none of its threads.
  if (::getpid() != agentPid || exitBoundMs.load() == 0 || delivered.exchange(true)) return;
  qilDeliverAtExit(std::chrono::milliseconds(exitBoundMs.load()));
}

void deliverAtExit() {
  if (::getpid() != agentPid) return;
  // What the program printed and its stdio still holds would reach the descriptors only after
  // the handlers of exit: it goes now, while the console capture still reads them.
  std::fflush(nullptr);
  deliverOnce();
}

// A program that ends with _exit (shells do, once they have written their own buffers) skips
// the handlers of exit: its calls of _exit and _Exit come here first. The process then ends as
// _exit ends it (exit_group), without calling back into a possibly patched entry.
[[noreturn]] void hookExit(int status) {
  deliverOnce();
  for (;;) ::syscall(SYS_exit_group, status);
}

void hookExitCalls() {
  static platform::ImportTable& table = *new platform::ImportTable;
  const std::uintptr_t own = platform::ImportTable::objectBaseOf(reinterpret_cast<const void*>(&hookExit));
  const std::uintptr_t program = platform::ImportTable::mainProgramBase();
  table.patch({{"_exit", reinterpret_cast<void*>(&hookExit)}, {"_Exit", reinterpret_cast<void*>(&hookExit)}},
              [&](std::uintptr_t base, std::string_view name) {
                // The agent's own library, and the C library's calls among its own functions.
                if (base == own && own != program) return false;
                return name.find("/libc.so") == std::string_view::npos && name.find("/ld-linux") == std::string_view::npos;
              });
}

constexpr int kCaughtSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void onEndingSignal(int signal) {
  const int saved = errno;
  if (::getpid() == agentPid && askPipe[1] >= 0) {
    const char byte = 1;
    if (::write(askPipe[1], &byte, 1) == 1) {
      pollfd done{donePipe[0], POLLIN, 0};
      // The delivery thread has its own bound; this one only keeps a stuck delivery from
      // holding the process.
      ::poll(&done, 1, static_cast<int>(exitBoundMs.load()) + 250);
    }
  }
  errno = saved;
  // The handler was reset on entry (SA_RESETHAND): once it returns, the raised signal ends the
  // process with its default action, as it would have without the agent.
  ::raise(signal);
}

void installExitDelivery(std::chrono::milliseconds bound) {
  exitBoundMs.store(bound.count());
  agentPid = ::getpid();
  std::atexit(deliverAtExit);
  hookExitCalls();
  if (::pipe2(askPipe, O_CLOEXEC) != 0 || ::pipe2(donePipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    char byte = 0;
    while (::read(askPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    deliverOnce();
    const char done = 1;
    [[maybe_unused]] const ssize_t written = ::write(donePipe[1], &done, 1);
  }).detach();
  for (int signal : kCaughtSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    // A signal the program's launcher ignored, or one the program already handles, stays so.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = onEndingSignal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(signal, &handler, nullptr);
  }
}

}  // namespace

QILLaunchEnvironment QILLaunchEnvironment::read(const std::function<std::optional<std::string>(const char*)>& lookup) {
  QILLaunchEnvironment environment;
  if (std::optional<std::string> capture = lookup("TALLOW_CAPTURE")) {
    std::size_t start = 0;
    while (start <= capture->size()) {
      const std::size_t comma = std::min(capture->find(',', start), capture->size());
      const std::string word = lowered(trimmed(capture->substr(start, comma - start)));
      if (word == "network") environment.captureNetwork = true;
      if (word == "console") environment.captureConsole = true;
      start = comma + 1;
    }
  }
  if (std::optional<std::string> bound = lookup("TALLOW_EXIT_FLUSH_MS")) {
    const std::string text = trimmed(*bound);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      const std::int64_t ms = text.size() > 6 ? kMaxExitFlushBound.count() : std::stoll(text);
      environment.exitFlushBound = std::chrono::milliseconds(std::min<std::int64_t>(ms, kMaxExitFlushBound.count()));
    }
  }
  if (std::optional<std::string> children = lookup("TALLOW_CHILDREN")) environment.children = trimmed(*children) == "1";
  if (std::optional<std::string> notices = lookup("TALLOW_NOTICES")) {
    environment.noticeFile = lowered(trimmed(*notices)) == "off" ? std::string() : *notices;
  }
  return environment;
}

QILLaunchEnvironment QILLaunchEnvironment::fromProcess() {
  return read([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::string qilPreloadWithout(const std::string& preload, const std::string& libraryPath) {
  const std::string own = fileName(libraryPath);
  std::string kept;
  std::size_t start = 0;
  while (start < preload.size()) {
    std::size_t end = preload.find_first_of(": ", start);
    if (end == std::string::npos) end = preload.size();
    const std::string entry = preload.substr(start, end - start);
    if (!entry.empty() && entry != libraryPath && fileName(entry) != own) kept += (kept.empty() ? "" : ":") + entry;
    start = end + 1;
  }
  return kept;
}

void qilApplyLaunchEnvironment(const QILLaunchEnvironment& environment) {
  if (environment.noticeFile) qilSetConsoleLogFile(environment.noticeFile->c_str());
  if (!environment.children) keepOutOfChildren();
}

void qilStartLaunchMonitors(const QILLaunchEnvironment& environment) {
  QILDispatcher& dispatcher = QILDispatcher::sharedDispatcher();
  if (environment.captureNetwork) {
    // The service's start-up empties the body cache: it is made now, not at the host's first call.
    dispatcher.sharedServiceWithClazz(QILNetworkActionService::clazz());
    QILCurlHook::install();
    QILNetworkObserver::sharedObserver().start();
  }
  if (environment.captureConsole) {
    dispatcher.sharedServiceWithClazz(QILConsoleActionService::clazz());
    QILConsoleObserver::sharedObserver().start();
  }
  installExitDelivery(environment.exitFlushBound);
}

QILExitDeliveryReport qilDeliverAtExit(std::chrono::milliseconds bound) {
  QILOrganizer& organizer = QILOrganizer::sharedOrganizer();
  QILExitDeliveryReport report;
  if (!organizer.isSetUp()) return report;
  // A program that ends before the first automatic attempt was due makes it now, when it was
  // given a host address: what it recorded is worth the connection.
  const bool expectHost = bound.count() > 0 && hostAddressGiven();
  if (expectHost) {
    platform::Queue::main().async([&organizer] {
      if (!organizer.autoConnectTried()) organizer.tryAutoConnect();
    });
  }
  auto connecting = [&organizer, expectHost] {
    if (!expectHost) return false;
    bool result = false;
    platform::Queue::main().sync([&] {
      result = !organizer.autoConnectTried() || (organizer.connector() && organizer.connector()->isConnecting());
    });
    return result;
  };
  const QILExitFlush::Outcome outcome =
      QILExitFlush::deliver(bound, [] { return QILWorkStatus::isWorking(); }, connecting);
  report.delivered = outcome.delivered;
  report.waited = outcome.waited;
  report.left = outcome.left;
  return report;
}
