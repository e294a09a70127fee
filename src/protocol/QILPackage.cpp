#include "protocol/QILPackage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "base/QILJsonUtil.h"
#include "base/QILValueFilters.h"
#include "protocol/QILSession.h"

namespace {

constexpr std::array<std::string_view, 8> kMarkers = {
    QILPackage::kPackageStartText, QILPackage::kMetaDataStartText, QILPackage::kMetaDataEndText,
    QILPackage::kBodyStartText,    QILPackage::kBodyEndText,       QILPackage::kPayloadStartText,
    QILPackage::kPayloadEndText,   QILPackage::kPackageEndText,
};

// Every marker begins with this; a JSON text without it cannot contain one.
constexpr std::string_view kMarkerStem = "QIL_";
constexpr std::string_view kEscapedUnderscore = "\\u005f";

// Rewrites compact JSON so that it holds no marker text. Outside texts compact JSON has no
// letters other than those of true/false/null, so every marker found lies inside a JSON text
// (a key or a value); its "_" after "QIL" becomes the escape \u005f, which decodes to the same
// character. The escape itself contains no marker, so one pass removes them all.
void escapeMarkers(std::string& json) {
  std::size_t at = json.find(kMarkerStem);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(json.size() + 16);
  std::size_t copied = 0;
  for (; at != std::string::npos; at = json.find(kMarkerStem, at + 1)) {
    const std::string_view tail = std::string_view(json).substr(at);
    const bool isMarker = std::any_of(kMarkers.begin(), kMarkers.end(),
                                      [&](std::string_view marker) { return tail.starts_with(marker); });
    if (!isMarker) continue;
    const std::size_t underscore = at + 3;
    out.append(json, copied, underscore - copied);
    out.append(kEscapedUnderscore);
    copied = underscore + 1;
  }
  if (copied == 0) return;
  out.append(json, copied, std::string::npos);
  json.swap(out);
}

// Compact JSON free of marker texts; none when the value cannot be encoded.
std::optional<std::string> wireJson(const QILJson& value) {
  auto text = qil_jsonPresentation(value);
  if (!text) return std::nullopt;
  escapeMarkers(*text);
  return text;
}

void append(QILBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
void append(QILBytes& out, QILByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

bool startsWithAt(QILByteView data, std::size_t at, std::string_view text) {
  return at <= data.size() && data.size() - at >= text.size() &&
         std::memcmp(data.data() + at, text.data(), text.size()) == 0;
}

// The bytes with every ill-formed UTF-8 sequence (its maximal part that could begin a
// character) replaced by U+FFFD.
std::string replaceInvalidUtf8(QILByteView bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t valid = length == 0 ? 0 : 1;  // bytes of the sequence that fit
    while (valid > 0 && valid < length && i + valid < bytes.size()) {
      const std::uint8_t b = bytes[i + valid];
      if (valid == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
      ++valid;
    }
    if (valid == length && length > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      out.append(kReplacement);
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

std::int64_t tagOf(const QILPRequest* request) {
  if (request == nullptr) return 0;
  const auto session = request->session.lock();
  return session ? static_cast<std::int64_t>(session->tag) : 0;
}

}  // namespace

std::shared_ptr<QILPackage> QILPackage::package() { return std::make_shared<QILPackage>(); }

QILBytes QILPackage::dataWithCode(std::string_view code) { return QILBytes(code.begin(), code.end()); }

QILByteView QILPackage::kPackageStartData() { return qil_bytes(kPackageStartText); }
QILByteView QILPackage::kMetaDataStartData() { return qil_bytes(kMetaDataStartText); }
QILByteView QILPackage::kMetaDataEndData() { return qil_bytes(kMetaDataEndText); }
QILByteView QILPackage::kBodyStartData() { return qil_bytes(kBodyStartText); }
QILByteView QILPackage::kBodyEndData() { return qil_bytes(kBodyEndText); }
QILByteView QILPackage::kPayloadStartData() { return qil_bytes(kPayloadStartText); }
QILByteView QILPackage::kPayloadEndData() { return qil_bytes(kPayloadEndText); }
QILByteView QILPackage::kPackageEndData() { return qil_bytes(kPackageEndText); }

// ---- writing ----

QILBytes QILPackage::metaData() const {
  const auto owner = request.lock();
  QILJson meta = QILJson::object();
  meta["tag"] = std::to_string(tagOf(owner.get()));
  meta["isbody"] = isBody ? "1" : "0";
  if (isBody) {
    const std::size_t size = (owner && owner->payload) ? owner->payload->size() : 0;
    meta["size"] = std::to_string(size);
  }
  if (payloadRange.location != NSNotFound) {
    meta["range"] = std::to_string(payloadRange.location) + "-" + std::to_string(payloadRange.length);
  }
  const auto text = wireJson(meta);
  return text ? QILBytes(text->begin(), text->end()) : QILBytes{};
}

QILBytes QILPackage::bodyData() const {
  const auto owner = request.lock();
  if (!owner || owner->body.is_null()) return dataWithCode("{}");
  // A body that cannot be encoded leaves the section empty; the receiver rejects the package.
  const auto text = wireJson(owner->body);
  return text ? QILBytes(text->begin(), text->end()) : QILBytes{};
}

QILByteView QILPackage::payloadChunk(const QILPayload& payload) const {
  if (!payload || payloadRange.location == NSNotFound) return {};
  const QILByteView all(*payload);
  if (payloadRange.location >= all.size()) return {};
  const std::size_t location = static_cast<std::size_t>(payloadRange.location);
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(payloadRange.length, all.size() - location));
  return all.subspan(location, length);
}

QILBytes QILPackage::payloadData() const {
  const auto owner = request.lock();
  const QILByteView chunk = payloadChunk(owner ? owner->payload : nullptr);
  return QILBytes(chunk.begin(), chunk.end());
}

std::size_t QILPackage::chunkLength(QILByteView rest, std::size_t limit) {
  const std::size_t length = std::min(rest.size(), limit);
  const std::size_t hit = qil_find(rest.first(length), qil_bytes(kChunkTrailerText));
  // Cut after its first marker: the next chunk then starts with "QIL_PACKAGE_END", and the
  // trailer text never has a partner across the cut (it overlaps itself nowhere).
  return hit == qil_npos ? length : hit + kPayloadEndText.size();
}

QILPackage::WireParts QILPackage::wireParts() const {
  const auto owner = request.lock();
  const QILBytes meta = metaData();
  const QILBytes bodyBytes = isBody ? bodyData() : QILBytes{};
  const bool hasRange = payloadRange.location != NSNotFound;

  WireParts parts;
  QILBytes& head = parts.head;
  head.reserve(kPackageStartText.size() + kMetaDataStartText.size() + meta.size() + kMetaDataEndText.size() +
               kBodyStartText.size() + bodyBytes.size() + kBodyEndText.size() + kPayloadStartText.size());
  append(head, kPackageStartText);
  append(head, kMetaDataStartText);
  append(head, QILByteView(meta));
  append(head, kMetaDataEndText);
  if (isBody) {
    append(head, kBodyStartText);
    append(head, QILByteView(bodyBytes));
    append(head, kBodyEndText);
  }
  if (hasRange) {
    append(head, kPayloadStartText);
    parts.chunk = payloadChunk(owner ? owner->payload : nullptr);
    parts.tail = kChunkTrailerText;
  } else {
    parts.tail = kPackageEndText;
  }
  return parts;
}

QILBytes QILPackage::packageData() const {
  WireParts parts = wireParts();
  QILBytes out = std::move(parts.head);
  out.reserve(out.size() + parts.chunk.size() + parts.tail.size());
  append(out, parts.chunk);
  append(out, parts.tail);
  return out;
}

// ---- reading ----

std::optional<QILPackageMetadata> QILPackage::readMetadata(QILByteView metadata) {
  const QILJson meta = qil_jsonObject(metadata);
  if (!meta.is_object()) return std::nullopt;
  const auto value = [&](const char* key) -> const QILJson& {
    static const QILJson& none = *new QILJson();
    const auto it = meta.find(key);
    return it == meta.end() ? none : *it;
  };
  QILPackageMetadata result;
  const QILJson& isbody = value("isbody");
  result.isBody = isbody.is_string() && isbody.get_ref<const std::string&>() == "1";
  if (result.isBody) result.size = static_cast<std::uint64_t>(qilvf_integerValue(value("size")));
  result.tag = qilvf_integerValue(value("tag"));
  const QILJson& range = value("range");
  if (range.is_string() && !range.get_ref<const std::string&>().empty()) {
    const std::string_view text = range.get_ref<const std::string&>();
    const std::size_t hyphen = text.find('-');
    if (hyphen != std::string_view::npos && text.find('-', hyphen + 1) == std::string_view::npos) {
      result.range.location = static_cast<std::uint64_t>(qil_integerValueOfText(text.substr(0, hyphen)));
      result.range.length = static_cast<std::uint64_t>(qil_integerValueOfText(text.substr(hyphen + 1)));
    }
  }
  return result;
}

std::shared_ptr<QILPackage> QILPackage::packageWithData(QILByteView data) {
  QILByteView chunk;
  auto package = packageWithData(data, chunk);
  if (package) package->responsePayloadData.assign(chunk.begin(), chunk.end());
  return package;
}

std::shared_ptr<QILPackage> QILPackage::packageWithData(QILByteView data, QILByteView& chunk, TextRule text) {
  chunk = {};
  if (!qil_hasPrefix(data, kPackageStartData()) || !qil_hasSuffix(data, kPackageEndData())) return nullptr;
  const auto rest = qil_subDataFromLength(data, kPackageStartText.size());
  if (!rest) return nullptr;

  // Metadata: between the first start and end markers of the rest.
  const auto metaBytes = qil_dataBetween(*rest, kMetaDataStartData(), kMetaDataEndData());
  if (!metaBytes) return nullptr;
  const auto meta = readMetadata(*metaBytes);
  if (!meta) return nullptr;

  auto package = QILPackage::package();
  package->isBody = meta->isBody;
  package->responseTag = meta->tag;
  package->payloadRange = meta->range;
  if (meta->isBody) package->responsePayloadSize = meta->size;

  // Everything that follows is searched after the end of the metadata section.
  const std::size_t metaEnd = static_cast<std::size_t>(metaBytes->data() - rest->data()) + metaBytes->size();
  std::size_t pos = metaEnd + kMetaDataEndText.size();

  if (meta->isBody) {
    const std::size_t bodyStart = qil_find(*rest, kBodyStartData(), pos);
    if (bodyStart == qil_npos) return nullptr;
    const std::size_t from = bodyStart + kBodyStartText.size();
    const std::size_t bodyEnd = qil_find(*rest, kBodyEndData(), from);
    if (bodyEnd == qil_npos) return nullptr;
    const QILByteView bodyBytes = rest->subspan(from, bodyEnd - from);
    QILJsonParseResult body = qil_parseJson(bodyBytes);
    if (!body.ok() && !body.tooDeep && text == TextRule::replaceInvalid) body = qil_parseJson(replaceInvalidUtf8(bodyBytes));
    if (body.tooDeep) {
      package->bodyError = std::move(body.error);
    } else {
      // The body is a dictionary; anything else would be unusable as a message body.
      if (!body.ok() || !body.value.is_object()) return nullptr;
      package->body = std::move(body.value);
    }
    pos = bodyEnd + kBodyEndText.size();
  }

  if (meta->range.length != 0) {
    // The chunk is exactly the range's length of bytes after the payload start marker, followed
    // by the payload end marker; its content may be anything, marker texts included.
    const std::size_t payloadStart = qil_find(*rest, kPayloadStartData(), pos);
    if (payloadStart == qil_npos) return nullptr;
    const std::size_t from = payloadStart + kPayloadStartText.size();
    const std::size_t available = rest->size() - from;
    if (meta->range.length > available) return nullptr;
    const std::size_t length = static_cast<std::size_t>(meta->range.length);
    if (!startsWithAt(*rest, from + length, kPayloadEndText)) return nullptr;
    if (qil_find(*rest, kPackageEndData(), from + length + kPayloadEndText.size()) == qil_npos) return nullptr;
    chunk = rest->subspan(from, length);
  }
  return package;
}
