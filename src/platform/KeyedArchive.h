// The keyed archive of property-list values, in the standard layout that both the agent and
// the host read and write:
//
//   {"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": UID},
//    "$objects": ["$null", ...]}
//
// written as a binary property list. Texts, numbers and data sit inline in "$objects"; a date
// is {"NS.time": seconds since 2001, "$class": UID}; an array {"NS.objects": [UID...],
// "$class": UID}; a dictionary {"NS.keys": [UID...], "NS.objects": [UID...], "$class": UID};
// class objects are {"$classname": name, "$classes": [name, ..., "NSObject"]}.
#pragma once

#include <optional>

#include "base/QILTypes.h"
#include "platform/PropertyList.h"

namespace platform {

// The archive of a value. A none root archives as the "$null" object; none values inside
// arrays and dictionaries are left out.
QILBytes archivedDataWithRootObject(const PlistValue& root);

// The archived value, or none when the bytes are no keyed archive of property-list values:
// unknown classes, references out of range, reference cycles, nesting deeper than
// kPlistMaxDepth, more than kPlistMaxNodes values once shared objects are expanded, or a
// "$null" root. Reads the binary and the XML form. Also accepted: the mutable and set
// classes (read as arrays), data as {"NS.data": ...} and texts as {"NS.string": ...}.
std::optional<PlistValue> unarchiveObjectWithData(QILByteView data);

}  // namespace platform
