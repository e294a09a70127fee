// A small app for the console end-to-end tests: it links the agent library like an app does
// and offers the host a service of its own, "qil.consoleapp", through which a test makes the
// app write to its standard output and standard error and call the logging functions.
// Prints "ready" once its service is registered; runs until SIGTERM/SIGINT.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "console/QILLogger.h"
#include "organizer/QILOrganizer.h"
#include "base/QILValueFilters.h"

namespace {

struct stat gStartOut {};
struct stat gStartErr {};

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

QILJson arg(const std::shared_ptr<QILRequest>& request, const char* key) {
  return request->body.is_object() ? request->body.value(key, QILJson()) : QILJson();
}

bool unchanged(int fd, const struct stat& before) {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == before.st_dev && now.st_ino == before.st_ino;
}

class QILConsoleAppService : public QILServiceBase<QILConsoleAppService> {
 public:
  static const QILServiceClass& clazz() {
    static const QILServiceClass& clazz = *new QILServiceClass(
        QILServiceClassBuilder<QILConsoleAppService>("qil.consoleapp")
            .action("print", "onRequestPrint:", &QILConsoleAppService::onRequestPrint)
            .action("lines", "onRequestLines:", &QILConsoleAppService::onRequestLines)
            .action("split", "onRequestSplit:", &QILConsoleAppService::onRequestSplit)
            .action("flood", "onRequestFlood:", &QILConsoleAppService::onRequestFlood)
            .action("fds", "onRequestDescriptors:", &QILConsoleAppService::onRequestDescriptors)
            .action("log", "onRequestLog:", &QILConsoleAppService::onRequestLog)
            .build());
    return clazz;
  }

  // {"fd": 1 or 2, "text"}: standard output through the C stream, standard error directly.
  void onRequestPrint(const std::shared_ptr<QILRequest>& request) {
    const std::string text = qilvf_safestringfy(arg(request, "text"));
    if (qilvf_integerValue(arg(request, "fd")) == 2) {
      writeAll(2, text);
    } else {
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
    }
    request->finish();
  }

  // {"prefix", "count"}: that many numbered lines on standard output, one write each.
  void onRequestLines(const std::shared_ptr<QILRequest>& request) {
    const std::string prefix = qilvf_safestringfy(arg(request, "prefix"));
    const auto count = qilvf_integerValue(arg(request, "count"));
    for (std::int64_t i = 0; i < count; ++i) {
      std::printf("%s%04lld\n", prefix.c_str(), static_cast<long long>(i));
      std::fflush(stdout);
    }
    request->finish();
  }

  // {"text", "at", "pauseMs"}: the text in two writes to standard output, cut at byte "at".
  void onRequestSplit(const std::shared_ptr<QILRequest>& request) {
    const std::string text = qilvf_safestringfy(arg(request, "text"));
    const auto at = static_cast<std::size_t>(qilvf_integerValue(arg(request, "at")));
    const auto pause = qilvf_integerValue(arg(request, "pauseMs"));
    writeAll(1, text.substr(0, at));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    writeAll(1, text.substr(std::min(at, text.size())));
    request->finish();
  }

  // {"bytes"}: about that many bytes of numbered lines on standard output, in 64 KiB writes.
  void onRequestFlood(const std::shared_ptr<QILRequest>& request) {
    const auto bytes = static_cast<std::size_t>(qilvf_integerValue(arg(request, "bytes")));
    std::string block;
    for (int i = 0; block.size() < 64 * 1024; ++i) block += "flood line " + std::to_string(i) + "\n";
    std::size_t written = 0;
    const auto started = std::chrono::steady_clock::now();
    while (written < bytes) {
      writeAll(1, block);
      written += block.size();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    request->finishWithBody({{"written", written}, {"ms", ms.count()}});
  }

  // Whether descriptors 1 and 2 refer to what they referred to when the app started.
  void onRequestDescriptors(const std::shared_ptr<QILRequest>& request) {
    request->finishWithBody({{"stdout", unchanged(1, gStartOut)}, {"stderr", unchanged(2, gStartErr)}});
  }

  // {"kind"}: one call of a logging function with fixed arguments.
  void onRequestLog(const std::shared_ptr<QILRequest>& request) {
    const std::string kind = qilvf_safestringfy(arg(request, "kind"));
    const QILBytes bytes = {0x00, 0x01, 0xFE, 'b', 'i', 'n'};
    if (kind == "text") {
      qilLog("%s has %d items", "cart", 3);
    } else if (kind == "color") {
      qilColorLog(QILColor{1, 0, 0, 1}, "red %s", "alert");
    } else if (kind == "colorNone") {
      qilColorLog(std::nullopt, "plain %d", 1);
    } else if (kind == "file") {
      qilFileLog(QILByteView(bytes), "dump.bin", "state after %d steps", 7);
    } else if (kind == "fileNoBytes") {
      qilFileLog(std::nullopt, "empty.txt", "no bytes");
    } else if (kind == "fileNoName") {
      qilFileLog(QILByteView(bytes), nullptr, "anonymous");
    } else if (kind == "fileLarge") {
      QILBytes large(100000);
      for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
      qilFileLog(QILByteView(large), "large.bin", "%zu bytes", large.size());
    } else if (kind == "stream") {
      qilLog() << "stream " << 42 << ' ' << 2.5;
    } else if (kind == "streamColor") {
      qilColorLog(QILColor{0, 0.5, 1, 0.25}) << "tinted";
    }
    request->finish();
  }
};

}  // namespace

int main() {
  ::fstat(1, &gStartOut);
  ::fstat(2, &gStartErr);
  QILOrganizer::sharedOrganizer().registerService(QILConsoleAppService::clazz());
  std::printf("ready\n");
  std::fflush(stdout);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
