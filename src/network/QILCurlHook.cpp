// Contents: the originals -- per-handle record -- one observed transfer -- callback wrappers --
// the hooks -- installation.
#include "network/QILCurlHook.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/QILHTTPHead.h"
#include "network/QILNetworkObserver.h"
#include "platform/urlloading/AgentCurlScope.h"
#include "platform/dispatch/BatchQueue.h"
#include "platform/objc/ImportTable.h"

namespace {

// ---- the originals ----------------------------------------------------------------------------

struct Curl {
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*perform)(CURL*) = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  void (*reset)(CURL*) = nullptr;
  CURL* (*duphandle)(CURL*) = nullptr;
  CURLcode (*getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*strerror)(CURLcode) = nullptr;
  CURLMcode (*multiAdd)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multiRemove)(CURLM*, CURL*) = nullptr;
  CURLMsg* (*multiInfoRead)(CURLM*, int*) = nullptr;
};

// Every libcurl loaded in the process has a table of its own (a program may load a second
// flavour beside the agent's, say libcurl-gnutls through a module it loads later): a slot of an
// object that links one is pointed at hooks that call that one. Table 0 is the libcurl that
// defines curl_easy_perform in the global scope. Each is resolved and published (release)
// before any import entry points at its hooks; a hook reaches it through the acquire load,
// which orders the resolution before its use even though the hook was entered through a plain
// load of the rewritten entry.
constexpr int kMaxLibraries = 4;
Curl tables[kMaxLibraries];
std::atomic<int> publishedTables{0};

// The library whose hook entry the thread is in; table 0 outside of one.
thread_local const Curl* tCurl = nullptr;

const Curl& curl() {
  if (tCurl != nullptr) return *tCurl;
  publishedTables.load(std::memory_order_acquire);
  return tables[0];
}

// Entered through the hooks of library `index`: the calls on the way go to that library.
class UsingLibrary {
 public:
  explicit UsingLibrary(int index) : previous_(tCurl) {
    publishedTables.load(std::memory_order_acquire);
    tCurl = &tables[index];
  }
  ~UsingLibrary() { tCurl = previous_; }
  UsingLibrary(const UsingLibrary&) = delete;
  UsingLibrary& operator=(const UsingLibrary&) = delete;

 private:
  const Curl* previous_;
};

// The libcurl whose functions are the originals: the one that defines curl_easy_perform in
// the global scope. A program built without PIE that takes a function's address makes its own
// PLT stub the global definition; the library is then found among the loaded objects by name.
void* libcurlHandle() {
  void* global = ::dlsym(RTLD_DEFAULT, "curl_easy_perform");
  Dl_info info{};
  if (global != nullptr && ::dladdr(global, &info) != 0 && info.dli_fname != nullptr &&
      std::strstr(info.dli_fname, "libcurl") != nullptr) {
    if (void* handle = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD)) return handle;
  }
  std::string found;
  ::dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) {
        auto* name = static_cast<std::string*>(data);
        if (object->dlpi_name != nullptr && std::strstr(object->dlpi_name, "/libcurl") != nullptr) {
          *name = object->dlpi_name;
          return 1;
        }
        return 0;
      },
      &found);
  return found.empty() ? nullptr : ::dlopen(found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
}

template <typename F>
bool resolve(void* library, F& function, const char* name) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

std::atomic<QILNetworkRecorder*>& recorderSlot() {
  static std::atomic<QILNetworkRecorder*> slot{nullptr};
  return slot;
}

QILNetworkRecorder& recorder() {
  QILNetworkRecorder* chosen = recorderSlot().load(std::memory_order_acquire);
  return chosen != nullptr ? *chosen : QILNetworkRecorder::defaultRecorder();
}

// ---- per-handle record ------------------------------------------------------------------------

enum class MethodHint { Get, Post, Head, Put };

// What the app set on a handle, with libcurl's defaults for what it did not set.
struct AppOptions {
  curl_write_callback write = nullptr;
  void* writeData = stdout;
  curl_write_callback header = nullptr;
  void* headerData = nullptr;
  curl_read_callback read = nullptr;
  void* readData = stdin;
  curl_debug_callback debug = nullptr;
  void* debugData = nullptr;
  long verbose = 0;
  FILE* err = stderr;
  char* errorBuffer = nullptr;
  // Only used when a transfer fails before any request head was sent.
  std::string url;
  std::string customRequest;
  MethodHint method = MethodHint::Get;
  const curl_slist* headers = nullptr;
  // Request body given as post fields: the app's memory (valid during the transfer, as libcurl
  // requires) or a copy of our own for CURLOPT_COPYPOSTFIELDS.
  const char* postFields = nullptr;
  std::shared_ptr<std::string> copiedPostFields;
  curl_off_t postFieldSize = -1;
};

struct Observed;

struct HandleState {
  CURL* handle = nullptr;
  const Curl* library = nullptr;  // the libcurl the handle belongs to
  AppOptions app;
  std::unique_ptr<Observed> transfer;  // the observed transfer in progress
  ~HandleState();
};

// The handles the app configured since install. A handle is used by one thread at a time
// (libcurl's rule), so a state is touched only by the thread driving its handle; the lock
// guards the map alone and is never held while calling out.
class HandleTable {
 public:
  HandleState& stateFor(CURL* handle) {
    std::lock_guard lock(mutex_);
    std::unique_ptr<HandleState>& slot = states_[handle];
    if (!slot) {
      slot = std::make_unique<HandleState>();
      slot->handle = handle;
      slot->library = &curl();
    }
    return *slot;
  }
  HandleState* find(CURL* handle) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(handle);
    return it == states_.end() ? nullptr : it->second.get();
  }
  std::unique_ptr<HandleState> take(CURL* handle) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(handle);
    if (it == states_.end()) return nullptr;
    std::unique_ptr<HandleState> state = std::move(it->second);
    states_.erase(it);
    return state;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<CURL*, std::unique_ptr<HandleState>> states_;
};

HandleTable& handles() {
  static HandleTable* const table = new HandleTable();  // lives as long as the process
  return *table;
}

// Transfers in progress, so that the multi hooks skip the table while nothing is observed.
std::atomic<int> activeTransfers{0};

// ---- one observed transfer --------------------------------------------------------------------
// The app's thread only takes its transfer's events down (Observed below); a Transfer, on a
// queue of the background lane, reads the request and response out of them and records them,
// each event at the time it happened. Parsing and recording on the app's thread cost a quick
// loopback GET a sixth more time.

QILPayload payloadOf(QILBytes& bytes) {
  if (bytes.empty()) return nullptr;
  return std::make_shared<const QILBytes>(std::move(bytes));
}

void append(QILBytes& bytes, const char* data, std::size_t size) {
  bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(data),
               reinterpret_cast<const std::uint8_t*>(data) + size);
}

void append(QILBytes& bytes, std::string_view data) { append(bytes, data.data(), data.size()); }

// One callback of a transfer, as the app's thread took it down.
struct TransferEvent {
  enum class Kind : std::uint8_t { HeaderOut, DataOut, Read, HeaderLine, Body, End };
  Kind kind = Kind::Body;
  double at = 0;  // seconds since 1970
  // The callback's bytes, in the bytes of the events' batch (DataOut: only when the read
  // callback is not wrapped).
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t size = 0;  // DataOut: the bytes sent
  // HeaderOut: the URL the head goes to, and (with the head's first piece) the post fields the
  // app set, if any (its memory is the app's, valid only during the transfer).
  std::string url;
  std::optional<std::string> postFields;
  // End.
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  bool withoutMessage = false;  // left its multi handle without a done message
  std::string failure;          // the error text, for a failed transfer
  // The request as the options describe it: for a transfer that failed, was cancelled or never
  // sent a whole head.
  std::optional<platform::URLRequest> fromOptions;
};

struct Transfer {
  const char* mechanism;
  bool wrapsRead = false;
  std::string requestID;  // made with the first event read, off the app's thread

  // The current hop.
  std::string headOut;                            // request head bytes so far
  std::optional<platform::URLRequest> request;    // once the head is complete
  bool requestRecorded = false;
  std::optional<std::int64_t> expectedBodySize;   // none: unknown until the response begins
  QILBytes sentBody;                              // DATA_OUT before the request was recorded
  QILBytes readBody;                              // the read callback's data, likewise
  std::int64_t sentTotal = 0;
  QILHTTPResponseHeadReader reader;
  std::optional<platform::HTTPURLResponse> pendingResponse;
  bool responseRecorded = false;
  std::int64_t expectedResponseSize = -1;
  QILBytes body;
  // The response that ended the previous hop, handed over with the next request.
  std::optional<platform::HTTPURLResponse> redirectFrom;
  std::optional<std::string> postFields;  // as the app's options held them at the head's start

  Transfer(const char* kind, bool read) : mechanism(kind), wrapsRead(read) {}

  // One event of a batch whose callbacks' bytes are `bytes`.
  void replay(TransferEvent& event, std::string_view bytes) {
    if (requestID.empty()) requestID = QILNetworkObserver::nextRequestID();
    const QILNetworkRecorder::EventTimeScope at(event.at);
    const std::string_view data = bytes.substr(event.offset, event.length);
    switch (event.kind) {
      case TransferEvent::Kind::HeaderOut:
        onHeaderOut(event, data);
        break;
      case TransferEvent::Kind::DataOut:
        if (!requestRecorded && !wrapsRead) append(sentBody, data);
        onDataOut(event.size);
        break;
      case TransferEvent::Kind::Read:
        if (!requestRecorded) append(readBody, data);
        break;
      case TransferEvent::Kind::HeaderLine:
        onHeaderLine(data);
        break;
      case TransferEvent::Kind::Body:
        onBody(data);
        break;
      case TransferEvent::Kind::End:
        finish(event);
        break;
    }
  }

  void recordRequest() {
    if (!request) return;
    QILBytes& bodyBytes = !readBody.empty() ? readBody : sentBody;
    if (!bodyBytes.empty()) request->HTTPBody = std::move(bodyBytes);
    recorder().recordRequestWillBeSentWithRequestID(requestID, *request, redirectFrom);
    recorder().recordMechanism(mechanism, requestID);
    redirectFrom.reset();
    requestRecorded = true;
    if (sentTotal > 0) recorder().recordDataSentWithRequestID(requestID, sentTotal, sentTotal);
    sentBody.clear();
    readBody.clear();
  }

  void recordPendingResponse() {
    if (!pendingResponse) return;
    recorder().recordResponseReceivedWithRequestID(requestID, pendingResponse);
    pendingResponse.reset();
    responseRecorded = true;
  }

  // The previous hop is over (a followed redirect, or a retry after an answer): close it.
  void startNextHop() {
    if (!requestRecorded) recordRequest();
    if (responseRecorded) {
      recorder().recordLoadingFinishedWithRequestID(requestID, payloadOf(body));
    } else {
      redirectFrom = std::move(pendingResponse);
    }
    headOut.clear();
    request.reset();
    requestRecorded = false;
    expectedBodySize.reset();
    sentBody.clear();
    readBody.clear();
    sentTotal = 0;
    reader = QILHTTPResponseHeadReader();
    pendingResponse.reset();
    responseRecorded = false;
    expectedResponseSize = -1;
    body.clear();
  }

  // The request head is complete: record it now when its body is already known.
  void headComplete(const TransferEvent& event) {
    std::optional<QILHTTPRequestHead> head = QILHTTPRequestHead::parse(headOut);
    if (!head) return;
    platform::URLRequest made;
    made.url = platform::URL::URLWithString(event.url);
    made.HTTPMethod = head->method;
    made.allHTTPHeaderFields = head->fields;
    request = std::move(made);

    const std::optional<std::string> length = head->fields.valueForHTTPHeaderField("Content-Length");
    const std::optional<std::string> encoding = head->fields.valueForHTTPHeaderField("Transfer-Encoding");
    if (encoding) {
      expectedBodySize.reset();
    } else if (length) {
      char* end = nullptr;
      const long long size = std::strtoll(length->c_str(), &end, 10);
      expectedBodySize = (end != length->c_str() && *end == '\0' && size >= 0) ? std::optional<std::int64_t>(size) : std::nullopt;
    } else {
      expectedBodySize = 0;
    }
    if (expectedBodySize == 0) {
      recordRequest();
    } else if (expectedBodySize && !wrapsRead && postFields) {
      if (static_cast<std::int64_t>(postFields->size()) >= *expectedBodySize) {
        // The post fields are the body; DATA_OUT of the same bytes follows as Sending Body.
        append(sentBody, postFields->data(), static_cast<std::size_t>(*expectedBodySize));
        recordRequest();
      }
    }
  }

  void onHeaderOut(TransferEvent& event, std::string_view data) {
    if (event.postFields) postFields = std::move(event.postFields);
    if (request && (pendingResponse || responseRecorded)) startNextHop();
    if (request && requestRecorded) return;  // more of a head already taken
    if (request) {                           // the head again (a retry on a fresh connection)
      request.reset();
      headOut.clear();
    }
    headOut += data;
    if (headOut.find("\r\n\r\n") != std::string::npos || headOut.find("\n\n") != std::string::npos) headComplete(event);
  }

  void onDataOut(std::size_t size) {
    sentTotal += static_cast<std::int64_t>(size);
    if (requestRecorded) {
      recorder().recordDataSentWithRequestID(requestID, static_cast<std::int64_t>(size), sentTotal);
    } else if (expectedBodySize && sentTotal >= *expectedBodySize) {
      recordRequest();
    }
  }

  void onHeaderLine(std::string_view line) {
    if (responseRecorded) return;  // trailers
    if (std::optional<QILHTTPResponseHeadReader::Head> head = reader.feed(line)) {
      // A final answer ends the request's body ("100 Continue" comes before it).
      if (!head->informational()) {
        if (request && !requestRecorded) recordRequest();
        pendingResponse = head->response(request ? request->url : std::nullopt);
        expectedResponseSize = pendingResponse->expectedContentLength;
      }
    }
  }

  void onBody(std::string_view data) {
    recordPendingResponse();
    append(body, data);
    recorder().recordDataReceivedWithRequestID(requestID, static_cast<std::int64_t>(data.size()));
  }

  void finish(TransferEvent& event) {
    bool cancelled = event.cancelled;
    if (event.withoutMessage) {
      // Finished when its response is complete as far as the response says, cancelled otherwise.
      const bool answered = responseRecorded || pendingResponse;
      cancelled = !(answered && (expectedResponseSize < 0 || static_cast<std::int64_t>(body.size()) >= expectedResponseSize));
    }
    if (!requestRecorded) {
      if (!request) request = std::move(event.fromOptions);
      recordRequest();
    }
    recordPendingResponse();
    if (event.result == CURLE_OK && !cancelled) {
      recorder().recordLoadingFinishedWithRequestID(requestID, payloadOf(body));
      return;
    }
    QILError error{"libcurl", static_cast<std::int64_t>(event.result), {}};
    if (cancelled) {
      error.code = -999;
      error.failureReason = "cancelled";
    } else {
      error.failureReason = std::move(event.failure);
    }
    recorder().recordLoadingFailedWithRequestID(requestID, error);
  }
};

// Where the transfers' events are read and recorded, in the order they were handed over.
platform::BatchQueue& transferQueue() {
  static platform::BatchQueue* const queue = new platform::BatchQueue(
      platform::Queue::serial(".network.curl", platform::Queue::Lane::background), QILNetworkRecorder::kGather);
  return *queue;
}

// An observed transfer on the app's thread: its events, handed over in batches.
struct Observed {
  // Events wait at most this long, or until they hold this many bytes, before they go.
  static constexpr double kHoldSeconds = 0.01;
  static constexpr std::size_t kHoldBytes = 1u << 20;
  // A GET's: the head, a few header lines, a body, the end.
  static constexpr std::size_t kTypicalEvents = 12;
  static constexpr std::size_t kTypicalBytes = 1024;

  std::shared_ptr<Transfer> transfer;
  bool wrapsRead = false;
  bool headSent = false;  // a HEADER_OUT came
  bool inHead = false;    // the last event was a piece of a request head
  std::vector<TransferEvent> pending;
  std::string bytes;  // the pending events' bytes, one after another
  double heldSince = 0;

  Observed(const char* mechanism, bool read) : transfer(std::make_shared<Transfer>(mechanism, read)), wrapsRead(read) {}

  TransferEvent& add(TransferEvent::Kind kind, const char* data = nullptr, std::size_t size = 0) {
    const double at = QILNetworkRecorder::eventTime();
    if (!pending.empty() && (at - heldSince > kHoldSeconds || bytes.size() > kHoldBytes)) handOver();
    if (pending.empty()) heldSince = at;
    if (pending.capacity() == 0) pending.reserve(kTypicalEvents);
    TransferEvent& event = pending.emplace_back();
    inHead = kind == TransferEvent::Kind::HeaderOut;
    event.kind = kind;
    event.at = at;
    if (data != nullptr) {
      if (bytes.empty()) bytes.reserve(std::max<std::size_t>(size, kTypicalBytes));
      event.offset = bytes.size();
      event.length = size;
      bytes.append(data, size);
    }
    return event;
  }

  void handOver() {
    if (pending.empty()) return;
    transferQueue().post([transfer = transfer, events = std::move(pending), bytes = std::move(bytes)]() mutable {
      for (TransferEvent& event : events) transfer->replay(event, bytes);
    });
    pending = {};
    bytes = {};
  }
};

// The request as the options describe it, for a transfer that failed before sending one.
platform::URLRequest requestFromOptions(const AppOptions& app) {
  platform::URLRequest made;
  made.url = platform::URL::URLWithString(app.url);
  if (!made.url && !app.url.empty()) made.url = platform::URL::URLWithString("http://" + app.url);
  if (!app.customRequest.empty()) {
    made.HTTPMethod = app.customRequest;
  } else {
    switch (app.method) {
      case MethodHint::Get: made.HTTPMethod = "GET"; break;
      case MethodHint::Post: made.HTTPMethod = "POST"; break;
      case MethodHint::Head: made.HTTPMethod = "HEAD"; break;
      case MethodHint::Put: made.HTTPMethod = "PUT"; break;
    }
  }
  for (const curl_slist* item = app.headers; item != nullptr; item = item->next) {
    if (item->data == nullptr) continue;
    const std::string_view line(item->data);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    made.allHTTPHeaderFields.setValue(std::string(value), line.substr(0, colon));
  }
  return made;
}

// ---- callback wrappers --------------------------------------------------------------------------
// Each calls what libcurl itself would have called without the hooks, with the app's user data,
// and returns its answer unchanged.

std::size_t appWrite(const AppOptions& app, char* data, std::size_t size, std::size_t count, void* userData) {
  if (app.write != nullptr) return app.write(data, size, count, userData);
  return std::fwrite(data, size, count, static_cast<FILE*>(userData));
}

std::size_t wrapWrite(char* data, std::size_t size, std::size_t count, void* userData) {
  auto* state = static_cast<HandleState*>(userData);
  const std::size_t result = appWrite(state->app, data, size, count, state->app.writeData);
  if (state->transfer && result == size * count && result > 0) state->transfer->add(TransferEvent::Kind::Body, data, result);
  return result;
}

std::size_t wrapHeader(char* data, std::size_t size, std::size_t count, void* userData) {
  auto* state = static_cast<HandleState*>(userData);
  std::size_t result = size * count;
  // Without a header callback libcurl hands headers to the write callback when header data
  // was set, and drops them otherwise.
  if (state->app.header != nullptr) {
    result = state->app.header(data, size, count, state->app.headerData);
  } else if (state->app.headerData != nullptr) {
    result = appWrite(state->app, data, size, count, state->app.headerData);
  }
  if (state->transfer) state->transfer->add(TransferEvent::Kind::HeaderLine, data, size * count);
  return result;
}

std::size_t wrapRead(char* buffer, std::size_t size, std::size_t count, void* userData) {
  auto* state = static_cast<HandleState*>(userData);
  const std::size_t result = state->app.read(buffer, size, count, state->app.readData);
  // Only bytes: pause and abort codes are no data.
  if (state->transfer && result > 0 && result <= size * count) state->transfer->add(TransferEvent::Kind::Read, buffer, result);
  return result;
}

// The head's URL and the post fields, taken down while the app's memory is valid.
void takeHeadOut(HandleState& state, char* data, std::size_t size) {
  Observed& observed = *state.transfer;
  const bool headStarts = !observed.inHead;
  TransferEvent& event = observed.add(TransferEvent::Kind::HeaderOut, data, size);
  observed.headSent = true;
  char* url = nullptr;
  // A callback: libcurl may run it outside of any hook (curl_multi_perform).
  const Curl& c = state.library != nullptr ? *state.library : curl();
  if (c.getinfo(state.handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) event.url = url;
  // Once per head: a head may come in pieces.
  if (headStarts && !observed.wrapsRead && state.app.postFields != nullptr) {
    const std::size_t known = state.app.postFieldSize >= 0 ? static_cast<std::size_t>(state.app.postFieldSize)
                                                           : std::strlen(state.app.postFields);
    event.postFields.emplace(state.app.postFields, known);
  }
}

int wrapDebug(CURL* handle, curl_infotype type, char* data, std::size_t size, void* userData) {
  auto* state = static_cast<HandleState*>(userData);
  int result = 0;
  if (state->app.verbose != 0) {
    if (state->app.debug != nullptr) {
      result = state->app.debug(handle, type, data, size, state->app.debugData);
    } else if (type == CURLINFO_TEXT || type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT) {
      // libcurl's own verbose output.
      static const char prefixes[3][3] = {"* ", "< ", "> "};
      std::fwrite(prefixes[type], 2, 1, state->app.err);
      std::fwrite(data, size, 1, state->app.err);
    }
  }
  if (state->transfer) {
    if (type == CURLINFO_HEADER_OUT) {
      takeHeadOut(*state, data, size);
    } else if (type == CURLINFO_DATA_OUT) {
      Observed& observed = *state->transfer;
      TransferEvent& event = observed.add(TransferEvent::Kind::DataOut, observed.wrapsRead ? nullptr : data, size);
      event.size = size;
    }
  }
  return result;
}

void applyWrappers(HandleState& state) {
  const Curl& c = curl();
  c.setopt(state.handle, CURLOPT_WRITEFUNCTION, &wrapWrite);
  c.setopt(state.handle, CURLOPT_WRITEDATA, &state);
  c.setopt(state.handle, CURLOPT_HEADERFUNCTION, &wrapHeader);
  c.setopt(state.handle, CURLOPT_HEADERDATA, &state);
  c.setopt(state.handle, CURLOPT_DEBUGFUNCTION, &wrapDebug);
  c.setopt(state.handle, CURLOPT_DEBUGDATA, &state);
  c.setopt(state.handle, CURLOPT_VERBOSE, 1L);
  if (state.transfer->wrapsRead) {
    c.setopt(state.handle, CURLOPT_READFUNCTION, &wrapRead);
    c.setopt(state.handle, CURLOPT_READDATA, &state);
  }
}

void restoreAppOptions(CURL* handle, const AppOptions& app, bool read) {
  const Curl& c = curl();
  c.setopt(handle, CURLOPT_WRITEFUNCTION, app.write);
  c.setopt(handle, CURLOPT_WRITEDATA, app.writeData);
  c.setopt(handle, CURLOPT_HEADERFUNCTION, app.header);
  c.setopt(handle, CURLOPT_HEADERDATA, app.headerData);
  c.setopt(handle, CURLOPT_DEBUGFUNCTION, app.debug);
  c.setopt(handle, CURLOPT_DEBUGDATA, app.debugData);
  c.setopt(handle, CURLOPT_VERBOSE, app.verbose);
  if (read) {
    c.setopt(handle, CURLOPT_READFUNCTION, app.read);
    c.setopt(handle, CURLOPT_READDATA, app.readData);
  }
}

bool isHTTP(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return true;  // libcurl guesses; plain host names are HTTP
  std::string name = url.substr(0, scheme);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "http" || name == "https";
}

// The state of a handle that may be observed now, or null.
HandleState* observable(CURL* handle) {
  if (platform::AgentCurlScope::active()) return nullptr;
  HandleState* state = handles().find(handle);
  if (state == nullptr || state->transfer || !isHTTP(state->app.url)) return nullptr;
  return state;
}

void begin(HandleState& state, const char* mechanism) {
  state.transfer = std::make_unique<Observed>(mechanism, state.app.read != nullptr);
  activeTransfers.fetch_add(1, std::memory_order_relaxed);
  applyWrappers(state);
}

// `withoutMessage`: the handle left its multi handle without a done message (finished when its
// response is complete as far as the response says, cancelled otherwise).
void end(HandleState& state, CURLcode result, bool cancelled, bool withoutMessage = false) {
  if (!state.transfer) return;
  Observed& observed = *state.transfer;
  TransferEvent& event = observed.add(TransferEvent::Kind::End);
  event.result = result;
  event.cancelled = cancelled;
  event.withoutMessage = withoutMessage;
  // For a transfer whose request head never came whole (an ended transfer had its answer, so
  // its head was whole).
  if (!observed.headSent || result != CURLE_OK || cancelled || withoutMessage) {
    event.fromOptions = requestFromOptions(state.app);
  }
  if (result != CURLE_OK) {
    event.failure = state.app.errorBuffer != nullptr && state.app.errorBuffer[0] != '\0'
                        ? std::string(state.app.errorBuffer, strnlen(state.app.errorBuffer, CURL_ERROR_SIZE))
                        : std::string(curl().strerror(result));
  }
  observed.handOver();
  const bool read = observed.wrapsRead;
  state.transfer.reset();
  activeTransfers.fetch_sub(1, std::memory_order_relaxed);
  restoreAppOptions(state.handle, state.app, read);
}

void endWithoutMessage(HandleState& state) { end(state, CURLE_OK, false, true); }

HandleState::~HandleState() = default;

// ---- the hooks ------------------------------------------------------------------------------------

void recordOption(AppOptions& app, CURLoption option, long number, void* pointer, curl_off_t offset) {
  switch (option) {
    case CURLOPT_WRITEFUNCTION: app.write = reinterpret_cast<curl_write_callback>(pointer); return;
    case CURLOPT_WRITEDATA: app.writeData = pointer; return;
    case CURLOPT_HEADERFUNCTION: app.header = reinterpret_cast<curl_write_callback>(pointer); return;
    case CURLOPT_HEADERDATA: app.headerData = pointer; return;
    case CURLOPT_READFUNCTION: app.read = reinterpret_cast<curl_read_callback>(pointer); return;
    case CURLOPT_READDATA: app.readData = pointer; return;
    case CURLOPT_DEBUGFUNCTION: app.debug = reinterpret_cast<curl_debug_callback>(pointer); return;
    case CURLOPT_DEBUGDATA: app.debugData = pointer; return;
    case CURLOPT_VERBOSE: app.verbose = number != 0 ? 1 : 0; return;
    case CURLOPT_STDERR: app.err = pointer != nullptr ? static_cast<FILE*>(pointer) : stderr; return;
    case CURLOPT_ERRORBUFFER: app.errorBuffer = static_cast<char*>(pointer); return;
    case CURLOPT_URL: app.url = pointer != nullptr ? static_cast<const char*>(pointer) : ""; return;
    case CURLOPT_CUSTOMREQUEST:
      app.customRequest = pointer != nullptr ? static_cast<const char*>(pointer) : "";
      return;
    case CURLOPT_HTTPHEADER: app.headers = static_cast<const curl_slist*>(pointer); return;
    case CURLOPT_POSTFIELDS:
      app.postFields = static_cast<const char*>(pointer);
      app.copiedPostFields.reset();
      app.method = MethodHint::Post;
      return;
    case CURLOPT_COPYPOSTFIELDS:
      if (pointer == nullptr) {
        app.copiedPostFields.reset();
        app.postFields = nullptr;
      } else {
        const auto* text = static_cast<const char*>(pointer);
        const std::size_t size = app.postFieldSize >= 0 ? static_cast<std::size_t>(app.postFieldSize) : std::strlen(text);
        app.copiedPostFields = std::make_shared<std::string>(text, size);
        app.postFields = app.copiedPostFields->data();
      }
      app.method = MethodHint::Post;
      return;
    case CURLOPT_POSTFIELDSIZE: app.postFieldSize = number; return;
    case CURLOPT_POSTFIELDSIZE_LARGE: app.postFieldSize = offset; return;
    case CURLOPT_POST: app.method = number != 0 ? MethodHint::Post : MethodHint::Get; return;
    case CURLOPT_HTTPGET: if (number != 0) app.method = MethodHint::Get; return;
    case CURLOPT_NOBODY: app.method = number != 0 ? MethodHint::Head : MethodHint::Get; return;
    case CURLOPT_UPLOAD: app.method = number != 0 ? MethodHint::Put : MethodHint::Get; return;
    default: return;
  }
}

// Options the hooks replace during an observed transfer.
bool isWrapped(CURLoption option, bool wrapsRead) {
  switch (option) {
    case CURLOPT_WRITEFUNCTION:
    case CURLOPT_WRITEDATA:
    case CURLOPT_HEADERFUNCTION:
    case CURLOPT_HEADERDATA:
    case CURLOPT_DEBUGFUNCTION:
    case CURLOPT_DEBUGDATA:
    case CURLOPT_VERBOSE:
      return true;
    case CURLOPT_READFUNCTION:
    case CURLOPT_READDATA:
      return wrapsRead;
    default:
      return false;
  }
}

bool isTracked(CURLoption option) {
  switch (option) {
    case CURLOPT_WRITEFUNCTION: case CURLOPT_WRITEDATA: case CURLOPT_HEADERFUNCTION: case CURLOPT_HEADERDATA:
    case CURLOPT_READFUNCTION: case CURLOPT_READDATA: case CURLOPT_DEBUGFUNCTION: case CURLOPT_DEBUGDATA:
    case CURLOPT_VERBOSE: case CURLOPT_STDERR: case CURLOPT_ERRORBUFFER: case CURLOPT_URL:
    case CURLOPT_CUSTOMREQUEST: case CURLOPT_HTTPHEADER: case CURLOPT_POSTFIELDS: case CURLOPT_COPYPOSTFIELDS:
    case CURLOPT_POSTFIELDSIZE: case CURLOPT_POSTFIELDSIZE_LARGE: case CURLOPT_POST: case CURLOPT_HTTPGET:
    case CURLOPT_NOBODY: case CURLOPT_UPLOAD:
      return true;
    default:
      return false;
  }
}

CURLcode setoptWith(CURL* handle, CURLoption option, va_list arguments) {
  // Every option takes one argument: a long, a pointer (object, function, string, list, blob)
  // or a curl_off_t, told apart by the option's number.
  long number = 0;
  void* pointer = nullptr;
  curl_off_t offset = 0;
  const int kind = static_cast<int>(option) / 10000 * 10000;
  if (kind == CURLOPTTYPE_LONG) {
    number = va_arg(arguments, long);
  } else if (kind == CURLOPTTYPE_OFF_T) {
    offset = va_arg(arguments, curl_off_t);
  } else {
    pointer = va_arg(arguments, void*);
  }
  auto forward = [&] {
    if (kind == CURLOPTTYPE_LONG) return curl().setopt(handle, option, number);
    if (kind == CURLOPTTYPE_OFF_T) return curl().setopt(handle, option, offset);
    return curl().setopt(handle, option, pointer);
  };
  if (handle == nullptr || !isTracked(option) || platform::AgentCurlScope::active()) return forward();

  HandleState& state = handles().stateFor(handle);
  if (state.transfer && isWrapped(option, state.transfer->wrapsRead)) {
    // The hooks' own callback stays in place; the app's takes effect through it.
    recordOption(state.app, option, number, pointer, offset);
    return CURLE_OK;
  }
  const CURLcode result = forward();
  if (result == CURLE_OK) recordOption(state.app, option, number, pointer, offset);
  return result;
}

CURLcode hookPerform(CURL* handle) {
  if (!QILNetworkObserver::isEnabled()) return curl().perform(handle);
  HandleState* state = observable(handle);
  if (state == nullptr) return curl().perform(handle);
  begin(*state, "libcurl easy");
  const CURLcode result = curl().perform(handle);
  end(*state, result, false);
  return result;
}

void hookReset(CURL* handle) {
  if (HandleState* state = handles().find(handle)) {
    end(*state, CURLE_OK, true);
    state->app = AppOptions();
  }
  curl().reset(handle);
}

CURL* hookDuphandle(CURL* handle) {
  CURL* copy = curl().duphandle(handle);
  if (copy == nullptr) return copy;
  if (HandleState* state = handles().find(handle)) {
    HandleState& made = handles().stateFor(copy);
    made.app = state->app;
    // A copy made mid-transfer would carry the hooks' callbacks: give it the app's.
    if (state->transfer) restoreAppOptions(copy, made.app, state->transfer->wrapsRead);
  }
  return copy;
}

void hookCleanup(CURL* handle) {
  if (std::unique_ptr<HandleState> state = handles().take(handle)) endWithoutMessage(*state);
  curl().cleanup(handle);
}

CURLMcode hookMultiAdd(CURLM* multi, CURL* handle) {
  const CURLMcode result = curl().multiAdd(multi, handle);
  if (result != CURLM_OK || !QILNetworkObserver::isEnabled()) return result;
  if (HandleState* state = observable(handle)) begin(*state, "libcurl multi");
  return result;
}

CURLMcode hookMultiRemove(CURLM* multi, CURL* handle) {
  if (activeTransfers.load(std::memory_order_relaxed) > 0) {
    if (HandleState* state = handles().find(handle)) endWithoutMessage(*state);
  }
  return curl().multiRemove(multi, handle);
}

CURLMsg* hookMultiInfoRead(CURLM* multi, int* queued) {
  CURLMsg* message = curl().multiInfoRead(multi, queued);
  if (message != nullptr && message->msg == CURLMSG_DONE && activeTransfers.load(std::memory_order_relaxed) > 0) {
    if (HandleState* state = handles().find(message->easy_handle)) end(*state, message->data.result, false);
  }
  return message;
}

// The entries of library L: each says which library the calls on its way go to.
//
// setopt has libcurl's own signature, whose last named parameter is an enumeration: va_start on
// it is sound when the enumeration is an int-sized type, which promotion leaves as it is (clang
// warns on any enumeration there).
static_assert(sizeof(CURLoption) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
template <int L>
struct Entries {
  static CURLcode setopt(CURL* handle, CURLoption option, ...) {
    va_list arguments;
    va_start(arguments, option);
    UsingLibrary use(L);
    const CURLcode result = setoptWith(handle, option, arguments);
    va_end(arguments);
    return result;
  }
  static CURLcode perform(CURL* handle) {
    UsingLibrary use(L);
    return hookPerform(handle);
  }
  static void cleanup(CURL* handle) {
    UsingLibrary use(L);
    hookCleanup(handle);
  }
  static void reset(CURL* handle) {
    UsingLibrary use(L);
    hookReset(handle);
  }
  static CURL* duphandle(CURL* handle) {
    UsingLibrary use(L);
    return hookDuphandle(handle);
  }
  static CURLMcode multiAdd(CURLM* multi, CURL* handle) {
    UsingLibrary use(L);
    return hookMultiAdd(multi, handle);
  }
  static CURLMcode multiRemove(CURLM* multi, CURL* handle) {
    UsingLibrary use(L);
    return hookMultiRemove(multi, handle);
  }
  static CURLMsg* multiInfoRead(CURLM* multi, int* queued) {
    UsingLibrary use(L);
    return hookMultiInfoRead(multi, queued);
  }
  static std::vector<platform::ImportTable::Replacement> replacements() {
    return {
        {"curl_easy_setopt", reinterpret_cast<void*>(&setopt)},
        {"curl_easy_perform", reinterpret_cast<void*>(&perform)},
        {"curl_easy_cleanup", reinterpret_cast<void*>(&cleanup)},
        {"curl_easy_reset", reinterpret_cast<void*>(&reset)},
        {"curl_easy_duphandle", reinterpret_cast<void*>(&duphandle)},
        {"curl_multi_add_handle", reinterpret_cast<void*>(&multiAdd)},
        {"curl_multi_remove_handle", reinterpret_cast<void*>(&multiRemove)},
        {"curl_multi_info_read", reinterpret_cast<void*>(&multiInfoRead)},
    };
  }
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

std::vector<platform::ImportTable::Replacement> replacementsFor(int library) {
  static_assert(kMaxLibraries == 4);
  switch (library) {
    case 0: return Entries<0>::replacements();
    case 1: return Entries<1>::replacements();
    case 2: return Entries<2>::replacements();
    default: return Entries<3>::replacements();
  }
}

// A module loaded later (dlopen) may link libcurl, or a libcurl of its own: once it is loaded,
// the hooks go into it too. The loader's own entry is called, found once by name (not through
// an import slot, which may be this very hook).
void* (*realDlopen)(const char*, int) = nullptr;
// Set while install runs on this thread: its own dlopen calls come here too when the agent is
// linked into the program, whose slots are patched.
thread_local bool tInstalling = false;

void* hookDlopen(const char* file, int mode) {
  void* handle = realDlopen(file, mode);
  if (handle != nullptr && !tInstalling && QILCurlHook::installed()) QILCurlHook::install();
  return handle;
}

// ---- installation ---------------------------------------------------------------------------------

struct Library {
  std::uintptr_t base = 0;
  std::string fileName;  // "libcurl.so.4", as objects that link it name it
};

struct Installation {
  std::mutex mutex;  // install and uninstall; never held by a hook
  platform::ImportTable tables[kMaxLibraries];
  platform::ImportTable dlopenTable;
  std::vector<Library> libraries;  // index: the table
  std::atomic<bool> installed{false};
  std::vector<std::shared_ptr<QILNetworkRecorder>> recorders;  // kept: hooks may hold a raw pointer
};

Installation& installation() {
  static Installation* const made = new Installation();
  return *made;
}

std::string fileNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Resolves the library at `path` into table `index`.
bool resolveInto(int index, const std::string& path) {
  void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);  // kept open for the life of the process
  if (library == nullptr) return false;
  Curl& c = tables[index];
  return resolve(library, c.setopt, "curl_easy_setopt") && resolve(library, c.perform, "curl_easy_perform") &&
         resolve(library, c.cleanup, "curl_easy_cleanup") && resolve(library, c.reset, "curl_easy_reset") &&
         resolve(library, c.duphandle, "curl_easy_duphandle") && resolve(library, c.getinfo, "curl_easy_getinfo") &&
         resolve(library, c.strerror, "curl_easy_strerror") && resolve(library, c.multiAdd, "curl_multi_add_handle") &&
         resolve(library, c.multiRemove, "curl_multi_remove_handle") &&
         resolve(library, c.multiInfoRead, "curl_multi_info_read");
}

std::string objectPathOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// Adds every libcurl loaded since the last call (the global one first), while there is room.
void findLibraries(Installation& in) {
  std::vector<std::string> paths;
  if (in.libraries.empty()) {
    void* global = libcurlHandle();
    if (global == nullptr) return;
    void* perform = ::dlsym(global, "curl_easy_perform");
    const std::string path = perform != nullptr ? objectPathOf(perform) : "";
    if (path.empty()) return;
    paths.push_back(path);
  }
  ::dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) {
        if (object->dlpi_name != nullptr && std::strstr(object->dlpi_name, "/libcurl") != nullptr) {
          static_cast<std::vector<std::string>*>(data)->push_back(object->dlpi_name);
        }
        return 0;
      },
      &paths);
  for (const std::string& path : paths) {
    if (in.libraries.size() == static_cast<std::size_t>(kMaxLibraries)) return;
    const int index = static_cast<int>(in.libraries.size());
    if (!resolveInto(index, path)) continue;
    const std::uintptr_t base = platform::ImportTable::objectBaseOf(reinterpret_cast<const void*>(tables[index].perform));
    bool known = false;
    for (const Library& library : in.libraries) known = known || library.base == base;
    if (known) continue;
    in.libraries.push_back({base, fileNameOf(path)});
    publishedTables.store(index + 1, std::memory_order_release);
  }
}

// The library whose hooks an object gets: the one it names among its needed libraries; the
// global one when it names none (it reaches libcurl through another object).
int libraryFor(const Installation& in, std::uintptr_t base) {
  const std::vector<std::string> needed = platform::ImportTable::neededLibraries(base);
  for (std::size_t i = 1; i < in.libraries.size(); ++i) {
    for (const std::string& name : needed) {
      if (name == in.libraries[i].fileName) return static_cast<int>(i);
    }
  }
  return 0;
}

}  // namespace
bool QILCurlHook::install(std::shared_ptr<QILNetworkRecorder> recorder) {
  Installation& in = installation();
  std::lock_guard lock(in.mutex);
  tInstalling = true;
  struct Done {
    ~Done() { tInstalling = false; }
  } done;
  if (recorder) {
    recorderSlot().store(recorder.get(), std::memory_order_release);
    in.recorders.push_back(std::move(recorder));
  }
  findLibraries(in);
  if (in.libraries.empty()) return false;
  const std::uintptr_t own = platform::ImportTable::objectBaseOf(reinterpret_cast<const void*>(&hookPerform));
  const std::uintptr_t program = platform::ImportTable::mainProgramBase();
  auto isLibcurl = [&](std::uintptr_t base, std::string_view name) {
    for (const Library& library : in.libraries) {
      if (library.base == base) return true;
    }
    return name.find("/libcurl") != std::string_view::npos;
  };
  for (std::size_t index = 0; index < in.libraries.size(); ++index) {
    in.tables[index].patch(replacementsFor(static_cast<int>(index)), [&](std::uintptr_t base, std::string_view name) {
      // The agent's own shared library; linked into the program, the agent is the program.
      if (base == own && own != program) return false;
      if (isLibcurl(base, name)) return false;
      return libraryFor(in, base) == static_cast<int>(index);
    });
  }
  if (realDlopen == nullptr) realDlopen = reinterpret_cast<void* (*)(const char*, int)>(::dlsym(RTLD_DEFAULT, "dlopen"));
  if (realDlopen != nullptr) {
    in.dlopenTable.patch({{"dlopen", reinterpret_cast<void*>(&hookDlopen)}}, [&](std::uintptr_t base, std::string_view name) {
      if (base == own && own != program) return false;
      if (isLibcurl(base, name)) return false;
      return name.find("/libc.so") == std::string_view::npos && name.find("/ld-linux") == std::string_view::npos &&
             name.find("/libdl.so") == std::string_view::npos;
    });
  }
  in.installed.store(true, std::memory_order_release);
  return true;
}

void QILCurlHook::uninstall() {
  Installation& in = installation();
  std::lock_guard lock(in.mutex);
  for (platform::ImportTable& table : in.tables) table.restore();
  in.dlopenTable.restore();
  in.installed.store(false, std::memory_order_release);
}

bool QILCurlHook::installed() { return installation().installed.load(std::memory_order_acquire); }

std::size_t QILCurlHook::patchedSlotCount() {
  std::size_t count = 0;
  for (platform::ImportTable& table : installation().tables) count += table.patchedSlotCount();
  return count;
}

void QILCurlHook::flush() { transferQueue().sync([] {}); }
