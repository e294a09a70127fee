// The network hooks: once per process, the first "start" replaces the URL-loading delegate
// methods of the app's own classes and a fixed set of URL-loading methods with wrappers that
// report the call and then run the original, so that the app behaves as before.
//
// Two roads. Delegate callbacks, connection cancel and task resume go to the observer's event
// handlers (QILNetworkObserver), which drop them while monitoring is off. The connection's two
// class methods and the session's task-making methods that take a completion report straight to
// the observer's recorder, from the wrapper or from a wrapper around the completion; with
// monitoring off they pass straight through.
//
// Every class, selector and argument type here is that of platform/urlloading/URLLoadingMessages.h. The
// wrappers stay installed for the rest of the process; classes registered after the
// installation pass are not looked at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/QILNetworkObserver.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/urlloading/URLLoadingMessages.h"

// The body an upload task sends. Its request carries none (the task sends the data or file it
// was made with instead), so the task-making wrapper attaches this to the task, and the task's
// resume (QILNetworkObserver) puts the bytes into the request it records, where the host finds
// the body of any other request. Made on the app's thread, which only copies the data or opens
// the file; the file is read on the observer's queue. Bounded by `limit` bytes
// (QILNetworkRecorder::requestBodyByteLimit): a larger body is neither copied nor read, and the
// recorded request goes without one.
class QILNetworkUploadBody {
 public:
  static std::shared_ptr<QILNetworkUploadBody> withData(const QILBytes& data, std::uint64_t limit);
  // The file is opened now, so that what the task sends can still be read when its transaction
  // begins although the app removes the file as soon as the upload is done. A URL that is no
  // local file, or a file that cannot be opened, gives a body without bytes.
  static std::shared_ptr<QILNetworkUploadBody> withFile(const platform::URL& file, std::uint64_t limit);
  ~QILNetworkUploadBody();
  QILNetworkUploadBody(const QILNetworkUploadBody&) = delete;
  QILNetworkUploadBody& operator=(const QILNetworkUploadBody&) = delete;

  // The bytes; none when past the limit (a file that grew past it since too) or unreadable.
  // The file is closed after the first call.
  std::optional<QILBytes> takeBytes();

 private:
  explicit QILNetworkUploadBody(std::uint64_t limit) : limit_(limit) {}

  const std::uint64_t limit_;
  std::optional<QILBytes> bytes_;
  int fd_ = -1;
};

class QILNetworkHooks {
 public:
  // The observer the wrappers report to, and whose recorder the class-method and completion
  // wrappers call: the shared observer, unless another is set (null: the shared one again).
  static void setObserver(std::shared_ptr<QILNetworkObserver> observer);
  static std::shared_ptr<QILNetworkObserver> observer();
  // That observer's switch.
  static bool isEnabled();

  // MARK: installation (each at most once per process)
  // Every registered class with one of the 14 trigger selectors gets the delegate wrappers, then
  // the six fixed-method groups are installed.
  static void injectIntoAllNSURLConnectionDelegateClasses();
  // The 15 delegate wrappers, in table order.
  static void injectIntoDelegateClass(platform::Class cls);

  static void injectWillSendRequestIntoDelegateClass(platform::Class cls);
  static void injectDidReceiveResponseIntoDelegateClass(platform::Class cls);
  static void injectDidSendBodyDataIntoDelegateClass(platform::Class cls);
  static void injectDidReceiveDataIntoDelegateClass(platform::Class cls);
  static void injectDidFinishLoadingIntoDelegateClass(platform::Class cls);
  static void injectDidFailWithErrorIntoDelegateClass(platform::Class cls);
  static void injectTaskWillPerformHTTPRedirectionIntoDelegateClass(platform::Class cls);
  static void injectTaskDidReceiveResponseIntoDelegateClass(platform::Class cls);
  static void injectTaskDidSendBodyDataIntoDelegateClass(platform::Class cls);
  static void injectTaskDidReceiveDataIntoDelegateClass(platform::Class cls);
  static void injectTaskDidCompleteWithErrorIntoDelegateClass(platform::Class cls);
  static void injectRespondsToSelectorIntoDelegateClass(platform::Class cls);
  static void injectDataTaskDidBecomeDownloadTaskIntoDelegateClass(platform::Class cls);
  static void injectDownloadTaskDidWriteDataIntoDelegateClass(platform::Class cls);
  static void injectDownloadTaskDidFinishDownloadingIntoDelegateClass(platform::Class cls);

  static void injectIntoNSURLConnectionCancel();
  static void injectIntoNSURLSessionTaskResume();
  static void injectIntoNSURLConnectionAsynchronousClassMethod();
  static void injectIntoNSURLConnectionSynchronousClassMethod();
  static void injectIntoNSURLSessionAsyncDataAndDownloadTaskMethods();
  static void injectIntoNSURLSessionAsyncUploadTaskMethods();

  // The concrete task class whose "resume" is replaced, by the platform version that
  // NSProcessInfo reports; null when that class is not registered.
  static platform::Class sessionTaskClassForResume();
  // The classes the task-making selectors are replaced on, in order: NSURLSession until a
  // selector that instances of the current target answer without its implementing it, then the
  // class of NSURLSession's sharedSession for that selector and the rest.
  static std::vector<platform::Class> sessionTargetClasses(platform::Class sessionClass,
                                                           const std::vector<platform::Selector>& selectors);

  // MARK: helpers
  // Runs `sniffing` unless the object is already inside an original call of the selector, then
  // `original` (the duplicate guard).
  static void sniffWithoutDuplicationForObject(const platform::Id& object, platform::Selector selector,
                                               const std::function<void()>& sniffing,
                                               const std::function<void()>& original);
  // "+[<class> <selector>]".
  static std::string mechansimFromClassMethod(platform::Selector selector, platform::Class cls);

  // A completion of the same shape that records the mechanism, the response, the body (the data,
  // or the downloaded file's content read before `completion` runs) and the end to the
  // observer's recorder, then calls `completion` (when given) with the same arguments.
  static platform::URLSessionDataCompletion asyncCompletionWrapperForRequestID(
      const std::string& requestID, const std::string& mechanism, platform::URLSessionDataCompletion completion);
  static platform::URLSessionDownloadCompletion asyncCompletionWrapperForRequestID(
      const std::string& requestID, const std::string& mechanism, platform::URLSessionDownloadCompletion completion);

  // The content of a file URL's file; none when it cannot be read.
  static std::optional<QILBytes> contentsOfFileURL(const platform::URL& url);
  // The local path a file URL names (percent escapes decoded); none for any other URL.
  static std::optional<std::string> pathOfFileURL(const platform::URL& url);

  // The body an upload task was made with, attached to the task until its resume takes it
  // (detached then; null when the task has none).
  static void setUploadBody(std::shared_ptr<QILNetworkUploadBody> body, const platform::Id& task);
  static std::shared_ptr<QILNetworkUploadBody> takeUploadBody(const platform::Id& task);
};
