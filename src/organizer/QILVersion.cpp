#include "organizer/QILVersion.h"

extern "C" {
const double TallowMereiOSVersionNumber = 1.0;
const unsigned char TallowMereiOSVersionString[] =
    "@(#)PROGRAM:TallowMereiOS  PROJECT:TallowMereiOS-" TALLOW_VERSION "\n";
}
