// The library's own resource bundle, which sits beside the app in its private frameworks.
#pragma once

#include "base/QILTypes.h"
#include "platform/Bundle.h"

// <private frameworks>/TallowMereiOS.framework of the main bundle.
platform::Bundle qilFrameworkBundle();
// "CFBundleShortVersionString" of the library bundle as JSON (null when missing).
QILJson qilFrameworkVersion();
