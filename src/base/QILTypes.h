// Value types shared by every subsystem of the agent and by the host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Message bodies and dictionaries. A null value stands for "none".
using QILJson = nlohmann::ordered_json;

// Raw bytes, and a read-only view of them.
using QILBytes = std::vector<std::uint8_t>;
using QILByteView = std::span<const std::uint8_t>;

// A message payload: shared, immutable bytes; a null pointer means "no payload".
using QILPayload = std::shared_ptr<const QILBytes>;

inline QILPayload qilMakePayload(QILBytes bytes) {
  return std::make_shared<const QILBytes>(std::move(bytes));
}
inline QILPayload qilMakePayload(std::string_view text) {
  return std::make_shared<const QILBytes>(text.begin(), text.end());
}

// An error value: domain, code and a failure reason ("time out", ...).
struct QILError {
  std::string domain;
  std::int64_t code = 0;
  std::string failureReason;

  // "Domain=QIL Code=-1000 \"time out\"".
  std::string description() const {
    std::string text = "Domain=" + domain + " Code=" + std::to_string(code);
    if (!failureReason.empty()) text += " \"" + failureReason + "\"";
    return text;
  }
  bool operator==(const QILError&) const = default;
};

// An optional error: none means no error information.
using QILOptionalError = std::optional<QILError>;
