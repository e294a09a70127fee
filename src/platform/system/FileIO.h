// Plain descriptor I/O shared by the code that writes files.
#pragma once

#include "base/QILTypes.h"

namespace platform {

// What writeAll does when a non-blocking descriptor takes nothing more for now.
enum class WhenFull {
  fail,  // give up with EAGAIN
  wait,  // wait until it takes more, as a blocking descriptor would
};

// Writes every byte to `fd`, going on after interruptions and short writes; false (errno set)
// when a write fails.
bool writeAll(int fd, QILByteView bytes, WhenFull whenFull = WhenFull::fail);

}  // namespace platform
