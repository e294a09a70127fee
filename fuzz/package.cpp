// Package parser: any bytes in, a package or a rejection out. An accepted package is written
// again and must parse to the same values. Read with invalid text replaced, the same bytes give
// the same package when the strict reading accepts them, and otherwise one whose body is valid
// UTF-8 (it reads back strictly).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/QILJsonUtil.h"
#include "protocol/QILPackage.h"
#include "protocol/QILSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto package = QILPackage::packageWithData(QILByteView(data, size));
  QILByteView lenientChunk;
  const auto lenient =
      QILPackage::packageWithData(QILByteView(data, size), lenientChunk, QILPackage::TextRule::replaceInvalid);
  if (package && (!lenient || lenient->body != package->body || lenient->responseTag != package->responseTag)) {
    __builtin_trap();
  }
  if (lenient && lenient->isBody) {
    const auto text = qil_jsonData(lenient->body);
    if (!text || qil_jsonObject(QILByteView(*text)) != lenient->body) __builtin_trap();
  }
  if (!package) return 0;
  if (package->payloadRange.length != 0 && package->responsePayloadData.size() != package->payloadRange.length) {
    __builtin_trap();
  }
  if (package->isBody && !package->body.is_object()) __builtin_trap();

  // Write the values back as one message and read them again.
  auto session = QILSession::session();
  session->setTag(static_cast<std::uint64_t>(package->responseTag));
  session->request = QILPRequest::request();
  session->request->session = session;
  session->request->body = package->isBody ? package->body : QILJson::object();
  if (!package->responsePayloadData.empty()) session->request->payload = qilMakePayload(package->responsePayloadData);
  session->request->unpack();
  const auto& first = session->request->packages.front();
  const auto again = QILPackage::packageWithData(first->packageData());
  if (!again) __builtin_trap();
  if (again->responseTag != package->responseTag) __builtin_trap();
  if (again->body != session->request->body) __builtin_trap();
  const std::size_t chunk = std::min<std::size_t>(package->responsePayloadData.size(), 32768);
  if (!std::equal(again->responsePayloadData.begin(), again->responsePayloadData.end(),
                  package->responsePayloadData.begin()) ||
      again->responsePayloadData.size() != chunk) {
    __builtin_trap();
  }
  return 0;
}
