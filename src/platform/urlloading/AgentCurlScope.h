// Marks the libcurl calls the agent makes for itself, so that the hooks that observe the app's
// libcurl traffic let them pass unobserved. In the shared library the agent's own calls never
// reach those hooks (its import table is left alone); in a statically linked app they share
// the app's import table, and the agent's code that uses libcurl holds one of these around its
// calls (or for the life of the thread that makes them).
#pragma once

namespace platform {

class AgentCurlScope {
 public:
  AgentCurlScope() { ++depth(); }
  ~AgentCurlScope() { --depth(); }
  AgentCurlScope(const AgentCurlScope&) = delete;
  AgentCurlScope& operator=(const AgentCurlScope&) = delete;

  // True while the calling thread is inside a scope.
  static bool active() { return depth() > 0; }

 private:
  static int& depth() {
    static thread_local int value = 0;
    return value;
  }
};

}  // namespace platform
