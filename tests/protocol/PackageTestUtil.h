// Helpers shared by the package, reader and session tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <random>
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

// `size` random bytes (from `seed`) with all eight marker texts laid over them at each offset
// of `at` (cut short at the end). allMarkers() ends with the chunk trailer, so each copy holds
// the trailer whole.
inline QILBytes randomWithMarkers(std::size_t size, std::uint32_t seed, std::initializer_list<std::size_t> at) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  QILBytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  const std::string markers = allMarkers();
  for (std::size_t offset : at) {
    const std::size_t n = std::min(markers.size(), size - std::min(offset, size));
    std::copy_n(markers.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return out;
}

// The packages of a message written from the package layout alone, the way a peer writes them
// that cuts its payload plainly into chunks of `chunkSize` bytes, whatever they hold.
// `bodyJson` is the body section as is (such a peer need not escape anything).
inline std::vector<QILBytes> plainPackages(std::uint64_t tag, std::string_view bodyJson, const QILBytes& payload,
                                           std::size_t chunkSize = 32768) {
  const auto add = [](QILBytes& to, std::string_view text) { to.insert(to.end(), text.begin(), text.end()); };
  std::vector<QILBytes> packages;
  std::size_t offset = 0;
  do {
    const std::size_t length = std::min(chunkSize, payload.size() - offset);
    std::string meta = R"({"tag":")" + std::to_string(tag) + R"(","isbody":")" + (offset == 0 ? "1" : "0") + '"';
    if (offset == 0) meta += R"(,"size":")" + std::to_string(payload.size()) + '"';
    if (length > 0) meta += R"(,"range":")" + std::to_string(offset) + "-" + std::to_string(length) + '"';
    meta += '}';
    QILBytes package;
    add(package, "QIL_PACKAGE_STARTQIL_METADATA_START");
    add(package, meta);
    add(package, "QIL_METADATA_END");
    if (offset == 0) {
      add(package, "QIL_BODY_START");
      add(package, bodyJson);
      add(package, "QIL_BODY_END");
    }
    if (length > 0) {
      add(package, "QIL_PAYLOAD_START");
      package.insert(package.end(), payload.begin() + static_cast<std::ptrdiff_t>(offset),
                     payload.begin() + static_cast<std::ptrdiff_t>(offset + length));
      add(package, "QIL_PAYLOAD_END");
    }
    add(package, "QIL_PACKAGE_END");
    packages.push_back(std::move(package));
    offset += length;
  } while (offset < payload.size());
  return packages;
}

inline QILBytes joined(const std::vector<QILBytes>& packages) {
  QILBytes all;
  for (const auto& p : packages) all.insert(all.end(), p.begin(), p.end());
  return all;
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
