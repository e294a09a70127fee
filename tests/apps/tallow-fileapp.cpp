// An app for the file browser's end-to-end tests: it links the agent library like an app does,
// makes sure the file browser service is registered, and runs until SIGTERM/SIGINT while the
// agent serves a host (launch arguments such as -QILHostAddress are left to the agent).
#include <signal.h>

#include "core/QILOrganizer.h"
#include "filebrowser/QILFileBrowserActionService.h"

int main() {
  // The organizer registers it at start-up; a second registration is ignored with a notice.
  QILOrganizer::sharedOrganizer().registerService(QILFileBrowserActionService::clazz());

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
