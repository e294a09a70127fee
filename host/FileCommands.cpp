// The file verbs of tallow-host: tree, get, put, rm, mkdir and watch. Each is one or a few
// calls of the app's file browser service ("qil.sandbox") through the serve process. Paths are
// relative to the app's sandbox, or with --group ID to that app group's container.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <variant>

#include "host/ClientFormat.h"
#include "host/ClientSupport.h"
#include "host/Commands.h"

namespace host {
namespace {

constexpr const char* kService = "qil.sandbox";
constexpr double kControlTimeout = 10.0;  // calls that only switch something on or off

// What every file verb knows: where the serve process is, which app, which root.
struct FileSession {
  Endpoint endpoint;
  std::string app;
  std::string group;  // "": the app's sandbox
  double timeout = kDefaultCallTimeout;

  std::string where() const { return group.empty() ? "the app's sandbox" : "app group \"" + group + "\""; }
  std::string quoted(const std::string& path) const {
    return "\"" + printable(path) + "\" in " + where();
  }

  QILJson body(QILJson fields = QILJson::object()) const {
    if (!group.empty()) fields["container"] = group;
    return fields;
  }

  // One call of the file browser; the body and payload, or the exit status (already reported).
  std::variant<CallOutcome, int> call(const std::string& action, const QILJson& userinfo, QILPayload payload = nullptr,
                                      std::optional<double> callTimeout = std::nullopt) const {
    CallRequest request;
    request.service = kService;
    request.action = action;
    request.userinfo = userinfo;
    request.payload = std::move(payload);
    request.timeout = callTimeout.value_or(timeout);
    auto outcome = callApp(endpoint, app, request);
    if (!outcome) return kExitFailure;
    if (outcome->hasErrorCode()) return appError(outcome->body);
    return std::move(*outcome);
  }

  // Fails with the message, adding why when the cause is an app group the app does not have.
  int failWithHint(const std::string& message) const {
    std::string hint;
    if (!group.empty()) {
      auto check = call("groupContainerCheck", {{"container", group}}, nullptr, kControlTimeout);
      if (auto* outcome = std::get_if<CallOutcome>(&check); outcome && outcome->body.value("success", true) == false) {
        hint = " (the app has no app group \"" + printable(group) + "\")";
      }
    }
    return fail(message + hint);
  }
};

// The session of a file verb, or the exit status of a usage error.
std::variant<FileSession, int> sessionOf(const Invocation& inv) {
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  FileSession session;
  session.endpoint = *endpoint;
  session.app = inv.arguments.empty() ? "" : inv.arguments[0];
  if (auto group = inv.value("group")) {
    if (group->empty()) return usage("--group needs an app group identifier");
    session.group = *group;
  }
  if (auto seconds = inv.value("timeout")) {
    auto s = parseSeconds(*seconds);
    if (!s) return usage("--timeout must be a number of seconds, more than 0 and at most 3600");
    session.timeout = *s;
  }
  return session;
}

// A path for the app, refused (exit 1) when it would lead out of its root.
bool acceptablePath(const FileSession& session, const std::string& path, int& status) {
  const std::string problem = remotePathProblem(path);
  if (problem.empty()) return true;
  status = fail("\"" + printable(path) + "\" is not a path inside " + session.where() + ": " + problem +
                " (paths are relative to it and may not leave it)");
  return false;
}

// The "success" of "writefile" and "removefile" (1 or 0; a boolean is read the same way).
bool succeeded(const QILJson& body) {
  const QILJson value = body.is_object() ? body.value("success", QILJson()) : QILJson();
  return value == 1 || value == true;
}

// The tree in a "content" text; none when there is no tree.
std::optional<QILJson> treeOf(const QILJson& body, int& status) {
  const QILJson content = body.is_object() ? body.value("content", QILJson()) : QILJson();
  if (!content.is_string() || content.get_ref<const std::string&>().empty()) return std::nullopt;
  QILJson tree = QILJson::parse(content.get<std::string>(), nullptr, false);
  if (!tree.is_object()) {
    status = fail("the app sent a file tree that is not a JSON object");
    return std::nullopt;
  }
  return tree;
}

// What is at a path: a file's tree entry, a folder's tree, or nothing (status 0) / an error.
struct Found {
  std::optional<QILJson> tree;
  bool isDir = false;
};

std::variant<Found, int> lookUp(const FileSession& session, const std::string& path) {
  for (const bool isDir : {false, true}) {
    auto state = session.call("readfilestate", session.body({{"path", path}, {"isdir", isDir}}));
    if (auto* status = std::get_if<int>(&state)) return *status;
    int status = kExitOk;
    auto tree = treeOf(std::get<CallOutcome>(state).body, status);
    if (status != kExitOk) return status;
    if (tree) return Found{std::move(tree), isDir};
  }
  return Found{};
}

std::string baseName(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Saves bytes to a local file with the given modification time (when above 0). Without
// `replace` an existing file is never touched; with it, the old file stays until the new
// one is complete.
std::string saveLocalFile(const std::string& path, const QILBytes& bytes, double modified, bool replace) {
  const std::string target = replace ? path + ".tallow-part-" + std::to_string(getpid()) : path;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST && !replace) return path + " exists; use --force to replace it";
    return "cannot write " + path + ": " + std::strerror(errno);
  }
  bool ok = writeAll(fd, bytes.data(), bytes.size());
  std::string error = ok ? "" : "cannot write " + path + ": " + std::strerror(errno);
  if (ok && modified > 0) {
    const double whole = static_cast<double>(static_cast<time_t>(modified));
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(whole), static_cast<long>((modified - whole) * 1e9)}};
    ::futimens(fd, times);  // the bytes matter; a time that cannot be set is no failure
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = "cannot write " + path + ": " + std::strerror(errno);
  }
  if (ok && replace && ::rename(target.c_str(), path.c_str()) != 0) {
    ok = false;
    error = "cannot replace " + path + ": " + std::strerror(errno);
  }
  if (!ok) ::unlink(target.c_str());
  return error;
}

}  // namespace

int runTree(const Invocation& inv) {
  auto made = sessionOf(inv);
  if (auto* status = std::get_if<int>(&made)) return *status;
  const FileSession& session = std::get<FileSession>(made);
  if (inv.arguments.empty() || inv.arguments.size() > 2) return usage("tree needs APP and optionally a PATH");
  const std::string path = inv.arguments.size() == 2 ? inv.arguments[1] : "";
  int status = kExitOk;
  if (!acceptablePath(session, path, status)) return status;

  std::optional<QILJson> tree;
  if (path.empty() || path == ".") {
    auto whole = session.call("sandbox", session.body());
    if (auto* s = std::get_if<int>(&whole)) return *s;
    tree = treeOf(std::get<CallOutcome>(whole).body, status);
    if (status != kExitOk) return status;
    if (!tree) return session.failWithHint("the app sent no file tree of " + session.where());
  } else {
    auto found = lookUp(session, path);
    if (auto* s = std::get_if<int>(&found)) return *s;
    tree = std::move(std::get<Found>(found).tree);
    if (!tree) return session.failWithHint("nothing at " + session.quoted(path));
  }
  if (inv.flag("json")) {
    std::cout << dump(*tree, 2) << "\n";
  } else {
    std::cout << treeListing(*tree);
  }
  return kExitOk;
}

int runGet(const Invocation& inv) {
  auto made = sessionOf(inv);
  if (auto* status = std::get_if<int>(&made)) return *status;
  const FileSession& session = std::get<FileSession>(made);
  if (inv.arguments.size() != 2) return usage("get needs APP and the PATH of a file");
  const std::string& path = inv.arguments[1];
  int status = kExitOk;
  if (!acceptablePath(session, path, status)) return status;
  std::string out = inv.value("out").value_or(baseName(path));
  const bool toStdout = out == "-";
  struct stat existing {};
  // A folder as the target: the file keeps its name there.
  if (!toStdout && !out.empty() && ::stat(out.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    const std::string name = baseName(path);
    out = name.empty() || name == "." ? "" : out + (out.back() == '/' ? "" : "/") + name;
  }
  if (out.empty() || out == "." || out == "..") return usage("get needs --out FILE for \"" + printable(path) + "\"");
  const bool force = inv.flag("force");
  if (!toStdout && !force && ::lstat(out.c_str(), &existing) == 0) {
    return fail(out + " exists; use --force to replace it");
  }

  auto read = session.call("readfile", session.body({{"path", path}}));
  if (auto* s = std::get_if<int>(&read)) return *s;
  const CallOutcome& outcome = std::get<CallOutcome>(read);
  if (outcome.body.value("success", QILJson()) != true) {
    return session.failWithHint("cannot read " + session.quoted(path) +
                                ": there is no such file, or it is a folder or cannot be read");
  }
  static const QILBytes kNoBytes;
  const QILBytes& bytes = outcome.payload ? *outcome.payload : kNoBytes;
  if (toStdout) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      return fail("cannot write to standard output");
    }
    if (std::fflush(stdout) != 0) return fail("cannot write to standard output");
    return kExitOk;
  }
  const QILJson time = outcome.body.value("updateTime", QILJson());
  const double modified = time.is_number() ? time.get<double>() : 0;
  if (const std::string error = saveLocalFile(out, bytes, modified, force); !error.empty()) return fail(error);
  std::cout << printable(path) << ": " << bytes.size() << " bytes saved to " << out << "\n";
  return kExitOk;
}

int runPut(const Invocation& inv) {
  auto made = sessionOf(inv);
  if (auto* status = std::get_if<int>(&made)) return *status;
  const FileSession& session = std::get<FileSession>(made);
  if (inv.arguments.size() != 3) return usage("put needs APP, LOCAL_FILE and the PATH to write in the app");
  const std::string& local = inv.arguments[1];
  std::string path = inv.arguments[2];
  int status = kExitOk;
  if (!acceptablePath(session, path, status)) return status;
  // A folder as the target: the file keeps its name there.
  if (path.empty() || path.back() == '/') path += baseName(local);

  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read " + local + ": " + std::strerror(errno));
  struct stat info {};
  QILBytes bytes;
  std::string error;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = local + " is not a regular file";
  } else {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "cannot read " + local + ": " + std::strerror(errno);
        break;
      }
      if (n == 0) break;  // the file shrank meanwhile: send what it holds
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (!error.empty()) return fail(error);
  const double modified =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;

  const std::size_t size = bytes.size();
  auto written = session.call("writefile", session.body({{"path", path}, {"updateTime", modified}}),
                              qilMakePayload(std::move(bytes)));
  if (auto* s = std::get_if<int>(&written)) return *s;
  if (!succeeded(std::get<CallOutcome>(written).body)) {
    return session.failWithHint("the app could not write " + session.quoted(path) +
                                " (is a folder in the way, or a file where a folder should be?)");
  }
  std::cout << local << ": " << size << " bytes saved as " << session.quoted(path) << "\n";
  return kExitOk;
}

int runMkdir(const Invocation& inv) {
  auto made = sessionOf(inv);
  if (auto* status = std::get_if<int>(&made)) return *status;
  const FileSession& session = std::get<FileSession>(made);
  if (inv.arguments.size() != 2 || inv.arguments[1].empty()) return usage("mkdir needs APP and the PATH of a folder");
  const std::string& path = inv.arguments[1];
  int status = kExitOk;
  if (!acceptablePath(session, path, status)) return status;
  auto made_ = session.call("writefile", session.body({{"path", path}, {"isdir", true}}));
  if (auto* s = std::get_if<int>(&made_)) return *s;
  if (!succeeded(std::get<CallOutcome>(made_).body)) {
    return session.failWithHint("the app could not make the folder " + session.quoted(path) +
                                " (is a file in the way?)");
  }
  return kExitOk;
}

int runRm(const Invocation& inv) {
  auto made = sessionOf(inv);
  if (auto* status = std::get_if<int>(&made)) return *status;
  const FileSession& session = std::get<FileSession>(made);
  if (inv.arguments.size() != 2) return usage("rm needs APP and a PATH");
  const std::string& path = inv.arguments[1];
  int status = kExitOk;
  if (!acceptablePath(session, path, status)) return status;
  std::string rest = path;
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '.')) rest.pop_back();
  if (rest.empty()) return fail("will not remove the root of " + session.where());

  // The app removes a folder only when asked for a folder: find out which it is first.
  auto found = lookUp(session, path);
  if (auto* s = std::get_if<int>(&found)) return *s;
  const Found& what = std::get<Found>(found);
  if (!what.tree) return session.failWithHint("nothing to remove at " + session.quoted(path));
  if (what.isDir && !inv.flag("recursive")) {
    const QILJson children = what.tree->value("subItems", QILJson::array());
    if (children.is_array() && !children.empty()) {
      return fail(session.quoted(path) + " is a folder with " + std::to_string(children.size()) +
                  " entries; use --recursive to remove it with everything in it");
    }
  }
  auto removed = session.call("removefile", session.body({{"path", path}, {"isDir", what.isDir}}));
  if (auto* s = std::get_if<int>(&removed)) return *s;
  if (!succeeded(std::get<CallOutcome>(removed).body)) {
    return fail("the app could not remove " + session.quoted(path));
  }
  return kExitOk;
}

int runWatch(const Invocation& inv) {
  // Before any thread starts, so that only the wait below sees Ctrl-C.
  blockStopSignals();
  auto made = sessionOf(inv);
  if (auto* status = std::get_if<int>(&made)) return *status;
  FileSession session = std::get<FileSession>(made);
  if (inv.arguments.empty() || inv.arguments.size() > 2) return usage("watch needs APP and optionally a PATH");
  const std::string path = inv.arguments.size() == 2 ? inv.arguments[1] : "";
  int status = kExitOk;
  if (!acceptablePath(session, path, status)) return status;
  const bool json = inv.flag("json");

  // From here on the app is named by its number, so that a newer app of the same name that
  // connects meanwhile is not mistaken for it.
  auto info = appInfo(session.endpoint, session.app);
  if (!info) return kExitFailure;
  session.app = text(*info, "id");
  auto since = lastSeqOf(session.endpoint, session.app);
  if (!since) return kExitFailure;

  auto started = session.call("activityStart", session.body({{"start", true}, {"workpath", path}}), nullptr,
                              kControlTimeout);
  if (auto* s = std::get_if<int>(&started)) return *s;
  std::cerr << "watching " << (path.empty() ? std::string("all of ") + session.where() : session.quoted(path))
            << " of app " << session.app << "; stop with Ctrl-C\n";

  EventFollower follower(session.endpoint, session.app, *since);
  EventFollower::End end = EventFollower::End::stopped;
  const bool signalled = followUntilStopSignal(
      follower,
      [&](const QILJson& record) {
        if (text(record, "service") != "qil.filebrowser" || text(record, "action") != "fileUpdate") return;
        if (json) {
          std::cout << dump(record) << std::endl;
          return;
        }
        std::string time = text(record, "time");
        if (time.size() >= 23) time = time.substr(11, 12);
        std::cout << time << "  " << fileUpdateText(record.value("userinfo", QILJson())) << std::endl;
      },
      end);
  if (!signalled) {
    if (end != EventFollower::End::disconnected) return kExitFailure;
    std::cerr << "tallow-host: app " << session.app << " disconnected\n";
    return kExitOk;
  }
  auto stopped = session.call("activityStart", session.body({{"start", false}}), nullptr, kControlTimeout);
  if (auto* s = std::get_if<int>(&stopped)) return *s;
  return kExitOk;
}

}  // namespace host
