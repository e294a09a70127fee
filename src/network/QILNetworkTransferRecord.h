// A transfer record: one change of a transaction, captured when it happened and queued for the
// host. Record dictionary: "requestID" (when there is one), "transactionState" ("%ld"), "date"
// ("%f", seconds since 1970), "transactionData" (the transaction data dictionary, nested).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/QILTypes.h"

enum QILNetworkTransferState : std::uint64_t {
  QILNetworkTransferStateWaiting = 0,  // not yet in a push
  QILNetworkTransferStateSending = 1,  // in a push not answered yet
  QILNetworkTransferStateSuccess = 2,  // the host acknowledged it
  QILNetworkTransferStateFailed = 3,   // its push failed
};

class QILNetworkTransferRecord {
 public:
  std::optional<std::string> requestID;
  std::int64_t transactionState = 0;
  double date = 0;                   // seconds since 1970
  QILJson transactionData = nullptr;  // null: none
  std::uint64_t transferState = QILNetworkTransferStateWaiting;

  QILJson dicPresentation() const;
  // The same with `data` standing for the transaction data (moved in rather than copied).
  QILJson dicPresentation(QILJson data) const;
  // From a record dictionary (the host's direction); any JSON value gives a record.
  static QILNetworkTransferRecord recordWithData(const QILJson& data);

  bool isFinished() const { return isSuccess() || isFailed(); }
  bool isSuccess() const { return transferState == QILNetworkTransferStateSuccess; }
  bool isFailed() const { return transferState == QILNetworkTransferStateFailed; }
  bool isNecessary() const;
  std::string description() const;
};
