#include "network/QILNetworkTransferRecord.h"

#include <cstdlib>

#include "base/QILValueFilters.h"
#include "network/QILNetworkTransaction.h"
#include "platform/system/Log.h"

// Passes a copy, so the record keeps its data.
QILJson QILNetworkTransferRecord::dicPresentation() const { return dicPresentation(QILJson(transactionData)); }

// Takes the data by value so that a caller can move a large dictionary in instead of copying it.
QILJson QILNetworkTransferRecord::dicPresentation(QILJson data) const {
  // Each key once, in this order: appended without a search.
  QILJson dictionary = QILJson::object();
  auto& entries = dictionary.get_ref<QILJson::object_t&>();
  entries.reserve(4);
  if (requestID) entries.emplace_back("requestID", *requestID);
  entries.emplace_back("transactionState", std::to_string(transactionState));
  entries.emplace_back("date", QILNetworkTransaction::decimalPresentation(date));
  if (!data.is_null()) entries.emplace_back("transactionData", std::move(data));
  return dictionary;
}

QILNetworkTransferRecord QILNetworkTransferRecord::recordWithData(const QILJson& data) {
  QILNetworkTransferRecord record;
  if (!data.is_object()) return record;
  if (auto it = data.find("requestID"); it != data.end() && it->is_string()) record.requestID = it->get<std::string>();
  if (auto it = data.find("transactionState"); it != data.end()) {
    record.transactionState = qil_integerValueOfText(qilvf_safestringfy(*it));
  }
  // Text that does not start with a number gives a date of 0.
  if (auto it = data.find("date"); it != data.end()) record.date = std::strtod(qilvf_safestringfy(*it).c_str(), nullptr);
  // Taken whatever its type; updateWithTransferRecord checks that it is an object.
  if (auto it = data.find("transactionData"); it != data.end()) record.transactionData = *it;
  return record;
}

bool QILNetworkTransferRecord::isNecessary() const { return QILNetworkTransaction::isNecessaryState(transactionState); }

std::string QILNetworkTransferRecord::description() const {
  QILJson map = QILJson::object();
  if (requestID) map["requestID"] = *requestID;
  map["transactionState"] = QILNetworkTransaction::readableStringFromTransactionState(transactionState).value_or("");
  return map.dump();
}
