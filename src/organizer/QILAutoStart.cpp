// The start-up object: only the libraries an app links carry it. Its static initialiser starts
// the agent while the library is being loaded, before the app's own start-up code runs.
#include "organizer/QILOrganizer.h"

extern "C" {
// Referenced by the static library's link options so that the linker keeps this object even
// though nothing in the app refers to it.
__attribute__((visibility("default"), used)) int qil_autostart_anchor = 0;
}

namespace {
struct QILAutoStart {
  QILAutoStart() { QILOrganizer::load(); }
};
const QILAutoStart autoStart;
}  // namespace
