// Keyed-archive reader: any bytes must unarchive to a value or to none, never crash or run
// away on cycles, deep nesting or shared objects. A value read must archive again, and that
// archive unarchive as the same value (texts and keys end at a NUL character, as the writer has
// them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "PlistRoundTrip.h"
#include "platform/foundation/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<platform::PlistValue> value = platform::unarchiveObjectWithData(QILByteView(data, size));
  if (!value) return 0;
  const QILBytes archived = platform::archivedDataWithRootObject(*value);
  if (archived.empty()) std::abort();
  const std::optional<platform::PlistValue> back = platform::unarchiveObjectWithData(archived);
  if (!back || !fuzzsupport::sameAfterRoundTrip(*value, *back)) std::abort();
  (void)platform::jsonFromPlist(*value).dump();
  return 0;
}
