// The screen verbs of tallow-host: screenshot (the app's screen as a PNG file), tap (the control
// under a point fires as if touched), ui (the app's view controllers as a tree) and device (the
// facts about the device, the process and the app). Each is a call or two of the app's device
// and controller-hierarchy services through the serve process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <variant>

#include "host/cli/ClientSupport.h"
#include "host/cli/ScreenFormat.h"
#include "host/common/ClientFormat.h"
#include "host/common/Commands.h"

namespace host {
namespace {

// An app without a service answers its calls as an echo of what was sent: the messages of what
// is missing from an answer say so.
constexpr const char* kDevice = "qil.device";

// The device facts the app lists, or the exit status (already reported).
std::variant<QILJson, int> deviceFacts(const Endpoint& endpoint, const std::string& app) {
  auto outcome = callService(endpoint, app, kDevice, "info");
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  const QILJson& body = std::get<CallOutcome>(outcome).body;
  auto list = body.is_object() ? body.find("list") : body.end();
  if (!body.is_object() || list == body.end() || !list->is_array()) {
    return fail("the app sent no list of device facts (an app without the service answers so)");
  }
  return *list;
}

// A file name part from the app's selector: letters, digits, ".", "-" and "_" kept, the rest "_".
std::string fileNamePart(const std::string& text) {
  std::string out;
  for (const char c : text.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    out += plain ? c : '_';
  }
  return out.empty() || out[0] == '.' ? "app" + out : out;
}

std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool writeAll(int fd, const QILBytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a new file, never touching one that is there; "" or why it failed, naming the file
// `shownAs` (EEXIST in `exists`).
std::string writeNew(const std::string& path, const QILBytes& bytes, bool& exists, const std::string& shownAs) {
  exists = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    exists = errno == EEXIST;
    return "cannot write " + shownAs + ": " + std::strerror(errno);
  }
  const bool written = writeAll(fd, bytes);
  const int writeErrno = errno;
  if (::close(fd) != 0 || !written) {
    const int error = written ? errno : writeErrno;
    ::unlink(path.c_str());
    return "cannot write " + shownAs + ": " + std::strerror(error);
  }
  return "";
}

// Replaces a file once the new one is whole.
std::string replaceFile(const std::string& path, const QILBytes& bytes) {
  const std::string part = path + ".tallow-part-" + std::to_string(::getpid());
  bool exists = false;
  if (std::string error = writeNew(part, bytes, exists, path); !error.empty()) return error;
  if (::rename(part.c_str(), path.c_str()) != 0) {
    const std::string error = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(part.c_str());
    return error;
  }
  return "";
}

}  // namespace

int runScreenshot(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("screenshot needs APP");
  const std::string& app = inv.arguments[0];
  const std::optional<std::string> out = inv.value("out");
  if (out && out->empty()) return usage("--out needs a file name (\"-\": standard output)");
  const bool toStdout = out && *out == "-";
  if (toStdout && ::isatty(STDOUT_FILENO)) {
    return usage("standard output is a terminal: give --out FILE, or send it to a file or a program");
  }
  const bool force = inv.flag("force");
  // The name chosen here is never one that is there; a name given is replaced only with --force.
  const bool chosen = !out || isDirectory(*out);
  std::string path;
  if (chosen) {
    const std::string folder = out ? *out + (out->back() == '/' ? "" : "/") : "";
    path = folder + "screenshot-" + fileNamePart(app) + "-" + timeStamp() + ".png";
  } else if (!toStdout) {
    path = *out;
    struct stat existing {};
    if (!force && ::lstat(path.c_str(), &existing) == 0) return fail(path + " exists; use --force to replace it");
  }

  auto outcome = callService(*endpoint, app, kDevice, "screenshort");
  if (auto* s = std::get_if<int>(&outcome)) return *s;
  const CallOutcome& shot = std::get<CallOutcome>(outcome);
  if (!shot.payload || shot.payload->empty()) {
    return fail("the app sent no screenshot (an app without the service answers so)");
  }
  const auto size = pngSize(*shot.payload);
  if (!size) return fail("the app's screenshot is no PNG image (" + std::to_string(shot.payload->size()) + " bytes)");
  const std::string orientation = text(shot.body, "orientation");

  if (toStdout) {
    const QILBytes& bytes = *shot.payload;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0) {
      return fail("cannot write to standard output");
    }
  } else if (chosen) {
    // Two screenshots within a second: the second takes the next free number.
    bool exists = false;
    std::string error = writeNew(path, *shot.payload, exists, path);
    const std::string stem = path.substr(0, path.size() - 4);
    for (int n = 2; exists && n <= 100; ++n) {
      path = stem + "-" + std::to_string(n) + ".png";
      error = writeNew(path, *shot.payload, exists, path);
    }
    if (!error.empty()) return fail(error);
  } else {
    bool exists = false;
    std::string error = force ? replaceFile(path, *shot.payload) : writeNew(path, *shot.payload, exists, path);
    if (exists) error = path + " exists; use --force to replace it";
    if (!error.empty()) return fail(error);
  }

  const std::string where = toStdout ? std::string("standard output") : path;
  if (inv.flag("json")) {
    QILJson summary = {{"file", toStdout ? QILJson() : QILJson(path)},
                       {"width", size->width},
                       {"height", size->height},
                       {"bytes", shot.payload->size()},
                       {"orientation", orientation},
                       {"orientationName", orientationName(orientation)}};
    (toStdout ? std::cerr : std::cout) << dump(summary, 2) << "\n";
    return kExitOk;
  }
  (toStdout ? std::cerr : std::cout) << where << ": " << size->width << " x " << size->height << " pixels, "
                                     << shot.payload->size() << " bytes, orientation "
                                     << orientationName(orientation) << " (" << printable(orientation) << ")\n";
  return kExitOk;
}

int runTap(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 3) return usage("tap needs APP X Y");
  const std::string& app = inv.arguments[0];
  const bool fractions = inv.flag("fraction");
  const auto x = parseDecimal(inv.arguments[1]);
  const auto y = parseDecimal(inv.arguments[2]);
  const char* unit = fractions ? "a fraction from 0 to 1" : "a number of points";
  if (!x) return usage("X must be " + std::string(unit) + ", not \"" + printable(inv.arguments[1]) + "\"");
  if (!y) return usage("Y must be " + std::string(unit) + ", not \"" + printable(inv.arguments[2]) + "\"");

  double fx = *x, fy = *y;
  std::string points;
  if (fractions) {
    if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return usage("with --fraction, X and Y go from 0 to 1");
  } else {
    if (fx < 0 || fy < 0) return usage("X and Y must not be negative");
    auto facts = deviceFacts(*endpoint, app);
    if (auto* s = std::get_if<int>(&facts)) return *s;
    const auto sizeText = deviceFact(std::get<QILJson>(facts), "Size (in points)");
    const auto screen = sizeText ? parseSizeText(*sizeText) : std::nullopt;
    if (!screen) {
      return fail("the app did not tell the size of its screen in points (\"" + printable(sizeText.value_or("")) +
                  "\"); give X and Y as fractions with --fraction");
    }
    if (fx > screen->width || fy > screen->height) {
      return fail("the point (" + printable(inv.arguments[1]) + ", " + printable(inv.arguments[2]) +
                  ") is outside the screen of " + printable(*sizeText) + " points");
    }
    fx /= screen->width;
    fy /= screen->height;
    points = " (" + printable(inv.arguments[1]) + ", " + printable(inv.arguments[2]) + " of " +
             printable(*sizeText) + " points)";
  }
  const std::string point = relativePointText(fx, fy);
  auto outcome = callService(*endpoint, app, kDevice, "onTouchEvent", {{"point", point}});
  if (auto* s = std::get_if<int>(&outcome)) return *s;
  // The tap's answer is empty; the point coming back is an echo.
  const QILJson& answer = std::get<CallOutcome>(outcome).body;
  if (answer.is_object() && answer.contains("point")) {
    return fail("the app did not take the tap (an app without the service answers so)");
  }
  std::cout << "tapped " << point << points << "\n";
  return kExitOk;
}

int runUi(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("ui needs APP");
  auto outcome = callService(*endpoint, inv.arguments[0], "qil.controller-hierarchy", "hierarchy");
  if (auto* s = std::get_if<int>(&outcome)) return *s;
  const QILJson& body = std::get<CallOutcome>(outcome).body;
  auto content = body.is_object() ? body.find("content") : body.end();
  if (!body.is_object() || content == body.end() || !content->is_string()) {
    return fail("the app sent no controller hierarchy (an app without the service answers so)");
  }
  ControllerTree tree = readControllerTree(content->get_ref<const std::string&>());
  if (!tree.error.empty()) return fail(tree.error);
  if (inv.flag("json")) {
    std::cout << dump(tree.root, 2) << "\n";
    return kExitOk;
  }
  std::cout << controllerTreeText(tree.root) << "(* on screen)\n";
  return kExitOk;
}

int runDevice(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.size() != 1) return usage("device needs APP");
  auto facts = deviceFacts(*endpoint, inv.arguments[0]);
  if (auto* s = std::get_if<int>(&facts)) return *s;
  const QILJson& list = std::get<QILJson>(facts);
  if (inv.flag("json")) {
    std::cout << dump(list, 2) << "\n";
    return kExitOk;
  }
  const bool colour = ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR");
  std::cout << deviceFactsTable(list, colour);
  return kExitOk;
}

}  // namespace host
