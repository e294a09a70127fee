// Keyed-archive reader: any bytes must unarchive to a value or to none, never crash or run
// away on cycles, deep nesting or shared objects. A value read must archive again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<platform::PlistValue> value = platform::unarchiveObjectWithData(QILByteView(data, size));
  if (!value) return 0;
  if (platform::archivedDataWithRootObject(*value).empty()) std::abort();
  (void)platform::jsonFromPlist(*value).dump();
  return 0;
}
