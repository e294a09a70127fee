// The network observer: turns the URL-loading delegate callbacks that the hooks report into
// the recorder's transaction events. It gives every connection and task a request identifier
// attached to the object, keeps a little state per request (the request first seen and the
// body gathered so far) and names the mechanism a request was issued through.
//
// Every handler copies what it needs on the calling thread and hands the rest to the observer
// queue through performBlock, which drops it while monitoring is off; the map of states is
// touched only on that queue. Recorder calls are made from that queue, in handler order, with
// the time the handler was called as their events' time. The queue takes its blocks in batches
// (QILNetworkRecorder::kGather): an app thread that reports a callback only appends to a list,
// it wakes no other thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/QILTypes.h"
#include "network/QILNetworkRecorder.h"
#include "platform/dispatch/BatchQueue.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/dispatch/Queue.h"
#include "platform/urlloading/URLTypes.h"

struct QILNetworkInternalRequestState {
  std::optional<platform::URLRequest> request;  // the request first seen
  std::optional<QILBytes> dataAccumulator;      // the body so far; none until the response came
};

// The key under which a connection or task carries its request identifier (a std::string).
extern const char kQILRequestIDKey[];

class QILNetworkObserver : public std::enable_shared_from_this<QILNetworkObserver> {
 public:
  static QILNetworkObserver& sharedObserver();
  // An observer of its own, reporting to `recorder` (tests).
  static std::shared_ptr<QILNetworkObserver> make(std::shared_ptr<QILNetworkRecorder> recorder);

  // Monitoring on and off. The first start in the process installs the hooks
  // (QILNetworkHooks); stop leaves them installed and only silences them.
  void start();
  void stop() { setEnabled(false); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }
  void setEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_release); }
  // The shared observer's switch.
  static bool isEnabled();

  // A new identifier: the text of a random UUID (36 upper-case characters, 8-4-4-4-12).
  static std::string nextRequestID();
  // The identifier attached to the object; made and attached when it has none. "" for null.
  static std::string requestIDForConnectionOrTask(const platform::Id& connectionOrTask);
  static void setRequestID(const std::string& requestID, const platform::Id& connectionOrTask);

  // Queues the block on the observer queue while monitoring is on; drops it otherwise.
  void performBlock(std::function<void()> block);
  // Queues the block on the observer queue whether or not monitoring is on: work that must come
  // after the events already handed over (the end of a task made with a completion).
  void performOrderedBlock(std::function<void()> block);

  // The recorder the observer's events go to.
  const std::shared_ptr<QILNetworkRecorder>& recorder() const { return recorder_; }

  // Observer queue only.
  QILNetworkInternalRequestState& requestStateForRequestID(const std::string& requestID);
  void removeRequestStateForRequestID(const std::string& requestID);
  // The number of states kept; waits for the observer queue.
  std::size_t requestStateCount();

  // MARK: connection delegate callbacks (then the delegate object)
  void connectionWillSendRequest(const platform::Id& connection, const platform::URLRequest& request,
                                 const std::optional<platform::HTTPURLResponse>& redirectResponse,
                                 const platform::Id& delegate);
  void connectionDidReceiveResponse(const platform::Id& connection, const platform::HTTPURLResponse& response,
                                    const platform::Id& delegate);
  void connectionDidSendBodyData(const platform::Id& connection, std::int64_t bytesWritten,
                                 std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite,
                                 const platform::Id& delegate);
  void connectionDidReceiveData(const platform::Id& connection, QILByteView data, const platform::Id& delegate);
  void connectionDidFinishLoading(const platform::Id& connection, const platform::Id& delegate);
  void connectionDidFailWithError(const platform::Id& connection, const QILError& error,
                                  const platform::Id& delegate);
  void connectionWillCancel(const platform::Id& connection);

  // MARK: session delegate callbacks (then the delegate object)
  void URLSessionTaskWillPerformHTTPRedirection(const platform::Id& session, const platform::Id& task,
                                                const platform::HTTPURLResponse& response,
                                                const platform::URLRequest& newRequest,
                                                const platform::URLSessionRedirectCompletion& completionHandler,
                                                const platform::Id& delegate);
  void URLSessionDataTaskDidReceiveResponse(const platform::Id& session, const platform::Id& dataTask,
                                            const platform::HTTPURLResponse& response,
                                            const platform::URLSessionResponseCompletion& completionHandler,
                                            const platform::Id& delegate);
  void URLSessionDataTaskDidBecomeDownloadTask(const platform::Id& session, const platform::Id& dataTask,
                                               const platform::Id& downloadTask, const platform::Id& delegate);
  void URLSessionTaskDidSendBodyData(const platform::Id& session, const platform::Id& task, std::int64_t bytesSent,
                                     std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend,
                                     const platform::Id& delegate);
  void URLSessionDataTaskDidReceiveData(const platform::Id& session, const platform::Id& dataTask, QILByteView data,
                                        const platform::Id& delegate);
  void URLSessionTaskDidCompleteWithError(const platform::Id& session, const platform::Id& task,
                                          const QILOptionalError& error, const platform::Id& delegate);
  void URLSessionDownloadTaskDidWriteData(const platform::Id& session, const platform::Id& downloadTask,
                                          std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                          std::int64_t totalBytesExpectedToWrite, const platform::Id& delegate);
  void URLSessionTaskDidFinishDownloadingToURL(const platform::Id& session, const platform::Id& task,
                                               const platform::URL& location, const std::optional<QILBytes>& data,
                                               const platform::Id& delegate);
  void URLSessionTaskWillResume(const platform::Id& task);

  // A task made with a completion callback ended there (its end goes straight to the recorder):
  // forgets the state that its resume made. Queued whether or not monitoring is on, so that a
  // stop between resume and completion leaves nothing behind.
  void URLSessionTaskDidCompleteThroughCallback(const std::string& requestID);

 private:
  explicit QILNetworkObserver(std::shared_ptr<QILNetworkRecorder> recorder);

  // Handler 6's work, shared with the cancel handler.
  void failConnection(const std::string& requestID, const QILError& error);

  const std::shared_ptr<QILNetworkRecorder> recorder_;
  platform::BatchQueue queue;
  std::atomic<bool> enabled_{false};
  // Observer queue only.
  std::unordered_map<std::string, QILNetworkInternalRequestState> requestStatesForRequestIDs;
};
