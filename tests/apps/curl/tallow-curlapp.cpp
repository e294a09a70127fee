// A small libcurl app for the tests of the libcurl hooks. It runs a fixed script of requests
// against a loopback server and prints a transcript of everything the app can see: each
// callback with its data (consecutive calls of the write callback, and of one debug type, are
// taken together, since libcurl cuts a body where the network does), every return code and
// the values it reads back. Built without the agent, and with it (libcurl linked before and
// after the shared agent, and with the static agent).
//
// Environment: TALLOW_CURLAPP_PORT (the server), TALLOW_CURLAPP_CLOSED_PORT (a port nobody
// listens on). With the agent: TALLOW_CURLAPP_MONITOR=1 installs the hooks and switches
// monitoring on before the script, recording into a recorder of the app's own whose pushes
// are written, as one JSON list of records, to TALLOW_CURLAPP_RECORDS; bodies are cached in
// TALLOW_CURLAPP_CACHE, all of them on disk. TALLOW_CURLAPP_MONITOR=off installs the hooks and leaves monitoring off.
#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef TALLOW_CURLAPP_AGENT
#include <fstream>
#include <mutex>

#include "network/QILCurlHook.h"
#include "network/QILNetworkObserver.h"
#include "network/QILNetworkRecorder.h"
#endif

namespace {

std::string hashOf(const std::string& bytes) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
  char text[32];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// One handle's view: its entries in order; runs of one kind are joined.
struct Log {
  std::string name;
  std::vector<std::string> lines;
  std::string runKind;
  std::string runBytes;

  void flushRun() {
    if (runKind.empty()) return;
    lines.push_back(runKind + " n=" + std::to_string(runBytes.size()) + " hash=" + hashOf(runBytes));
    runKind.clear();
    runBytes.clear();
  }
  void joined(const std::string& kind, const char* data, std::size_t size) {
    if (runKind != kind) flushRun();
    runKind = kind;
    runBytes.append(data, size);
  }
  void line(const std::string& text) {
    flushRun();
    lines.push_back(text);
  }
  void print() {
    flushRun();
    std::printf("== %s\n", name.c_str());
    for (const std::string& text : lines) std::printf("%s\n", text.c_str());
  }
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Log*>(user)->joined("write", data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  std::string text(data, size * count);
  static_cast<Log*>(user)->line("header " + text.substr(0, text.find_first_of("\r\n")) + " n=" + std::to_string(text.size()));
  return size * count;
}

int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  // Informational text names connection numbers and timings: left out of the comparison.
  if (type == CURLINFO_TEXT) return 0;
  static_cast<Log*>(user)->joined("debug" + std::to_string(static_cast<int>(type)), data, size);
  return 0;
}

struct Upload {
  Log* log;
  std::string body;
  std::size_t offset = 0;
};

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // At most 7 bytes a call, so that the body arrives in several reads.
  const std::size_t n = std::min({size * count, upload->body.size() - upload->offset, std::size_t{7}});
  std::memcpy(buffer, upload->body.data() + upload->offset, n);
  upload->offset += n;
  upload->log->line("read n=" + std::to_string(n) + " hash=" + hashOf(std::string(buffer, n)));
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  (void)user;
  return 0;
}

std::string base;
std::string closedBase;
std::vector<std::unique_ptr<Log>> logs;

Log& newLog(const std::string& name) {
  logs.push_back(std::make_unique<Log>(Log{name, {}, {}, {}}));
  return *logs.back();
}

void describe(CURL* handle, Log& log, CURLcode result) {
  long status = 0;
  char* url = nullptr;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
  std::string effective = url != nullptr ? url : "";
  if (effective.rfind(base, 0) == 0) effective = "BASE" + effective.substr(base.size());
  if (effective.rfind(closedBase, 0) == 0) effective = "CLOSED" + effective.substr(closedBase.size());
  log.line("result rc=" + std::to_string(static_cast<int>(result)) + " status=" + std::to_string(status) +
           " url=" + effective);
}

CURL* makeHandle(Log& log, const std::string& url) {
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &log);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &log);
  return handle;
}

void easyScript() {
  {  // GET with the app's own debug callback and verbose output
    Log& log = newLog("easy get");
    CURL* handle = makeHandle(log, base + "/text");
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &log);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    describe(handle, log, curl_easy_perform(handle));
    curl_easy_cleanup(handle);
  }
  {  // POST of post fields with header fields of the app's
    Log& log = newLog("easy post fields");
    CURL* handle = makeHandle(log, base + "/echo");
    static const char body[] = "{\"name\":\"tallow\",\"n\":1}";
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, "X-Curlapp: fields");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
    describe(handle, log, curl_easy_perform(handle));
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }
  {  // POST whose body comes from a read callback, sent chunked
    Log& log = newLog("easy post read");
    CURL* handle = makeHandle(log, base + "/echo");
    Upload upload{&log, "body=from+a+read+callback&n=2", 0};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/plain");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
    // libcurl asks for "100 Continue" first; wait for it however busy the machine is, so that
    // the order of the answer's lines and the reads stays the same from run to run.
    curl_easy_setopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
    describe(handle, log, curl_easy_perform(handle));
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }
  {  // a redirect the app asks libcurl to follow
    Log& log = newLog("easy redirect");
    CURL* handle = makeHandle(log, base + "/redirect");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    describe(handle, log, curl_easy_perform(handle));
    curl_easy_cleanup(handle);
  }
  {  // nobody listens
    Log& log = newLog("easy closed port");
    CURL* handle = makeHandle(log, closedBase + "/text");
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    describe(handle, log, curl_easy_perform(handle));
    log.line(std::string("error buffer set=") + (error[0] != '\0' ? "1" : "0"));
    curl_easy_cleanup(handle);
  }
  {  // libcurl's default write callback into the app's file; headers nowhere
    Log& log = newLog("easy large to file");
    CURL* handle = curl_easy_init();
    FILE* file = std::tmpfile();
    curl_easy_setopt(handle, CURLOPT_URL, (base + "/large").c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
    describe(handle, log, curl_easy_perform(handle));
    std::string content(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    const std::size_t got = std::fread(content.data(), 1, content.size(), file);
    log.line("file n=" + std::to_string(got) + " hash=" + hashOf(content));
    std::fclose(file);
    curl_easy_cleanup(handle);
  }
  {  // one handle used twice, the second time with headers into the write callback
    Log& log = newLog("easy reused");
    CURL* handle = makeHandle(log, base + "/text");
    describe(handle, log, curl_easy_perform(handle));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, nullptr);
    describe(handle, log, curl_easy_perform(handle));
    curl_easy_cleanup(handle);
  }
}

void finishMulti(CURLM* multi, std::map<CURL*, Log*>& owners) {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    Log& log = *owners[message->easy_handle];
    describe(message->easy_handle, log, message->data.result);
    log.line("remove rc=" + std::to_string(static_cast<int>(curl_multi_remove_handle(multi, message->easy_handle))));
  }
}

std::vector<CURL*> multiHandles(const std::string& prefix, std::map<CURL*, Log*>& owners) {
  const std::vector<std::string> paths = {"/text", "/large", "/echo", "/redirect"};
  std::vector<CURL*> made;
  for (const std::string& path : paths) {
    Log& log = newLog(prefix + " " + path);
    CURL* handle = makeHandle(log, base + path);
    if (path == "/echo") curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, "multi=1&copied=yes");
    if (path == "/redirect") curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    owners[handle] = &log;
    made.push_back(handle);
  }
  return made;
}

void multiPerformScript() {
  std::map<CURL*, Log*> owners;
  CURLM* multi = curl_multi_init();
  for (CURL* handle : multiHandles("multi perform", owners)) {
    owners[handle]->line("add rc=" + std::to_string(static_cast<int>(curl_multi_add_handle(multi, handle))));
  }
  int running = 1;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    finishMulti(multi, owners);
    if (running > 0) curl_multi_wait(multi, nullptr, 0, 1000, nullptr);
  }
  finishMulti(multi, owners);
  for (auto& [handle, log] : owners) curl_easy_cleanup(handle);
  curl_multi_cleanup(multi);
}

// The socket interface: the app keeps the sockets and the timer libcurl asks for.
struct SocketLoop {
  std::map<curl_socket_t, int> sockets;
  long timeoutMs = -1;
};

int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* loop = static_cast<SocketLoop*>(user);
  if (what == CURL_POLL_REMOVE) {
    loop->sockets.erase(socket);
  } else {
    loop->sockets[socket] = what;
  }
  return 0;
}

int onTimer(CURLM*, long timeoutMs, void* user) {
  static_cast<SocketLoop*>(user)->timeoutMs = timeoutMs;
  return 0;
}

void multiSocketScript() {
  std::map<CURL*, Log*> owners;
  SocketLoop loop;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
  for (CURL* handle : multiHandles("multi socket", owners)) {
    owners[handle]->line("add rc=" + std::to_string(static_cast<int>(curl_multi_add_handle(multi, handle))));
  }
  int running = 1;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (running > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (const auto& [socket, what] : loop.sockets) {
      short events = 0;
      if (what & CURL_POLL_IN) events |= POLLIN;
      if (what & CURL_POLL_OUT) events |= POLLOUT;
      fds.push_back({socket, events, 0});
    }
    const int wait = loop.timeoutMs < 0 ? 100 : static_cast<int>(std::min(loop.timeoutMs, 100L));
    const int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready <= 0) {
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    } else {
      for (const pollfd& fd : fds) {
        int mask = 0;
        if (fd.revents & POLLIN) mask |= CURL_CSELECT_IN;
        if (fd.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
        if (fd.revents & (POLLERR | POLLHUP)) mask |= CURL_CSELECT_ERR;
        if (mask != 0) curl_multi_socket_action(multi, fd.fd, mask, &running);
      }
    }
    finishMulti(multi, owners);
  }
  finishMulti(multi, owners);
  for (auto& [handle, log] : owners) curl_easy_cleanup(handle);
  curl_multi_cleanup(multi);
}

#ifdef TALLOW_CURLAPP_AGENT
// Records pushed by the app's own recorder, answered at once.
std::mutex recordsMutex;
QILJson pushedRecords = QILJson::array();

std::shared_ptr<QILNetworkRecorder> startMonitoring(const char* cache, bool on) {
  QILNetworkRecorder::Uplink uplink{[] { return true; },
                                    [](const QILJson& body, std::function<void()> onSuccess, std::function<void()>) {
                                      {
                                        std::lock_guard lock(recordsMutex);
                                        for (const QILJson& record : body["list"]) pushedRecords.push_back(record);
                                      }
                                      onSuccess();
                                    }};
  std::shared_ptr<QILNetworkRecorder> recorder = QILNetworkRecorder::make(uplink, std::string(cache));
  // Every body goes to its file at once, where the test reads it after the app has ended.
  recorder->setBodyMemoryByteLimit(0);
  if (!QILCurlHook::install(recorder)) std::fprintf(stderr, "no libcurl to hook\n");
  if (on) QILNetworkObserver::sharedObserver().start();
  return recorder;
}

// Every transaction delivered: nothing queued and nothing kept.
void drain(QILNetworkRecorder& recorder, const char* path) {
  QILCurlHook::flush();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (recorder.queuedRecordCount() != 0 || !recorder.orderedTransactionIDs().empty())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(recordsMutex);
  std::ofstream(path) << pushedRecords.dump();
}
#endif

}  // namespace

int main() {
  const char* port = std::getenv("TALLOW_CURLAPP_PORT");
  const char* closed = std::getenv("TALLOW_CURLAPP_CLOSED_PORT");
  if (port == nullptr || closed == nullptr) {
    std::fprintf(stderr, "TALLOW_CURLAPP_PORT and TALLOW_CURLAPP_CLOSED_PORT are needed\n");
    return 2;
  }
  base = std::string("http://127.0.0.1:") + port;
  closedBase = std::string("http://127.0.0.1:") + closed;
  curl_global_init(CURL_GLOBAL_DEFAULT);
#ifdef TALLOW_CURLAPP_AGENT
  std::shared_ptr<QILNetworkRecorder> recorder;
  const char* monitor = std::getenv("TALLOW_CURLAPP_MONITOR");
  const std::string mode = monitor != nullptr ? monitor : "";
  if (mode == "1" || mode == "off") recorder = startMonitoring(std::getenv("TALLOW_CURLAPP_CACHE"), mode == "1");
#endif
  easyScript();
  multiPerformScript();
  multiSocketScript();
  for (const std::unique_ptr<Log>& log : logs) log->print();
  logs.clear();
#ifdef TALLOW_CURLAPP_AGENT
  if (recorder) drain(*recorder, std::getenv("TALLOW_CURLAPP_RECORDS"));
#endif
  curl_global_cleanup();
  return 0;
}
