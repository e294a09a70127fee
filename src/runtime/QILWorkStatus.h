// Whether the agent is connected to a host, as the services that push to it see it. The
// organizer owns the connection and answers the question; until it does, the agent is not
// working.
#pragma once

#include <functional>

// Posted on the main queue 0.5 s after every connect and disconnect, object the organizer:
// services that push to the host check isWorking() again.
inline constexpr const char* QILOrganizerWorkStatusUpdate = "QILOrganizerWorkStatusUpdate";

class QILWorkStatus {
 public:
  // True while connected to a host; may be asked from any thread.
  static bool isWorking();
  // Installs what answers isWorking(); the organizer does so once at start-up. The source must
  // be callable from any thread.
  static void setSource(std::function<bool()> source);
};
