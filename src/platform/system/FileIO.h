// Plain descriptor I/O shared by the code that writes files.
#pragma once

#include "base/QILTypes.h"

namespace platform {

// Writes every byte to `fd`, going on after interruptions and short writes; false (errno set)
// when a write fails.
bool writeAll(int fd, QILByteView bytes);

}  // namespace platform
