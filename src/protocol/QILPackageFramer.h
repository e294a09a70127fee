// The read framer the engine gives the socket: finds where the package at the front of the
// buffered bytes ends, by the same rules as QILPackageReader.
#pragma once

#include "platform/AsyncSocket.h"

// A fresh framer for one read. Stray bytes before a start marker are handed out with the
// package that follows them; the parser looks for the start marker.
platform::AsyncSocket::Framer qilPackageFramer();
