// The HTTP engine under URL loading: one libcurl multi handle driven by one thread of its own,
// which runs every transfer of the process (no thread per request). A load is one request with
// its redirects: the engine sends the shared cookie store's cookies with each hop, stores the
// cookies each response sets, stops at every redirect and at every final response to let its
// client decide, and reports progress, data and the end to the client.
//
// Threads. Everything about a load (its easy handles, buffers, files, timers) is owned by the
// engine thread; the other threads reach it only through commands queued to that thread
// (start, cancel, suspend, resume, a client's decision), which wake curl_multi_poll. The
// client's methods run on the engine thread and must not block: the layers above hand them on
// to a delegate queue. The engine is made on first use and never destroyed; its thread is
// detached, so a process that exits with loads in flight simply stops them (nothing waits for
// them and nothing they own is torn down under them).
//
// Errors are NSURLErrorDomain errors with the platform's codes: -999 cancelled, -1000 bad URL,
// -1001 timed out (no progress for the request's time-out interval, paused time not counted),
// -1002 unsupported URL, -1003 cannot find host, -1004 cannot connect to host, -1005 network
// connection lost, -1007 too many redirects (more than 16), -1011 bad server response, -1100
// file does not exist (an upload's body file), -1200 secure connection failed, -1202 server
// certificate untrusted, -3003 cannot write to file, -1 anything else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/QILTypes.h"
#include "platform/urlloading/URLTypes.h"

namespace platform {

inline constexpr std::int64_t NSURLErrorUnknown = -1;
inline constexpr std::int64_t NSURLErrorBadURL = -1000;
inline constexpr std::int64_t NSURLErrorTimedOut = -1001;
inline constexpr std::int64_t NSURLErrorUnsupportedURL = -1002;
inline constexpr std::int64_t NSURLErrorCannotFindHost = -1003;
inline constexpr std::int64_t NSURLErrorCannotConnectToHost = -1004;
inline constexpr std::int64_t NSURLErrorNetworkConnectionLost = -1005;
inline constexpr std::int64_t NSURLErrorHTTPTooManyRedirects = -1007;
inline constexpr std::int64_t NSURLErrorBadServerResponse = -1011;
inline constexpr std::int64_t NSURLErrorCannotDecodeRawData = -1015;
inline constexpr std::int64_t NSURLErrorFileDoesNotExist = -1100;
inline constexpr std::int64_t NSURLErrorSecureConnectionFailed = -1200;
inline constexpr std::int64_t NSURLErrorServerCertificateUntrusted = -1202;
inline constexpr std::int64_t NSURLErrorCannotWriteToFile = -3003;

// An NSURLErrorDomain error with the platform's description of the code.
QILError urlLoadingError(std::int64_t code);

struct URLLoadOptions {
  double timeoutInterval = 60;         // seconds without progress before -1001
  HTTPHeaderFields additionalHeaders;  // sent unless the request sets the same field
  bool shouldSetCookies = true;        // use the shared cookie store
  std::optional<std::string> bodyFile;  // the body is this file's content (instead of HTTPBody)
};

// What a load tells its owner; every method runs on the engine thread. `decide` callables may be
// called from any thread, once; a load waits (paused, its time-out not running) until they are.
class URLLoadClient {
 public:
  virtual ~URLLoadClient() = default;
  // A redirect answer (301, 302, 303, 307, 308 with a Location): follow with the request given
  // (normally `newRequest`), or none to take the redirect answer as the final response.
  virtual void loadWillRedirect(const HTTPURLResponse& response, URLRequest newRequest,
                                std::function<void(std::optional<URLRequest>)> decide) = 0;
  // The final response: allow (the body follows) or refuse (the load ends as cancelled).
  virtual void loadDidReceiveResponse(const HTTPURLResponse& response, std::function<void(bool allow)> decide) = 0;
  virtual void loadDidSendBodyData(std::int64_t bytesSent, std::int64_t totalBytesSent,
                                   std::int64_t totalBytesExpectedToSend) = 0;
  // False ends the load with -3003 (the client could not keep the data).
  virtual bool loadDidReceiveData(QILBytes data) = 0;
  // Last call of a load, exactly once: none on success.
  virtual void loadDidFinish(QILOptionalError error) = 0;
};

// A running load; the handle's methods may be called from any thread and after the load ended.
class URLLoad {
 public:
  // Starts the request (the client is kept until its loadDidFinish has run).
  static std::shared_ptr<URLLoad> start(URLRequest request, URLLoadOptions options,
                                        std::shared_ptr<URLLoadClient> client);

  // Ends the load with -999 (unless it ended already).
  void cancel();
  // Stops receiving and sending until resumed; the time-out does not run meanwhile.
  void suspend();
  void resume();

  std::uint64_t identifier() const { return identifier_; }

  explicit URLLoad(std::uint64_t identifier) : identifier_(identifier) {}

 private:
  const std::uint64_t identifier_;
};

// The certificate authorities that HTTPS is checked against: a PEM file that replaces the
// system's bundle (none: the system's). Peer and host name checks stay on either way.
void setURLLoadingTrustedCertificatesFile(std::optional<std::string> path);

}  // namespace platform
