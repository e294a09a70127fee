/*
 * Registers the URL-loading classes behind a single once-flag; a concurrent caller waits until all
 * three registration functions have returned.
 */
#include "platform/URLLoadingMessages.h"

#include <mutex>

#include "platform/ProcessInfo.h"
#include "platform/URLConnection.h"
#include "platform/URLSession.h"

namespace platform {

void registerURLLoadingClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerProcessInfoClass();
    registerURLConnectionClasses();
    registerURLSessionClasses();
  });
}

}  // namespace platform
