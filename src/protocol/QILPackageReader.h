// Finding packages in a received byte stream.
//
// QILPackageFramer looks at the bytes buffered at the front of a stream and says how long the
// unit there is: one package, with any stray bytes before its start marker, or garbage to skip.
// QILPackageReader is a buffer around it: feed it bytes in chunks of any size (`append`) and take
// complete packages out one at a time (`next`), each from its "QIL_PACKAGE_START" up to and
// including its "QIL_PACKAGE_END", ready for QILPackage::packageWithData. `framer()` gives the
// same rule to a socket read (platform::AsyncSocket::readData).
//
// Where a package ends:
//  - the metadata section directly follows the start marker and ends at the first
//    "QIL_METADATA_END"; a body section, when the metadata says so, directly follows it and ends
//    at the first "QIL_BODY_END" (writers escape marker texts inside JSON);
//  - when the metadata gives a "range" whose length is 1...kQILPackagePayloadSize, the payload
//    section directly follows and its chunk is that many bytes, which may hold anything, every
//    marker text and the whole chunk trailer "QIL_PAYLOAD_END" "QIL_PACKAGE_END" included (a
//    peer may cut its payload plainly). When "QIL_PAYLOAD_END" follows those bytes, the package
//    ends at the next "QIL_PACKAGE_END", directly after it in a well-formed package. When
//    anything else does, the range is wrong (most likely the chunk is shorter): the package ends
//    at the first chunk trailer after the payload start marker, and the parser rejects it;
//    without one it is malformed. Either is known only once the bytes up to the range end (and
//    for the second a trailer's length past it) are in: a chunk shorter than its range waits for
//    the bytes that follow it, or for its read's time-out;
//  - without such a range, the package ends at the first "QIL_PACKAGE_END" after the
//    metadata/body section;
//  - when any of this does not hold (a malformed package), it ends at the first
//    "QIL_PACKAGE_END" after its start marker, where a reader that knows no lengths cuts it.
// Bytes up to a "QIL_PACKAGE_END" met before any start marker are garbage; so is a run of more
// than kMaxStraySize bytes without a start marker.
//
// Memory is bounded: metadata longer than kMaxMetadataSize makes a package malformed; a package
// that grows past kMaxPackageSize (a body of up to kMaxBodySize plus one payload chunk) without
// ending is cut off there as an oversized unit, and reading resumes at the next start marker.
//
// Cost is linear in the bytes received, however they are split: every search resumes where it
// stopped, and a chunk is not searched at all (only the bytes at its end are compared) unless
// its range is wrong.
// Neither class is thread-safe: one owner feeds and drains it (the engine's queue or socket).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/QILTypes.h"
#include "protocol/QILPackage.h"

class QILPackageFramer {
 public:
  static constexpr std::size_t kMaxMetadataSize = 4096;
  static constexpr std::size_t kMaxBodySize = 64u * 1024 * 1024;
  static constexpr std::size_t kMaxPackageSize = kMaxBodySize + kMaxMetadataSize + 32768 + 1024;
  static constexpr std::size_t kMaxStraySize = 64 * 1024;

  enum class UnitKind {
    Package,    // holds a start marker (at `start`); well-formed or cut by the fallback rule
    Garbage,    // no start marker
    Oversized,  // a package cut off at kMaxPackageSize
  };
  struct Unit {
    std::size_t length = 0;  // never 0
    std::size_t start = 0;   // offset of the start marker (Package, Oversized)
    UnitKind kind = UnitKind::Package;
  };

  // The unit at the front of `buffered`, or none until more bytes arrive. Between calls the
  // front of `buffered` must stay the same (bytes are only added at the back) until a unit is
  // returned; the next call then looks at the bytes after that unit, at the front again.
  std::optional<Unit> frameUnit(QILByteView buffered);
  // The same, as the length a socket read takes.
  std::optional<std::size_t> operator()(QILByteView buffered);

  // Bytes at the front known to be stray, which a caller may drop before the next call
  // (dropFront); none of them belongs to a package.
  std::size_t discardable() const;
  void dropFront(std::size_t count);
  void reset();

 private:
  enum class Phase { SeekStart, MetaStart, MetaEnd, BodyStart, BodyEnd, PayloadStart, PayloadEnd, Tail, Legacy };
  enum class Hit { Found, PackageEnd, NeedMore };

  Hit findMarker(QILByteView data, std::string_view marker, std::size_t& at);
  bool exceedsCap(Hit hit, std::size_t at) const;
  void goLegacy();
  Unit finish(std::size_t length, UnitKind kind);

  Phase phase_ = Phase::SeekStart;
  std::size_t start_ = 0;  // offset of the current package's start marker
  std::size_t scan_ = 0;   // where the current search resumes
  std::size_t pos_ = 0;    // end of the section read last
  std::size_t chunkEnd_ = 0;
  QILPackageMetadata meta_;
};

class QILPackageReader {
 public:
  // Adds received bytes.
  void append(QILByteView bytes);
  // The next complete package's bytes (from its start marker), or none until more bytes arrive.
  // Garbage and oversized packages are skipped; a malformed package is handed out (its parse
  // fails) so that the caller sees where it was.
  std::optional<QILBytes> next();
  // Forgets everything buffered (for a new connection).
  void reset();

  // Bytes held that are not handed out yet.
  std::size_t bufferedSize() const { return buffer_.size() - head_; }
  // Bytes skipped so far: stray bytes, garbage and oversized packages.
  std::uint64_t skippedBytes() const { return skipped_; }

  // A fresh framer for one socket read: it finds the unit that read takes. Each call makes a
  // new one; it holds the state of its read.
  static std::function<std::optional<std::size_t>(QILByteView)> framer();

 private:
  QILByteView live() const { return QILByteView(buffer_).subspan(head_); }
  void consume(std::size_t count);

  QILBytes buffer_;
  std::size_t head_ = 0;  // consumed bytes at the front of buffer_
  QILPackageFramer framer_;
  std::uint64_t skipped_ = 0;
};
