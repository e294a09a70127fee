// Internals of the property-list code shared between its sources (and the keyed archive).
// Everything else uses the functions of PropertyList.h.
#pragma once

#include <optional>
#include <string>

#include "base/QILTypes.h"
#include "platform/foundation/PropertyList.h"

namespace platform::detail {

// The binary form, with every dictionary of the exact form {"CF$UID": n} (n an integer from 0
// to 2^32 - 1) written as an object reference (UID), the way the reader returns them.
std::optional<QILBytes> binaryPropertyListWithUids(const PlistValue& value);

// The text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
// Texts read from 8-bit binary strings need not be UTF-8, and the format library cannot
// write what is not.
std::string validUtf8(const std::string& text);

}  // namespace platform::detail
