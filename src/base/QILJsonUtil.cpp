#include "base/QILJsonUtil.h"

#include <string.h>  // memmem

#include <cmath>
#include <cstring>
#include <exception>

namespace {

// The platform's reader refuses containers nested deeper than this; keeping the same limit also
// keeps every recursive walk over a decoded value shallow.
constexpr int kMaxJsonDepth = 512;

// True when the value and everything inside it can be written as JSON.
bool isEncodable(const QILJson& value) {
  switch (value.type()) {
    case QILJson::value_t::binary:
    case QILJson::value_t::discarded:
      return false;
    case QILJson::value_t::number_float:
      return std::isfinite(value.get<double>());
    case QILJson::value_t::array:
    case QILJson::value_t::object:
      for (const auto& item : value) {
        if (!isEncodable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::optional<std::string> dumpCompact(const QILJson& value) {
  if (!isEncodable(value)) return std::nullopt;
  try {
    return value.dump(-1, ' ', false, QILJson::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct JsonScan {
  bool tooDeep = false;
  bool mayHoldHugeNumber = false;  // an exponent or a very long digit run outside texts
};

// One pass over the raw bytes: nesting depth outside texts, and whether a number could
// overflow to infinity when read.
JsonScan scanJson(QILByteView data) {
  JsonScan scan;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  std::size_t digitRun = 0;
  std::uint8_t previous = 0;
  for (std::uint8_t c : data) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      digitRun = 0;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        scan.tooDeep = true;
        return scan;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    } else if ((c == 'e' || c == 'E') && ((previous >= '0' && previous <= '9') || previous == '.')) {
      scan.mayHoldHugeNumber = true;
    }
    if (!inString && c >= '0' && c <= '9') {
      if (++digitRun > 300) scan.mayHoldHugeNumber = true;
    } else if (c != '.') {
      digitRun = 0;
    }
    previous = c;
  }
  return scan;
}

bool hasNonFinite(const QILJson& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (hasNonFinite(item)) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<QILBytes> qil_jsonData(const QILJson& value) {
  auto text = dumpCompact(value);
  if (!text) return std::nullopt;
  return QILBytes(text->begin(), text->end());
}

QILJson qil_jsonObject(QILByteView data) {
  if (data.empty()) return nullptr;
  const JsonScan scan = scanJson(data);
  if (scan.tooDeep) return nullptr;
  try {
    QILJson value = QILJson::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_structured()) return nullptr;  // discarded (invalid) or a bare scalar
    if (scan.mayHoldHugeNumber && hasNonFinite(value)) return nullptr;
    return value;
  } catch (const std::exception&) {
    return nullptr;
  }
}

QILJson qil_jsonObject(std::string_view text) { return qil_jsonObject(qil_bytes(text)); }

std::optional<std::string> qil_jsonPresentation(const QILJson& value) {
  if (!value.is_structured()) return std::nullopt;
  return dumpCompact(value);
}

std::size_t qil_find(QILByteView data, QILByteView needle, std::size_t from) {
  if (needle.empty() || from >= data.size() || data.size() - from < needle.size()) return qil_npos;
  const void* hit = ::memmem(data.data() + from, data.size() - from, needle.data(), needle.size());
  if (hit == nullptr) return qil_npos;
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data.data());
}

bool qil_hasPrefix(QILByteView data, QILByteView needle) { return qil_find(data, needle) != qil_npos; }

bool qil_hasSuffix(QILByteView data, QILByteView needle) {
  // A containment test, like qil_hasPrefix. A received package ends with the marker asked for,
  // so looking at the end first spares a search through its whole payload.
  if (!needle.empty() && data.size() >= needle.size() &&
      std::memcmp(data.data() + data.size() - needle.size(), needle.data(), needle.size()) == 0) {
    return true;
  }
  return qil_find(data, needle) != qil_npos;
}

std::optional<QILByteView> qil_subDataFromLength(QILByteView data, std::size_t n) {
  if (n >= data.size()) return std::nullopt;
  return data.subspan(n);
}

std::optional<QILByteView> qil_subDataToData(QILByteView data, QILByteView needle) {
  const std::size_t at = qil_find(data, needle);
  if (at == qil_npos || at == 0) return std::nullopt;
  return data.first(at);
}

std::optional<QILByteView> qil_dataBetween(QILByteView data, QILByteView start, QILByteView end) {
  const std::size_t s = qil_find(data, start);
  const std::size_t e = qil_find(data, end);
  if (s == qil_npos || e == qil_npos) return std::nullopt;
  const std::size_t from = s + start.size();
  if (e < from) return std::nullopt;
  return data.subspan(from, e - from);
}
