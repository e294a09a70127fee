// The Asio executors behind the queues, for platform code that binds sockets, descriptors and
// timers to a queue. Everything else uses platform/dispatch/Queue.h, which stays free of Asio.
#pragma once

#include <asio/any_io_executor.hpp>

#include "platform/dispatch/Queue.h"

namespace platform {

// The executor that runs the queue's work; sockets and timers bound to it deliver there.
asio::any_io_executor executorOf(const Queue& queue);
// The executor of the io lane's pool (sockets bind their strands to it).
asio::any_io_executor ioExecutor();

}  // namespace platform
