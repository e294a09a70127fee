// DNS-SD TXT record bytes from the network: decoding never crashes, and whatever decodes
// encodes again (when its keys allow) to bytes that decode to the same dictionary.
#include <cstdint>
#include <cstdlib>

#include "platform/network/NetService.h"
#include "platform/network/TxtRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QILByteView input(data, size);
  const auto decoded = platform::TxtRecord::decode(input);
  const auto dictionary = platform::NetService::dictionaryFromTXTRecordData(input);
  if (!decoded) {
    if (!dictionary.empty()) std::abort();
    return 0;
  }
  if (*decoded != dictionary) std::abort();
  if (const auto encoded = platform::TxtRecord::encode(*decoded)) {
    const auto again = platform::TxtRecord::decode(*encoded);
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}
