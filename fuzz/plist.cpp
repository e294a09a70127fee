// Property-list reader: any bytes must read as a value or as none, never crash. A value read
// must write again in both forms, read back from its binary form, and convert to JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<platform::PlistValue> value = platform::propertyListFromData(QILByteView(data, size));
  if (!value) return 0;
  const std::optional<QILBytes> binary = platform::binaryPropertyList(*value);
  if (binary && !platform::propertyListFromData(*binary)) std::abort();
  (void)platform::xmlPropertyList(*value);
  (void)platform::jsonFromPlist(*value).dump();
  return 0;
}
