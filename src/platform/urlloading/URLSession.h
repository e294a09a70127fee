// The session API of URL loading on the runtime: "NSURLSession" (the shared session and sessions
// with a configuration, a delegate and a delegate queue) and its tasks ("NSURLSessionTask", with
// the concrete classes "__NSCFURLSessionTask" and "__NSCFLocalSessionTask"). The messages and
// their argument types are those of platform/urlloading/URLLoadingMessages.h.
//
// Tasks are made suspended; "resume" starts the load on the engine (platform/urlloading/URLLoader.h).
// Everything a task tells its session's delegate, and the completion callbacks, run on the
// session's delegate queue, in order. A task with a completion callback tells its delegate only
// of redirects and of body data sent; the rest goes to the callback. A task keeps its session
// (and the session its delegate) until it has completed, so an app may drop both while loading.
//
// The concrete task class follows the platform version (platform/foundation/ProcessInfo.h):
// "__NSCFURLSessionTask" from major version 9 on, with a "resume" of its own; below 9,
// "__NSCFLocalSessionTask", which inherits "resume" from "NSURLSessionTask". Either way the class
// that the platform's version names for "resume" is the one whose implementation every resume
// runs.
#pragma once

namespace platform {

// Registers the session and task classes (called by registerURLLoadingClasses).
void registerURLSessionClasses();

}  // namespace platform
