#include "platform/urlloading/URLLoader.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <pthread.h>

#include "platform/urlloading/AgentCurlScope.h"
#include "platform/urlloading/HTTPCookieParser.h"
#include "platform/urlloading/HTTPCookieStorage.h"
#include "platform/urlloading/HTTPResponseHead.h"
#include "platform/urlloading/TextUtil.h"

namespace platform {

QILError urlLoadingError(std::int64_t code) {
  const char* text = "An unknown error occurred.";
  switch (code) {
    case NSURLErrorCancelled: text = "cancelled"; break;
    case NSURLErrorBadURL: text = "bad URL"; break;
    case NSURLErrorTimedOut: text = "The request timed out."; break;
    case NSURLErrorUnsupportedURL: text = "unsupported URL"; break;
    case NSURLErrorCannotFindHost: text = "A server with the specified hostname could not be found."; break;
    case NSURLErrorCannotConnectToHost: text = "Could not connect to the server."; break;
    case NSURLErrorNetworkConnectionLost: text = "The network connection was lost."; break;
    case NSURLErrorHTTPTooManyRedirects: text = "too many HTTP redirects"; break;
    case NSURLErrorBadServerResponse: text = "The server returned a bad response."; break;
    case NSURLErrorCannotDecodeRawData: text = "cannot decode raw data"; break;
    case NSURLErrorFileDoesNotExist: text = "The file does not exist."; break;
    case NSURLErrorSecureConnectionFailed: text = "A TLS error caused the secure connection to fail."; break;
    case NSURLErrorServerCertificateUntrusted: text = "The certificate for this server is invalid."; break;
    case NSURLErrorCannotWriteToFile: text = "The file could not be written."; break;
    default: break;
  }
  return QILError{NSURLErrorDomain, code, text};
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMaxRedirects = 16;

std::int64_t errorCodeForCurl(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return NSURLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return NSURLErrorUnsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return NSURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return NSURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return NSURLErrorTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return NSURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING: return NSURLErrorBadServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION: return NSURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR: return NSURLErrorSecureConnectionFailed;
    case CURLE_WRITE_ERROR: return NSURLErrorCannotWriteToFile;
    case CURLE_TOO_MANY_REDIRECTS: return NSURLErrorHTTPTooManyRedirects;
    default: return NSURLErrorUnknown;
  }
}

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// The absolute URL of a Location value, resolved against the URL it answered.
std::optional<URL> resolveLocation(const URL& base, const std::string& location) {
  CURLU* handle = curl_url();
  if (!handle) return std::nullopt;
  std::optional<URL> resolved;
  char* text = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, base.absoluteString().c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = URL::URLWithString(text);
  }
  curl_free(text);
  curl_url_cleanup(handle);
  if (resolved && lowered(resolved->scheme()) != "http" && lowered(resolved->scheme()) != "https") return std::nullopt;
  return resolved;
}

bool isRedirectStatus(std::int64_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect leads to, as the platform makes it: 303 (and 301/302 after a POST)
// becomes a GET without body; the credentials stay with their host.
URLRequest redirectedRequest(const URLRequest& request, std::int64_t status, URL url) {
  URLRequest next = request;
  const bool toGet = (status == 303 && request.HTTPMethod != "HEAD") ||
                     ((status == 301 || status == 302) && request.HTTPMethod == "POST");
  if (toGet) {
    next.HTTPMethod = "GET";
    next.HTTPBody.reset();
    next.allHTTPHeaderFields.setValue(std::nullopt, "Content-Type");
    next.allHTTPHeaderFields.setValue(std::nullopt, "Content-Length");
  }
  if (!request.url || lowered(request.url->host()) != lowered(url.host())) {
    next.allHTTPHeaderFields.setValue(std::nullopt, "Authorization");
  }
  next.url = std::move(url);
  return next;
}

struct Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<URLLoadClient> client;
  URLLoadOptions options;
  URLRequest request;
  int redirects = 0;
  bool bodyFileActive = false;

  // One hop (one easy handle).
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  QILBytes body;
  std::size_t bodyOffset = 0;
  std::FILE* bodyFile = nullptr;
  std::int64_t bodySize = 0;
  std::int64_t uploadReported = 0;
  curl_off_t lastDownloaded = 0;
  std::string head;
  bool headComplete = false;
  std::optional<HTTPResponseHead> parsed;
  bool responseHandled = false;
  bool awaitingDecision = false;
  std::uint64_t decisionSerial = 0;
  bool paused = false;  // as libcurl sees it
  bool finishedBeforeDecision = false;
  std::optional<std::int64_t> failure;  // an error found in a callback

  bool suspended = false;
  Clock::time_point lastActivity = Clock::now();

  void resetHop() {
    easy = nullptr;
    headerList = nullptr;
    body.clear();
    bodyOffset = 0;
    bodyFile = nullptr;
    bodySize = 0;
    uploadReported = 0;
    lastDownloaded = 0;
    head.clear();
    headComplete = false;
    parsed.reset();
    responseHandled = false;
    awaitingDecision = false;
    paused = false;
    finishedBeforeDecision = false;
    failure.reset();
    lastActivity = Clock::now();
  }
};

class Engine {
 public:
  static Engine& shared() {
    static Engine* const engine = new Engine();  // never destroyed: its thread is detached
    return *engine;
  }

  std::uint64_t nextIdentifier() { return nextId_.fetch_add(1) + 1; }

  void post(std::function<void()> command) {
    {
      std::lock_guard lock(commandsMutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  // Engine-thread operations, run as commands.
  void begin(std::uint64_t id, URLRequest request, URLLoadOptions options, std::shared_ptr<URLLoadClient> client) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = id;
    transfer->client = std::move(client);
    transfer->options = std::move(options);
    transfer->request = std::move(request);
    transfer->bodyFileActive = transfer->options.bodyFile.has_value();
    Transfer* t = transfer.get();
    transfers_.emplace(id, std::move(transfer));
    beginHop(t);
  }

  void cancel(std::uint64_t id) {
    if (Transfer* t = find(id)) finish(t, urlLoadingError(NSURLErrorCancelled));
  }

  void setSuspended(std::uint64_t id, bool suspended) {
    Transfer* t = find(id);
    if (!t) return;
    t->suspended = suspended;
    if (!suspended) t->lastActivity = Clock::now();
    applyPause(t);
  }

  void redirectDecided(std::uint64_t id, std::uint64_t serial, std::optional<URLRequest> next) {
    Transfer* t = find(id);
    if (!t || !t->awaitingDecision || t->decisionSerial != serial) return;
    t->awaitingDecision = false;
    if (!next) {
      askForResponse(t);
      continueAfterDecision(t);
      return;
    }
    if (++t->redirects > kMaxRedirects) {
      finish(t, urlLoadingError(NSURLErrorHTTPTooManyRedirects));
      return;
    }
    const std::string previousMethod = t->request.HTTPMethod;
    const std::int64_t status = t->parsed ? t->parsed->response.statusCode : 0;
    t->bodyFileActive = t->bodyFileActive && next->HTTPMethod == previousMethod && (status == 307 || status == 308);
    endHop(t);
    t->request = std::move(*next);
    beginHop(t);
  }

  void responseDecided(std::uint64_t id, std::uint64_t serial, bool allow) {
    Transfer* t = find(id);
    if (!t || !t->awaitingDecision || t->decisionSerial != serial) return;
    t->awaitingDecision = false;
    if (!allow) {
      finish(t, urlLoadingError(NSURLErrorCancelled));
      return;
    }
    continueAfterDecision(t);
  }

  void setTrustedCertificates(std::optional<std::string> path) { caFile_ = std::move(path); }

 private:
  Engine() {
    // The agent's own libcurl calls are never the app's traffic (the network monitor's libcurl
    // hooks may sit in the same import table when the agent is linked statically).
    AgentCurlScope agentCalls;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    std::thread thread([this] { run(); });
    ::pthread_setname_np(thread.native_handle(), "qil.urlloading");
    threadId_ = thread.get_id();
    thread.detach();
  }

  Transfer* find(std::uint64_t id) {
    auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second.get();
  }

  void run() {
    AgentCurlScope agentCalls;
    for (;;) {
      std::vector<std::function<void()>> commands;
      {
        std::lock_guard lock(commandsMutex_);
        commands.swap(commands_);
      }
      for (auto& command : commands) command();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
        if (t) done(t, message->data.result);
      }
      int wait = checkTimeouts();
      long curlWait = -1;
      curl_multi_timeout(multi_, &curlWait);
      if (curlWait >= 0) wait = std::min<int>(wait, static_cast<int>(curlWait));
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
  }

  // Ends the loads that made no progress for their time-out; answers the milliseconds until the
  // next one could expire (at most a second).
  int checkTimeouts() {
    const auto now = Clock::now();
    auto next = std::chrono::milliseconds(1000);
    std::vector<Transfer*> expired;
    for (auto& [id, transfer] : transfers_) {
      Transfer* t = transfer.get();
      if (t->suspended || t->awaitingDecision || !t->easy) continue;
      const auto limit = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(std::max(0.0, t->options.timeoutInterval)));
      const auto left = t->lastActivity + limit - now;
      if (left <= Clock::duration::zero()) {
        expired.push_back(t);
      } else {
        next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(left));
      }
    }
    for (Transfer* t : expired) finish(t, urlLoadingError(NSURLErrorTimedOut));
    return static_cast<int>(next.count());
  }

  void beginHop(Transfer* t) {
    t->resetHop();
    const URLRequest& request = t->request;
    if (!request.url) {
      finish(t, urlLoadingError(NSURLErrorBadURL));
      return;
    }
    const std::string scheme = lowered(request.url->scheme());
    if (scheme != "http" && scheme != "https") {
      finish(t, urlLoadingError(NSURLErrorUnsupportedURL));
      return;
    }
    if (request.HTTPMethod.empty() || hasLineBreak(request.HTTPMethod) ||
        request.HTTPMethod.find(' ') != std::string::npos) {
      finish(t, urlLoadingError(NSURLErrorBadURL));
      return;
    }
    bool hasBody = false;
    if (t->bodyFileActive) {
      t->bodyFile = std::fopen(t->options.bodyFile->c_str(), "rb");
      struct stat info {};
      if (!t->bodyFile || fstat(fileno(t->bodyFile), &info) != 0 || !S_ISREG(info.st_mode)) {
        finish(t, urlLoadingError(NSURLErrorFileDoesNotExist));
        return;
      }
      t->bodySize = info.st_size;
      hasBody = true;
    } else if (request.HTTPBody) {
      t->body = *request.HTTPBody;
      t->bodySize = static_cast<std::int64_t>(t->body.size());
      hasBody = true;
    }

    CURL* easy = curl_easy_init();
    if (!easy) {
      finish(t, urlLoadingError(NSURLErrorUnknown));
      return;
    }
    t->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url->absoluteString().c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Engine::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    const long timeoutMs = static_cast<long>(std::max(1.0, t->options.timeoutInterval * 1000));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    if (caFile_) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_->c_str());

    const std::string& method = request.HTTPMethod;
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Engine::onRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, t);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->bodySize));
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HTTPHeaderFields fields = request.allHTTPHeaderFields;
    for (const auto& [name, value] : t->options.additionalHeaders.fields()) {
      if (!fields.valueForHTTPHeaderField(name)) fields.setValue(value, name);
    }
    if (t->options.shouldSetCookies && !fields.valueForHTTPHeaderField("Cookie")) {
      const auto cookies = HTTPCookieStorage::sharedHTTPCookieStorage().cookiesForURL(*request.url);
      const HTTPHeaderFields cookieFields = requestHeaderFieldsWithCookies(cookies);
      for (const auto& [name, value] : cookieFields.fields()) fields.setValue(value, name);
    }
    if (!fields.valueForHTTPHeaderField("Expect")) t->headerList = curl_slist_append(t->headerList, "Expect:");
    for (const auto& [name, value] : fields.fields()) {
      if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) continue;
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headerList = curl_slist_append(t->headerList, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headerList);
    t->lastActivity = Clock::now();
    curl_multi_add_handle(multi_, easy);
  }

  void endHop(Transfer* t) {
    if (t->easy) {
      curl_multi_remove_handle(multi_, t->easy);
      curl_easy_cleanup(t->easy);
      t->easy = nullptr;
    }
    if (t->headerList) {
      curl_slist_free_all(t->headerList);
      t->headerList = nullptr;
    }
    if (t->bodyFile) {
      std::fclose(t->bodyFile);
      t->bodyFile = nullptr;
    }
  }

  void finish(Transfer* t, QILOptionalError error) {
    endHop(t);
    auto client = std::move(t->client);
    transfers_.erase(t->id);  // `t` is gone from here on
    if (client) client->loadDidFinish(std::move(error));
  }

  void done(Transfer* t, CURLcode result) {
    if (t->failure) {
      finish(t, urlLoadingError(*t->failure));
    } else if (result != CURLE_OK) {
      finish(t, urlLoadingError(errorCodeForCurl(result)));
    } else if (!t->responseHandled) {
      if (!t->headComplete || !t->parsed) {
        finish(t, urlLoadingError(NSURLErrorBadServerResponse));
        return;
      }
      t->finishedBeforeDecision = true;
      handleHead(t);
      continueAfterDecision(t);
    } else {
      finish(t, std::nullopt);
    }
  }

  // After a decision that lets the load go on: unpause it, or end it when it ended meanwhile.
  void continueAfterDecision(Transfer* t) {
    if (t->awaitingDecision) return;
    if (t->finishedBeforeDecision) {
      finish(t, std::nullopt);
      return;
    }
    applyPause(t);
  }

  void applyPause(Transfer* t) {
    if (!t->easy || t->finishedBeforeDecision) return;
    const bool want = t->suspended || t->awaitingDecision;
    if (want == t->paused) return;
    t->paused = want;
    curl_easy_pause(t->easy, want ? CURLPAUSE_ALL : CURLPAUSE_CONT);
  }

  void reportUpload(Transfer* t, std::int64_t sent) {
    if (sent <= t->uploadReported || !t->client) return;
    const std::int64_t now = std::min(sent, t->bodySize);
    if (now <= t->uploadReported) return;
    t->client->loadDidSendBodyData(now - t->uploadReported, now, t->bodySize);
    t->uploadReported = now;
  }

  // The head of the final answer of this hop is there: a redirect to decide, or the response.
  void handleHead(Transfer* t) {
    t->responseHandled = true;
    if (t->bodySize > 0 && t->easy) {
      curl_off_t sent = 0;
      curl_easy_getinfo(t->easy, CURLINFO_SIZE_UPLOAD_T, &sent);
      reportUpload(t, static_cast<std::int64_t>(sent));
    }
    const HTTPURLResponse& response = t->parsed->response;
    if (isRedirectStatus(response.statusCode) && t->request.url) {
      if (auto location = response.allHeaderFields.valueForHTTPHeaderField("Location")) {
        if (auto target = resolveLocation(*t->request.url, *location)) {
          t->awaitingDecision = true;
          const std::uint64_t serial = ++t->decisionSerial;
          const std::uint64_t id = t->id;
          t->client->loadWillRedirect(response, redirectedRequest(t->request, response.statusCode, *target),
                                      [id, serial](std::optional<URLRequest> next) {
                                        Engine& engine = shared();
                                        engine.post([&engine, id, serial, next = std::move(next)]() mutable {
                                          engine.redirectDecided(id, serial, std::move(next));
                                        });
                                      });
          return;
        }
      }
    }
    askForResponse(t);
  }

  // Asks the client about the final response. A client that answers at once, on this thread,
  // lets the body flow without a pause and a turn of the loop.
  void askForResponse(Transfer* t) {
    struct Inline {
      std::atomic<bool> open{true};
      bool decided = false, allow = false;
    };
    auto answer = std::make_shared<Inline>();
    t->awaitingDecision = true;
    const std::uint64_t serial = ++t->decisionSerial;
    const std::uint64_t id = t->id;
    t->client->loadDidReceiveResponse(t->parsed->response, [id, serial, answer](bool allow) {
      Engine& engine = shared();
      if (answer->open && std::this_thread::get_id() == engine.threadId_) {
        answer->decided = true;
        answer->allow = allow;
        return;
      }
      engine.post([&engine, id, serial, allow] { engine.responseDecided(id, serial, allow); });
    });
    answer->open = false;
    if (!answer->decided) return;
    if (!answer->allow) {  // ended from the loop: this may run inside a libcurl callback
      post([this, id, serial] { responseDecided(id, serial, false); });
      return;
    }
    t->awaitingDecision = false;  // the caller goes on (or ends a load that ended meanwhile)
  }

  // MARK: libcurl callbacks (engine thread, inside curl_multi_perform or curl_easy_pause)

  static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    const std::size_t length = size * count;
    t->lastActivity = Clock::now();
    std::string_view line(buffer, length);
    if (line.substr(0, 5) == "HTTP/") {
      t->head.assign(line);
      t->headComplete = false;
      return length;
    }
    if (t->headComplete) return length;  // trailers
    if (line == "\r\n" || line == "\n") {
      auto parsed = HTTPResponseHead::parse(t->head, t->request.url);
      if (!parsed) {
        t->failure = NSURLErrorBadServerResponse;
        return 0;
      }
      if (parsed->response.statusCode < 200) {  // 100 Continue and other interim answers
        t->head.clear();
        return length;
      }
      t->headComplete = true;
      if (t->options.shouldSetCookies && t->request.url) {
        storeCookiesFromResponse(HTTPCookieStorage::sharedHTTPCookieStorage(), parsed->setCookieValues,
                                 *t->request.url, secondsSince1970());
      }
      t->parsed = std::move(parsed);
      return length;
    }
    if (t->head.size() + length > 256 * 1024) {
      t->failure = NSURLErrorBadServerResponse;
      return 0;
    }
    t->head.append(line);
    return length;
  }

  static std::size_t onWrite(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    const std::size_t length = size * count;
    t->lastActivity = Clock::now();
    if (!t->responseHandled) {
      if (!t->headComplete || !t->parsed) {
        t->failure = NSURLErrorBadServerResponse;
        return 0;
      }
      shared().handleHead(t);
    }
    if (t->awaitingDecision || t->suspended) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (length == 0 || !t->client) return length;
    if (!t->client->loadDidReceiveData(QILBytes(buffer, buffer + length))) {
      t->failure = NSURLErrorCannotWriteToFile;
      return 0;
    }
    return length;
  }

  static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* data) {
    auto* t = static_cast<Transfer*>(data);
    const std::size_t capacity = size * count;
    t->lastActivity = Clock::now();
    if (t->bodyFile) {
      const std::size_t got = std::fread(buffer, 1, capacity, t->bodyFile);
      if (got == 0 && std::ferror(t->bodyFile)) return CURL_READFUNC_ABORT;
      return got;
    }
    const std::size_t left = t->body.size() - t->bodyOffset;
    const std::size_t n = std::min(left, capacity);
    std::copy_n(t->body.data() + t->bodyOffset, n, buffer);
    t->bodyOffset += n;
    return n;
  }

  static int onProgress(void* data, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(data);
    if (downloaded != t->lastDownloaded) {
      t->lastDownloaded = downloaded;
      t->lastActivity = Clock::now();
    }
    if (uploaded > t->uploadReported) {
      t->lastActivity = Clock::now();
      if (!t->responseHandled) shared().reportUpload(t, static_cast<std::int64_t>(uploaded));
    }
    return 0;
  }

  CURLM* multi_ = nullptr;
  std::thread::id threadId_;  // set before any command can run
  std::atomic<std::uint64_t> nextId_{0};
  std::mutex commandsMutex_;  // guards commands_ alone; never held while a command runs
  std::vector<std::function<void()>> commands_;
  // Engine thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::optional<std::string> caFile_;
};

}  // namespace

std::shared_ptr<URLLoad> URLLoad::start(URLRequest request, URLLoadOptions options,
                                        std::shared_ptr<URLLoadClient> client) {
  Engine& engine = Engine::shared();
  auto load = std::make_shared<URLLoad>(engine.nextIdentifier());
  engine.post([&engine, id = load->identifier(), request = std::move(request), options = std::move(options),
               client = std::move(client)]() mutable {
    engine.begin(id, std::move(request), std::move(options), std::move(client));
  });
  return load;
}

void URLLoad::cancel() {
  Engine& engine = Engine::shared();
  engine.post([&engine, id = identifier_] { engine.cancel(id); });
}

void URLLoad::suspend() {
  Engine& engine = Engine::shared();
  engine.post([&engine, id = identifier_] { engine.setSuspended(id, true); });
}

void URLLoad::resume() {
  Engine& engine = Engine::shared();
  engine.post([&engine, id = identifier_] { engine.setSuspended(id, false); });
}

void setURLLoadingTrustedCertificatesFile(std::optional<std::string> path) {
  Engine& engine = Engine::shared();
  engine.post([&engine, path = std::move(path)]() mutable { engine.setTrustedCertificates(std::move(path)); });
}

}  // namespace platform
