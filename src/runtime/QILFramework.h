// The library's own resource bundle: beside the app in its private frameworks, or where the
// library was installed.
#pragma once

#include "base/QILTypes.h"
#include "platform/foundation/Bundle.h"

// <private frameworks>/TallowMereiOS.framework of the main bundle; without one there, the bundle
// installed with the library.
platform::Bundle qilFrameworkBundle();
// "CFBundleShortVersionString" of the library bundle as JSON (null when missing).
QILJson qilFrameworkVersion();
