// A test stand-in of the URL-loading classes (platform/urlloading/URLLoadingMessages.h), registered under
// their own names before anything asks the real layer to register, so that the layer leaves
// them alone. It answers from a table of routes instead of the network and drives delegate
// callbacks and completions the way the real layer does: on the session's delegate queue (a
// serial queue of its own when none is given), on the connection's queue, on the queue given to
// the asynchronous class method, and on the caller's thread for the synchronous one.
//
// Tests talk to it only through the messages of the URL-loading contract, so the same tests run
// against the real layer once its classes are there instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/QILTypes.h"
#include "platform/objc/ObjcRuntime.h"
#include "platform/urlloading/URLLoadingMessages.h"
#include "platform/urlloading/URLTypes.h"

namespace standin {

// What the stand-in answers for one URL.
struct Route {
  std::int64_t status = 200;
  std::vector<std::string> chunks;        // the body, in the pieces a delegate receives
  std::optional<std::string> redirectTo;  // first answer 302 with this Location
  QILOptionalError errorBeforeResponse;   // the load fails before any response
  QILOptionalError errorAfterBody;        // the load fails once the body has come
};

// Registers the classes once (any thread). Call before the first start of the hooks.
void registerClasses();

// The URL of a path on the stand-in's server ("/name" -> "http://127.0.0.1/name"). Tests make
// every URL they route through this, so that a real server on another port can take its place.
std::string url(const std::string& path);

// The route of a URL (replacing an earlier one); unknown URLs fail with "cannot connect".
void setRoute(const std::string& url, Route route);

// The major version NSProcessInfo reports (default 13).
void setOperatingSystemMajorVersion(std::int64_t major);

// The error a cancelled load ends with.
QILError cancelledError();
// The error of a URL without a route.
QILError cannotConnectError();

// Whether the stand-in's own "cancel" ran for the connection.
bool connectionWasCancelled(const platform::Id& connection);

}  // namespace standin
