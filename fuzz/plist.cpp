// Property-list reader and binary writer: any bytes must read as a value or as none, never crash.
// A value read must write again in both forms and convert to JSON text; its binary form must read
// back as the same value (texts end at a NUL character, as the writer documents), exact to the
// bit for numbers and dates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "PlistRoundTrip.h"
#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<platform::PlistValue> value = platform::propertyListFromData(QILByteView(data, size));
  if (!value) return 0;
  // Whatever was read is within the limits the writer keeps to.
  const std::optional<QILBytes> binary = platform::binaryPropertyList(*value);
  if (!binary) std::abort();
  const std::optional<platform::PlistValue> back = platform::propertyListFromData(*binary);
  if (!back || !fuzzsupport::sameAfterRoundTrip(*value, *back)) std::abort();
  (void)platform::xmlPropertyList(*value);
  (void)platform::jsonFromPlist(*value).dump();
  return 0;
}
