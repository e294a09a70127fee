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

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/QILTypes.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

// The archive of a value. A none root archives as the "$null" object; none values inside
// arrays and dictionaries are left out.
QILBytes archivedDataWithRootObject(const PlistValue& root);

// Writes the archive of a dictionary straight from the caller's values, without building the
// dictionary first (the network monitor archives a request and a response per transaction):
// the same bytes as archivedDataWithRootObject of the dictionary with the same entries in the
// same order. Keys must differ within a dictionary; keys, texts and data must outlive the
// archiver. One archiver makes one archive, on the thread that made it.
class KeyedDictionaryArchiver {
 public:
  KeyedDictionaryArchiver();
  ~KeyedDictionaryArchiver();
  KeyedDictionaryArchiver(const KeyedDictionaryArchiver&) = delete;
  KeyedDictionaryArchiver& operator=(const KeyedDictionaryArchiver&) = delete;

  void text(std::string_view key, std::string_view value);
  void integer(std::string_view key, std::int64_t value);
  void real(std::string_view key, double value);
  void data(std::string_view key, QILByteView value);
  // The entries up to the matching endDictionary() make a dictionary under the key.
  void beginDictionary(std::string_view key);
  void endDictionary();

  // The archive, with every dictionary still open ended.
  QILBytes finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The archived value, or none when the bytes are no keyed archive of property-list values:
// unknown classes, references out of range, reference cycles, nesting deeper than
// kPlistMaxDepth, more than kPlistMaxNodes values once shared objects are expanded, or a
// "$null" root. Reads the binary and the XML form. Also accepted: the mutable and set
// classes (read as arrays), data as {"NS.data": ...} and texts as {"NS.string": ...}.
std::optional<PlistValue> unarchiveObjectWithData(QILByteView data);

}  // namespace platform
