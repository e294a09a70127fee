// Checks that need file permissions to bind, on machines where the tests run as root: the check
// runs in a child process that has given up root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testsupport {

// The user and group a check runs as when it gives up root ("nobody").
inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `body` where file permissions bind it. As root: in a forked child that has dropped its
// supplementary groups and become kUnprivilegedId (user and group) for good; the child's
// GoogleTest failures are reported here as failures of the running test, with their place and
// text, and a child that dies or outlives `timeout` is a failure too. Otherwise: right here.
// The child shares nothing with this process after the fork: what the body changes in memory
// is lost, what it changes on disk stays. Files the body touches must be reachable by the
// unprivileged user: see handOver().
void runUnprivileged(const std::function<void()>& body,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// As root: gives the file, or the folder with everything below it, to kUnprivilegedId, so
// that a body run by runUnprivileged can read, write and change it as the owner (as a test not
// run as root owns what it made). Otherwise: nothing. Symbolic links are not followed.
void handOver(const std::string& path);

}  // namespace testsupport
