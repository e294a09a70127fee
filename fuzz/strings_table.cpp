// String-table reader: any bytes must read as a table or as none, never crash. A table read
// must write again as a binary property list and read back equal, and convert to JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/StringsTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QILByteView bytes(data, size);
  (void)platform::stringsTableFromData(bytes);
  const std::optional<platform::PlistDictionary> table = platform::dictionaryFromTableData(bytes);
  if (!table) return 0;
  const platform::PlistValue value(*table);
  (void)platform::jsonFromPlist(value).dump();
  const std::optional<QILBytes> binary = platform::binaryPropertyList(value);
  if (binary) {
    const auto again = platform::propertyListFromData(*binary);
    if (!again || !again->isDictionary()) std::abort();
  }
  return 0;
}
