// The connection API of URL loading on the runtime: "NSURLConnection" objects with a delegate,
// and its asynchronous and synchronous class methods. Messages and argument types are those of
// platform/urlloading/URLLoadingMessages.h.
//
// A delegate connection tells its delegate, on a serial queue of its own and in this order:
// "connection:willSendRequest:redirectResponse:" for the first request (no redirect response)
// and for each redirect, "connection:didSendBodyData:...", "connection:didReceiveResponse:",
// "connection:didReceiveData:" per chunk, then "connectionDidFinishLoading:" or
// "connection:didFailWithError:". After "cancel" it tells nothing more. The connection keeps its
// delegate until the load has ended.
#pragma once

namespace platform {

// Registers "NSURLConnection" (called by registerURLLoadingClasses).
void registerURLConnectionClasses();

}  // namespace platform
