// The library's exported version constants.
#pragma once

extern "C" {
// The library's version number.
extern const double TallowMereiOSVersionNumber;
// The library's what-string ("@(#)PROGRAM:... PROJECT:...").
extern const unsigned char TallowMereiOSVersionString[];
}
