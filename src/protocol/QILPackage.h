// One package of the wire format: markers, a JSON metadata object, optionally the message body
// and optionally one chunk of the message payload.
//
//   QIL_PACKAGE_START QIL_METADATA_START <metadata> QIL_METADATA_END
//   [QIL_BODY_START <body> QIL_BODY_END]                      body package only
//   [QIL_PAYLOAD_START <chunk> QIL_PAYLOAD_END]               package with a payload range only
//   QIL_PACKAGE_END
//
// Metadata keys (all values decimal texts): "tag", "isbody" ("1"/"0"), "size" (body package:
// length of the whole payload), "range" ("<location>-<length>" of the chunk).
//
// Marker texts never appear inside the metadata or body this writer produces: where a JSON text
// contains one, its "_" is written as the escape \u005f, which every JSON reader decodes to the
// same value. The reader takes the payload chunk by the length in "range", so a chunk may hold
// any bytes, marker texts and the whole trailer "QIL_PAYLOAD_END" "QIL_PACKAGE_END" included,
// as a peer that cuts its payload plainly sends them. This writer still keeps the trailer out
// of its chunks: where a payload contains it, the chunk ends in its middle (chunkLength) and the
// rest travels in the next chunk, so that a reader that ends a package at its first trailer
// reads these packages too. Packages of writers that do not escape are read as before.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/QILTypes.h"

class QILPRequest;

// Location of a range that is not set: the largest signed 64-bit value.
inline constexpr std::uint64_t NSNotFound = 0x7fffffffffffffffULL;

struct QILRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
  bool operator==(const QILRange&) const = default;
};

// What the metadata object of a package says.
struct QILPackageMetadata {
  std::int64_t tag = 0;
  bool isBody = false;
  std::uint64_t size = 0;                    // read only for the body package
  QILRange range{NSNotFound, 0};             // (NSNotFound, 0): no payload chunk
};

class QILPackage {
 public:
  static constexpr std::string_view kPackageStartText = "QIL_PACKAGE_START";
  static constexpr std::string_view kMetaDataStartText = "QIL_METADATA_START";
  static constexpr std::string_view kMetaDataEndText = "QIL_METADATA_END";
  static constexpr std::string_view kBodyStartText = "QIL_BODY_START";
  static constexpr std::string_view kBodyEndText = "QIL_BODY_END";
  static constexpr std::string_view kPayloadStartText = "QIL_PAYLOAD_START";
  static constexpr std::string_view kPayloadEndText = "QIL_PAYLOAD_END";
  static constexpr std::string_view kPackageEndText = "QIL_PACKAGE_END";
  // What ends every package that carries a chunk: the payload end marker, then the package end.
  static constexpr std::string_view kChunkTrailerText = "QIL_PAYLOAD_ENDQIL_PACKAGE_END";

  // The length of the chunk to send from the front of `rest`: at most `limit` bytes, ending
  // inside the first chunk trailer text that would otherwise lie whole within it. Never 0 when
  // `rest` and `limit` are not.
  static std::size_t chunkLength(QILByteView rest, std::size_t limit);

  // A new empty package (payloadRange (0, 0); the sender always sets it).
  static std::shared_ptr<QILPackage> package();

  // How a body whose texts are not UTF-8 is read: the package is rejected (the default), or
  // each ill-formed byte sequence reads as U+FFFD, as this writer replaces them.
  enum class TextRule { strict, replaceInvalid };

  // Parses one received package; null when it is rejected.
  static std::shared_ptr<QILPackage> packageWithData(QILByteView data);
  // The same without copying the payload chunk: `responsePayloadData` stays empty and `chunk`
  // is set to the chunk's bytes within `data` (empty when there is none).
  static std::shared_ptr<QILPackage> packageWithData(QILByteView data, QILByteView& chunk,
                                                     TextRule text = TextRule::strict);

  // The UTF-8 bytes of a text.
  static QILBytes dataWithCode(std::string_view code);

  // The bytes of the eight markers (static storage).
  static QILByteView kPackageStartData();
  static QILByteView kMetaDataStartData();
  static QILByteView kMetaDataEndData();
  static QILByteView kBodyStartData();
  static QILByteView kBodyEndData();
  static QILByteView kPayloadStartData();
  static QILByteView kPayloadEndData();
  static QILByteView kPackageEndData();

  // Reads a metadata object; none when the bytes are not a JSON dictionary. Missing or unreadable
  // values read as 0; a missing or malformed "range" as no range.
  static std::optional<QILPackageMetadata> readMetadata(QILByteView metadata);

  // The package as the pieces of one gathering write: its own bytes up to the payload chunk, the
  // chunk (a view into the request's payload), and the markers after it (static storage).
  struct WireParts {
    QILBytes head;
    QILByteView chunk;
    std::string_view tail;
  };
  WireParts wireParts() const;
  // The package serialised as laid out above: the three parts one after another.
  QILBytes packageData() const;
  // The metadata object as compact JSON.
  QILBytes metaData() const;
  // The request's body as compact JSON ("{}" when the request has no body).
  QILBytes bodyData() const;
  // The request's payload bytes within payloadRange.
  QILBytes payloadData() const;

  // Sender side.
  std::weak_ptr<QILPRequest> request;  // not owned
  bool isBody = false;
  QILRange payloadRange;
  bool sended = false;

  // Receiver side.
  std::int64_t responseTag = 0;
  QILJson body;
  // A body package whose body nests too deep to read: why (the body stays null). The package is
  // kept so that such a call is answered with the reason instead of never.
  std::string bodyError;
  std::uint64_t responsePayloadSize = 0;
  QILBytes responsePayloadData;

 private:
  QILByteView payloadChunk(const QILPayload& payload) const;
};
