// The messages of URL loading: the classes, selectors and argument types through which the app,
// the URL-loading layer and the network hooks talk. Every connection, session and task is an
// object of the dynamic runtime (platform/objc/ObjcRuntime.h) and every call below is a message send,
// so a hook that exchanges an implementation sees exactly these arguments.
//
// Arguments travel as std::any with exactly the types listed (ObjcRuntime.h: a send whose
// argument types differ answers nothing). "Null" is an empty std::function, a null Id or an
// empty optional.
//
// Classes (looked up by name with objc_getClass once the layer has registered them):
//   "NSURLConnection"               connections
//   "NSURLSession"                  sessions; "sharedSession" answers an object of this class or
//                                   of a subclass (the hooks handle both)
//   "NSURLSessionTask"              the abstract task class, superclass of the concrete one
//   "__NSCFURLSessionTask"          the concrete task class for platform major version >= 9
//   "__NSCFLocalSessionTask"        the concrete task class below 9 (platform version setting)
//   "NSProcessInfo"                 class method "processInfo" -> Id; its instances answer
//                                   "operatingSystemVersion" () -> OperatingSystemVersion, whose
//                                   major version follows a platform version setting (default 9+)
//
// Connection instance methods:
//   "cancel"                                   ()                                   -> nothing
//   "start"                                    ()                                   -> nothing
//   "currentRequest" / "originalRequest"       ()                                   -> std::optional<URLRequest>
// Connection class methods:
//   "connectionWithRequest:delegate:"          (URLRequest, Id delegate)            -> Id connection (started)
//   "sendAsynchronousRequest:queue:completionHandler:"
//                                              (URLRequest, std::shared_ptr<Queue>, URLConnectionCompletion) -> nothing
//   "sendSynchronousRequest:returningResponse:error:"
//                                              (URLRequest, std::optional<HTTPURLResponse>*, QILOptionalError*)
//                                                                                  -> std::optional<QILBytes>
// Session class methods:
//   "sharedSession"                            ()                                   -> Id session
//   "sessionWithConfiguration:delegate:delegateQueue:"
//                                              (URLSessionConfiguration, Id delegate, std::shared_ptr<Queue>)
//                                                                                  -> Id session
// Session instance methods (every task is made suspended; "resume" starts it):
//   "dataTaskWithRequest:"                     (URLRequest)                         -> Id task
//   "dataTaskWithURL:"                         (URL)                                -> Id task
//   "dataTaskWithRequest:completionHandler:"   (URLRequest, URLSessionDataCompletion)     -> Id task
//   "dataTaskWithURL:completionHandler:"       (URL, URLSessionDataCompletion)            -> Id task
//   "downloadTaskWithRequest:"                 (URLRequest)                         -> Id task
//   "downloadTaskWithRequest:completionHandler:" (URLRequest, URLSessionDownloadCompletion) -> Id task
//   "downloadTaskWithResumeData:completionHandler:" (QILBytes, URLSessionDownloadCompletion) -> Id task
//   "downloadTaskWithURL:completionHandler:"   (URL, URLSessionDownloadCompletion)        -> Id task
//   "uploadTaskWithRequest:fromData:"          (URLRequest, QILBytes)               -> Id task
//   "uploadTaskWithRequest:fromData:completionHandler:" (URLRequest, QILBytes, URLSessionDataCompletion) -> Id task
//   "uploadTaskWithRequest:fromFile:completionHandler:" (URLRequest, URL file, URLSessionDataCompletion) -> Id task
//   "invalidateAndCancel" / "finishTasksAndInvalidate" ()                           -> nothing
// Task instance methods:
//   "resume" / "suspend" / "cancel"            ()                                   -> nothing
//   "currentRequest" / "originalRequest"       ()                                   -> std::optional<URLRequest>
//   "response"                                 ()                                   -> std::optional<HTTPURLResponse>
//   "taskIdentifier"                           ()                                   -> std::uint64_t
//   "state"                                    ()                                   -> std::int64_t (URLSessionTaskState)
//
// Delegate methods the layer sends to a delegate that answers them (asked with
// objectRespondsToSelector, so an overridden respondsToSelector: is honoured), on the delegate
// queue of the session (a serial queue of its own when none was given) or of the connection:
//   "connection:willSendRequest:redirectResponse:"   (Id, URLRequest, std::optional<HTTPURLResponse>)
//                                                    -> std::optional<URLRequest> (none: do not follow)
//   "connection:didReceiveResponse:"                 (Id, HTTPURLResponse)
//   "connection:didSendBodyData:totalBytesWritten:totalBytesExpectedToWrite:"
//                                                    (Id, std::int64_t, std::int64_t, std::int64_t)
//   "connection:didReceiveData:"                     (Id, QILBytes)
//   "connectionDidFinishLoading:"                    (Id)
//   "connection:didFailWithError:"                   (Id, QILError)
//   "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"
//                                                    (Id session, Id task, HTTPURLResponse, URLRequest,
//                                                     URLSessionRedirectCompletion)
//   "URLSession:dataTask:didReceiveResponse:completionHandler:"
//                                                    (Id, Id, HTTPURLResponse, URLSessionResponseCompletion)
//   "URLSession:task:didSendBodyData:totalBytesSent:totalBytesExpectedToSend:"
//                                                    (Id, Id, std::int64_t, std::int64_t, std::int64_t)
//   "URLSession:dataTask:didReceiveData:"            (Id, Id, QILBytes)
//   "URLSession:task:didCompleteWithError:"          (Id, Id, QILOptionalError)
//   "URLSession:dataTask:didBecomeDownloadTask:"     (Id, Id, Id)
//   "URLSession:downloadTask:didWriteData:totalBytesWritten:totalBytesExpectedToWrite:"
//                                                    (Id, Id, std::int64_t, std::int64_t, std::int64_t)
//   "URLSession:downloadTask:didFinishDownloadingToURL:" (Id, Id, URL file)
//   "respondsToSelector:"                            (Selector) -> bool
// A delegate that does not answer a redirect or response method gets the platform's default:
// the redirect is followed, the response allowed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/QILTypes.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/urlloading/URLTypes.h"

namespace platform {

// (response, data, error) of the connection's asynchronous class method.
using URLConnectionCompletion =
    std::function<void(std::optional<HTTPURLResponse>, std::optional<QILBytes>, QILOptionalError)>;
// (data, response, error) of data and upload tasks.
using URLSessionDataCompletion =
    std::function<void(std::optional<QILBytes>, std::optional<HTTPURLResponse>, QILOptionalError)>;
// (location of the downloaded file, response, error) of download tasks. The file is removed
// after the completion returns.
using URLSessionDownloadCompletion =
    std::function<void(std::optional<URL>, std::optional<HTTPURLResponse>, QILOptionalError)>;

// Registers the classes above with the runtime, once per process (any thread; later calls do
// nothing). A name already taken is left to its owner. The hooks call this before they look the
// classes up; every entry point of the layer calls it too. Never run from a static initialiser.
void registerURLLoadingClasses();

enum class URLSessionTaskState : std::int64_t { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

struct URLSessionConfiguration {
  double timeoutIntervalForRequest = 60;
  HTTPHeaderFields HTTPAdditionalHeaders;
  bool HTTPShouldSetCookies = true;  // send and store cookies through the shared cookie store

  static URLSessionConfiguration defaultSessionConfiguration() { return {}; }
};

}  // namespace platform
