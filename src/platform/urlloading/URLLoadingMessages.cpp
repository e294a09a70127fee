#include "platform/urlloading/URLLoadingMessages.h"

#include <mutex>

#include "platform/foundation/ProcessInfo.h"
#include "platform/urlloading/URLConnection.h"
#include "platform/urlloading/URLSession.h"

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
