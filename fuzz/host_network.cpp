// What tallow-host makes of the network records an app pushes: the decoding of a
// "transactionUpdate" body (archived requests and responses included) and the cURL line and
// HAR entry made from what it decoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/common/NetworkExport.h"
#include "host/common/NetworkRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QILJson body = QILJson::parse(data, data + size, nullptr, false);
  if (body.is_discarded()) return 0;
  for (const host::NetworkUpdate& update : host::decodeTransactionUpdate(body)) {
    QILJson transaction = {{"id", 1},
                           {"method", update.method.value_or("")},
                           {"url", update.url.value_or("")},
                           {"state", update.state},
                           {"requestHeaders", update.requestHeaders.value_or(QILJson::array())},
                           {"responseHeaders", update.responseHeaders.value_or(QILJson::array())},
                           {"status", update.status.value_or(0)},
                           {"mime", update.mime.value_or("")},
                           {"receivedBytes", update.receivedBytes.value_or(0)},
                           {"requestBodySize", update.requestBody ? static_cast<std::int64_t>(update.requestBody->size()) : 0}};
    const std::string line = host::curlCommand(transaction, update.requestBody);
    if (line.find('\0') != std::string::npos) __builtin_trap();
    const QILJson har = host::harLog({transaction}, [&](std::int64_t, bool request) -> std::optional<QILBytes> {
      if (request) return update.requestBody;
      return std::nullopt;
    }, "0");
    if (har["log"]["entries"].size() != 1) __builtin_trap();
    (void)har.dump(-1, ' ', false, QILJson::error_handler_t::replace);
  }
  return 0;
}
