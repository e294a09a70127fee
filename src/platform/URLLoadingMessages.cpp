#include "platform/URLLoadingMessages.h"

namespace platform {

void registerURLLoadingClasses() {}

}  // namespace platform
