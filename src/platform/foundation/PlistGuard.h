// Structural checks run on outside property-list bytes before the format library parses them.
// The library recurses once per nesting level and expands shared binary objects once per
// use, so a deep or self-multiplying input would exhaust the stack or the memory; these
// checks refuse such input first. Internal to the platform layer.
#pragma once

#include <cstddef>

#include "base/QILTypes.h"

namespace platform::detail {

// Binary form ("bplist00"): a trailer and offset table that fit the bytes, object references
// in range, no reference cycle reachable from the top object, container nesting of at most
// maxDepth, at most maxNodes values once shared objects are expanded, and no dictionary key
// with a NUL character inside.
bool binaryPlistWithinLimits(QILByteView bytes, std::size_t maxDepth, std::size_t maxNodes);

// XML form: no NUL byte, and array and dict elements nest at most maxDepth deep. Comments,
// CDATA sections, processing instructions and the document type are skipped as the parser
// skips them.
bool xmlPlistWithinLimits(QILByteView bytes, std::size_t maxDepth);

}  // namespace platform::detail
