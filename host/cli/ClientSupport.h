// What every client command of tallow-host shares: finding the serve process, reading its
// answers, calling an app's service through it, following an app's event stream, and waiting
// for Ctrl-C. Failures are reported on standard error as they happen ("tallow-host: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/QILTypes.h"
#include "host/common/ApiCodec.h"
#include "host/common/CommandLine.h"

namespace host {

// Reports a failure / a usage error on standard error and gives the exit status.
int fail(const std::string& message);
int usage(const std::string& message);

std::string dump(const QILJson& json, int indent = -1);
// A value of an object as text: strings as they are, other values as JSON, "" when absent.
std::string text(const QILJson& json, const char* key);
// Percent-encodes everything but unreserved characters (for a URL path segment).
std::string pathSegment(const std::string& text);

// Where the serve process is, from --host and --api, and the token it lets in (read from the
// api-token file of --data-dir or the default data folder).
struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string token;
  std::string describe() const { return host + ":" + std::to_string(port); }
};
std::optional<Endpoint> endpointOf(const Invocation& invocation, int& status);

// A GET of the API answered with a JSON object (failures reported, none then).
std::optional<QILJson> getJson(const Endpoint& endpoint, const std::string& path,
                               std::chrono::seconds timeout = std::chrono::seconds(10));
// A POST of a JSON object, answered with one (as getJson).
std::optional<QILJson> postJson(const Endpoint& endpoint, const std::string& path, const QILJson& body);

// One call of an app's service through the serve process. A progress bar follows it on a
// terminal. Failures of the way there (no serve process, unknown app, no answer in time, the
// app gone) are reported; none then. An answer with "errorCode" is an outcome like any other.
// Payloads travel as raw bytes both ways (never as base64 text).
struct CallOutcome {
  QILJson body = QILJson::object();
  QILPayload payload;             // none when left on the host
  std::uint64_t payloadSize = 0;  // the answer's payload, also when left on the host
  std::string payloadUrl;         // where a payload left on the host is fetched, once
  bool hasErrorCode() const { return body.is_object() && body.contains("errorCode"); }
};
struct CallOptions {
  // A local file sent as the call's payload, read as it is sent (request.payload is then
  // ignored); its size as the caller found it, which it must keep meanwhile.
  std::optional<std::string> uploadFile;
  std::uint64_t uploadSize = 0;
  // Leaves the answer's payload on the host for fetchPayload instead of reading it into memory.
  bool leavePayload = false;
};
std::optional<CallOutcome> callApp(const Endpoint& endpoint, const std::string& app, const CallRequest& request,
                                   const CallOptions& options = {});
// Fetches a payload left on the host, handing it to `sink` a slice at a time (a false return
// stops). Failures are reported; false then.
bool fetchPayload(const Endpoint& endpoint, const CallOutcome& outcome,
                  const std::function<bool(const char* data, std::size_t size)>& sink);
// Reports the app's "errorCode" and gives kExitAppError.
int appError(const QILJson& body);

// One call of an app's service that waits up to `timeout` seconds: its outcome, or the exit
// status when it failed or the app answered with an "errorCode" (both reported).
std::variant<CallOutcome, int> callService(const Endpoint& endpoint, const std::string& app, const char* service,
                                           const char* action, QILJson userinfo = QILJson::object(),
                                           QILPayload payload = nullptr, double timeout = 30.0);

// The app a selector names, as the API describes it ({"id", "name", ..., "dataDir"}).
std::optional<QILJson> appInfo(const Endpoint& endpoint, const std::string& app);
// The sequence number of the app's newest record.
std::optional<std::uint64_t> lastSeqOf(const Endpoint& endpoint, const std::string& app);

// Follows an app's event stream, handing each record to a callback, until the app goes away,
// the stream fails, or stop() is called (from any thread).
class EventFollower {
 public:
  enum class End { disconnected, stopped, refused, lost, hostStopping };

  EventFollower(Endpoint endpoint, std::string app, std::uint64_t since);
  ~EventFollower();
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;

  // Blocks. A refused or lost stream has been reported on standard error.
  End run(const std::function<void(const QILJson& record)>& onRecord);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SIGINT and SIGTERM: blocked for the whole process (call before any thread starts), then
// waited for. waitForStopSignal gives true when one arrived within the time.
void blockStopSignals();
bool waitForStopSignal(std::chrono::milliseconds timeout);

// Runs a follower on a thread of its own until a stop signal arrives or the stream ends.
// True when a signal ended it.
bool followUntilStopSignal(EventFollower& follower, const std::function<void(const QILJson& record)>& onRecord,
                           EventFollower::End& end);

}  // namespace host
