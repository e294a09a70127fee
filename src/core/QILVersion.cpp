#include "core/QILVersion.h"

extern "C" {
__attribute__((visibility("default"))) const double TallowMereiOSVersionNumber = 1.0;
__attribute__((visibility("default"))) const unsigned char TallowMereiOSVersionString[] =
    "@(#)PROGRAM:TallowMereiOS  PROJECT:TallowMereiOS-" TALLOW_VERSION "\n";
}
