// A transaction: one observed HTTP exchange, and the dictionaries that carry it to the host.
//
// Transaction data dictionary (transferRecordData), every value a text: "requestID" and
// "transactionState" ("%ld") always, then by state:
//   1 Started            "request" (when there is one), "startTime" ("%f", seconds since 1970)
//   2 Sending Body       "sentDataLength" ("%lld")
//   3 Response Received  "requestBody" (form requests whose body was worked out), "response"
//                        (when there is one), "latency" ("%f"), "requestMechanism" (when known)
//   4 Receiving Data     "receivedDataLength"
//   5 Finished           "duration", "receivedDataLength"
//   6 Failed             "error" (its description, when there is one), "duration", "receivedDataLength"
// "request" and "response" are Base64 of the keyed archive of the object (platform/urlloading/URLTypes.h
// lists the archive's keys); "requestBody" Base64 of the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/QILTypes.h"
#include "platform/urlloading/URLTypes.h"

class QILNetworkTransferRecord;

enum QILNetworkTransactionState : std::int64_t {
  QILNetworkTransactionStateUnstarted = 0,
  QILNetworkTransactionStateStarted = 1,
  QILNetworkTransactionStateSendingBody = 2,
  QILNetworkTransactionStateResponseReceived = 3,
  QILNetworkTransactionStateReceivingData = 4,
  QILNetworkTransactionStateFinished = 5,
  QILNetworkTransactionStateFailed = 6,
};

class QILNetworkTransaction {
 public:
  std::string requestID;
  std::optional<platform::URLRequest> request;
  std::optional<platform::HTTPURLResponse> response;
  std::optional<std::string> requestMechanism;
  std::int64_t transactionState = QILNetworkTransactionStateUnstarted;
  QILOptionalError error;
  double startTime = 0;  // seconds since 1970
  double latency = 0;    // seconds
  double duration = 0;   // seconds
  std::int64_t sentDataLength = 0;
  std::int64_t receivedDataLength = 0;
  std::optional<QILBytes> cachedRequestBody;

  // Writing.
  QILJson transferRecordData() const;
  QILJson dicPresentation() const;
  // Reading (the host's direction): applies a record's state and the keys its data carries.
  // Entries that cannot be read leave their field as it was.
  void updateWithTransferRecord(const QILNetworkTransferRecord& record);

  // The request body: the cached one, else the request's body (then cached), else none.
  std::optional<QILBytes> requestBody();
  void setRequestBody(std::optional<QILBytes> body) { cachedRequestBody = std::move(body); }

  static std::optional<std::string> readableStringFromTransactionState(std::int64_t state);
  static bool isNecessaryState(std::int64_t state);
  static std::string base64Presentation(QILByteView data);
  // A number as the records carry it: "%f" (six decimals).
  static std::string decimalPresentation(double value);
  static std::optional<QILBytes> unbase64Data(std::string_view text);
  // The text an error travels as: its failure reason, or its description when it has none.
  static std::string localizedDescription(const QILError& error);

  // Display helpers.
  std::string readableDuration() const;
  std::string readbleTransactionState() const;
  std::string readbleSentBodySize() const { return readbleBytesSize(static_cast<std::uint64_t>(sentDataLength)); }
  std::string readableReceivedBodySize() const {
    return readbleBytesSize(static_cast<std::uint64_t>(receivedDataLength));
  }
  static std::string readbleBytesSize(std::uint64_t bytes);
  std::string responseCode() const;
  std::string requestHost() const;
  std::string requestPath() const;
  bool hasQuery() const;
  bool hasUrlEncodedForm() const;
  bool isJsonResponse() const;
  std::optional<std::string> requestContentType() const;
  std::optional<std::string> requestContentEncoding() const;
  std::optional<std::string> responseContentType() const;
  std::string requestCookie() const;
  std::string responseCookie() const;
  bool requestHasCookie() const { return !requestCookie().empty(); }
  bool responseHasCookie() const { return !responseCookie().empty(); }
  bool isResponseBodyReady() const {
    return transactionState == QILNetworkTransactionStateFinished && receivedDataLength > 0;
  }
  std::string description() const;
};
