// The host's reading of network records: a record dictionary (JSON) read into a record and
// applied to a transaction, which unarchives the request and response it carries; and the
// request and response archives read straight from the bytes. Nothing may crash; what is read
// writes again.
#include <cstddef>
#include <cstdint>

#include "base/QILJsonUtil.h"
#include "network/QILNetworkCookie.h"
#include "network/QILNetworkTransaction.h"
#include "network/QILNetworkTransferRecord.h"
#include "platform/urlloading/URLTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QILByteView bytes(data, size);
  if (auto request = platform::URLRequest::unarchivedFromData(bytes)) {
    (void)platform::URLRequest::unarchivedFromData(request->archivedData());
  }
  if (auto response = platform::HTTPURLResponse::unarchivedFromData(bytes)) {
    (void)platform::HTTPURLResponse::unarchivedFromData(response->archivedData());
  }
  const QILJson json = qil_jsonObject(bytes);
  const QILNetworkTransferRecord record = QILNetworkTransferRecord::recordWithData(json);
  QILNetworkTransaction transaction;
  transaction.updateWithTransferRecord(record);
  (void)transaction.dicPresentation().dump();
  (void)transaction.readbleTransactionState();
  (void)transaction.requestPath();
  (void)QILNetworkCookie::cookieWithData(json).dicPresentation().dump();
  return 0;
}
