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
#include <vector>

#include "base/QILJsonUtil.h"
#include "host/cli/ClientSupport.h"
#include "host/common/ClientFormat.h"
#include "host/common/Commands.h"
#include "platform/system/FileIO.h"
#include "protocol/QILProtocol.h"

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
  // `leavePayload`: the answer's payload stays on the host for fetchPayload.
  std::variant<CallOutcome, int> call(const std::string& action, const QILJson& userinfo, QILPayload payload = nullptr,
                                      std::optional<double> callTimeout = std::nullopt, bool leavePayload = false,
                                      CallOptions options = {}) const {
    CallRequest request;
    request.service = kService;
    request.action = action;
    request.userinfo = userinfo;
    request.payload = std::move(payload);
    request.timeout = callTimeout.value_or(timeout);
    options.leavePayload = leavePayload;
    auto outcome = callApp(endpoint, app, request, options);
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
  QILJson tree = qil_parseJson(content.get<std::string>()).value;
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

bool writeChars(int fd, const char* data, std::size_t size) {
  return platform::writeAll(fd, QILByteView(reinterpret_cast<const std::uint8_t*>(data), size));
}

// Writes a local file as its bytes arrive, with the given modification time (when above 0).
// Without `replace` an existing file is never touched; with it, the old file stays until the
// new one is complete. A file not finished is removed.
class LocalFileWriter {
 public:
  LocalFileWriter(std::string path, bool replace)
      : path_(std::move(path)), target_(replace ? path_ + ".tallow-part-" + std::to_string(getpid()) : path_),
        replace_(replace) {}
  ~LocalFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (opened_ && !finished_) ::unlink(target_.c_str());
  }

  // "" or why the file cannot be written.
  std::string open() {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      if (errno == EEXIST && !replace_) return path_ + " exists; use --force to replace it";
      return "cannot write " + path_ + ": " + std::strerror(errno);
    }
    opened_ = true;
    return "";
  }
  // Gathered into large writes: the bytes arrive in small pieces.
  bool write(const char* data, std::size_t size) {
    if (!error_.empty()) return false;
    if (buffer_.size() + size > kBuffer) flush();
    if (size >= kBuffer) {
      if (error_.empty() && !writeChars(fd_, data, size)) error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    } else {
      buffer_.insert(buffer_.end(), data, data + size);
    }
    return error_.empty();
  }
  // "" or why the file could not be completed.
  std::string finish(double modified) {
    flush();
    if (!error_.empty()) return error_;
    if (modified > 0) {
      const double whole = static_cast<double>(static_cast<time_t>(modified));
      const timespec times[2] = {{0, UTIME_OMIT},
                                 {static_cast<time_t>(whole), static_cast<long>((modified - whole) * 1e9)}};
      ::futimens(fd_, times);  // the bytes matter; a time that cannot be set is no failure
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) return "cannot write " + path_ + ": " + std::strerror(errno);
    if (replace_ && ::rename(target_.c_str(), path_.c_str()) != 0) {
      return "cannot replace " + path_ + ": " + std::strerror(errno);
    }
    finished_ = true;
    return "";
  }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kBuffer = 1u << 20;

  void flush() {
    if (error_.empty() && !buffer_.empty() && !writeChars(fd_, buffer_.data(), buffer_.size())) {
      error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    }
    buffer_.clear();
  }

  const std::string path_;
  const std::string target_;
  const bool replace_;
  std::vector<char> buffer_;
  int fd_ = -1;
  bool opened_ = false;
  bool finished_ = false;
  std::string error_;
};

// A file over the protocol's limit cannot travel; said before anything is sent.
std::string tooLargeProblem(const std::string& what, std::uint64_t size) {
  if (size <= QILProtocol::kMaxPayloadSize) return "";
  return what + " has " + std::to_string(size) + " bytes, over " + QILProtocol::payloadLimitText();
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

  // The bytes stay on the host until they are written out here, a slice at a time.
  auto read = session.call("readfile", session.body({{"path", path}}), nullptr, std::nullopt, true);
  if (auto* s = std::get_if<int>(&read)) return *s;
  const CallOutcome& outcome = std::get<CallOutcome>(read);
  if (outcome.body.value("success", QILJson()) != true) {
    return session.failWithHint("cannot read " + session.quoted(path) +
                                ": there is no such file, or it is a folder or cannot be read");
  }
  if (toStdout) {
    bool written = true;
    const bool fetched = fetchPayload(session.endpoint, outcome, [&](const char* data, std::size_t size) {
      written = std::fwrite(data, 1, size, stdout) == size;
      return written;
    });
    if (!written || std::fflush(stdout) != 0) return fail("cannot write to standard output");
    return fetched ? kExitOk : kExitFailure;
  }
  const QILJson time = outcome.body.value("updateTime", QILJson());
  const double modified = time.is_number() ? time.get<double>() : 0;
  LocalFileWriter writer(out, force);
  if (const std::string error = writer.open(); !error.empty()) return fail(error);
  const bool fetched = fetchPayload(session.endpoint, outcome,
                                    [&](const char* data, std::size_t size) { return writer.write(data, size); });
  if (!writer.error().empty()) return fail(writer.error());
  if (!fetched) return kExitFailure;
  if (const std::string error = writer.finish(modified); !error.empty()) return fail(error);
  std::cout << printable(path) << ": " << outcome.payloadSize << " bytes saved to " << out << "\n";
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
  struct stat info {};
  if (::stat(local.c_str(), &info) != 0) return fail("cannot read " + local + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return fail(local + " is not a regular file");
  if (::access(local.c_str(), R_OK) != 0) return fail("cannot read " + local + ": " + std::strerror(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (const std::string problem = tooLargeProblem(local, size); !problem.empty()) return fail(problem);
  const double modified =
      static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;

  // A folder as the target, named with a trailing "/" or already there: the file keeps its
  // name in it, as cp puts it.
  bool intoFolder = path.empty() || path.back() == '/';
  if (!intoFolder) {
    auto state = session.call("readfilestate", session.body({{"path", path}, {"isdir", true}}), nullptr, kControlTimeout);
    if (auto* s = std::get_if<int>(&state)) return *s;
    int treeStatus = kExitOk;
    intoFolder = treeOf(std::get<CallOutcome>(state).body, treeStatus).has_value();
    if (treeStatus != kExitOk) return treeStatus;
  }
  if (intoFolder) path += (path.empty() || path.back() == '/' ? "" : "/") + baseName(local);

  // The file goes out as it is read: it is never held whole here.
  CallOptions options;
  options.uploadFile = local;
  options.uploadSize = size;
  auto written = session.call("writefile", session.body({{"path", path}, {"updateTime", modified}}), nullptr,
                              std::nullopt, false, options);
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
