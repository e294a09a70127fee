// Helpers shared by the package, reader and session tests.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/QILPackage.h"
#include "protocol/QILSession.h"

namespace packagetest {

inline QILBytes bytesOf(std::string_view text) { return QILBytes(text.begin(), text.end()); }
inline std::string textOf(const QILBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// All eight marker texts, one after another.
inline std::string allMarkers() {
  return "QIL_PACKAGE_STARTQIL_METADATA_STARTQIL_METADATA_ENDQIL_BODY_STARTQIL_BODY_END"
         "QIL_PAYLOAD_STARTQIL_PAYLOAD_ENDQIL_PACKAGE_END";
}

// `size` bytes of repeated copies of all eight marker texts, in an order that never forms the
// chunk trailer (a payload holding that is cut into shorter chunks: see the session tests).
inline QILBytes markerPayload(std::size_t size) {
  const std::string unit =
      "QIL_PACKAGE_STARTQIL_METADATA_STARTQIL_METADATA_ENDQIL_BODY_STARTQIL_BODY_END"
      "QIL_PAYLOAD_STARTQIL_PACKAGE_ENDQIL_PAYLOAD_END";
  QILBytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t n = std::min(unit.size(), size - out.size());
    out.insert(out.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

// An outgoing message with its session, cut into packages.
struct Outgoing {
  std::shared_ptr<QILSession> session;
  std::vector<QILBytes> packages;  // packageData of each package, in order

  QILBytes stream() const {
    QILBytes all;
    for (const auto& p : packages) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

inline Outgoing cut(std::uint64_t tag, QILJson body, QILPayload payload) {
  Outgoing out;
  out.session = QILSession::session();
  out.session->setTag(tag);
  out.session->request = QILPRequest::request();
  out.session->request->session = out.session;
  out.session->request->body = std::move(body);
  out.session->request->payload = std::move(payload);
  out.session->request->unpack();
  for (const auto& package : out.session->request->packages) out.packages.push_back(package->packageData());
  return out;
}

// Rebuilds an incoming message from received packages the way the engine does; null when a
// package is rejected or the message does not complete with the last package.
inline std::shared_ptr<QILPResponse> receive(const std::vector<QILBytes>& packages) {
  auto response = QILPResponse::response();
  for (std::size_t i = 0; i < packages.size(); ++i) {
    auto package = QILPackage::packageWithData(packages[i]);
    if (!package) return nullptr;
    if (package->isBody) {
      response->body = package->body;
      response->payloadSize = static_cast<std::int64_t>(package->responsePayloadSize);
    }
    response->packages.push_back(package);
    const bool end = response->isEndPackage(*package);
    if (end != (i + 1 == packages.size())) return nullptr;
  }
  response->pack();
  return response;
}

}  // namespace packagetest
