#include "protocol/QILPackageReader.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/QILJsonUtil.h"
#include "protocol/QILProtocolConstants.h"

namespace {

using P = QILPackage;

// Every marker begins with this.
constexpr std::string_view kStem = "QIL_";

constexpr std::size_t kStartLength = P::kPackageStartText.size();
constexpr std::size_t kMetaStartLength = P::kMetaDataStartText.size();

bool hasAt(QILByteView data, std::size_t at, std::string_view text) {
  return data.size() >= at && data.size() - at >= text.size() &&
         std::memcmp(data.data() + at, text.data(), text.size()) == 0;
}

// A range whose chunk length a conforming writer can produce; only such a length is trusted to
// find the end of the chunk.
bool isTrustedRange(const QILRange& range) {
  // The upper bound also keeps chunkEnd_ from overflowing when the length is added to an offset; 0
  // means there is no chunk to measure.
  return range.length != 0 && range.length <= static_cast<std::uint64_t>(kQILPackagePayloadSize);
}

}  // namespace

// ---- framer ----

void QILPackageFramer::reset() {
  phase_ = Phase::SeekStart;
  start_ = scan_ = pos_ = chunkEnd_ = 0;
}

// While seeking, bytes before scan_ can no longer begin a start marker; once one is found, only
// what lies before it is stray.
std::size_t QILPackageFramer::discardable() const { return phase_ == Phase::SeekStart ? scan_ : start_; }

void QILPackageFramer::dropFront(std::size_t count) {
  count = std::min(count, discardable());
  // Offsets not yet reached by the current phase may be smaller than the drop, so they stop at 0
  // instead of wrapping.
  const auto shift = [count](std::size_t& offset) { offset = offset >= count ? offset - count : 0; };
  shift(start_);
  shift(scan_);
  shift(pos_);
  shift(chunkEnd_);
}

void QILPackageFramer::goLegacy() {
  phase_ = Phase::Legacy;
  // Goes back to just behind the start marker, because a package end may lie in bytes that the
  // earlier phases already passed.
  scan_ = start_ + kStartLength;
}

QILPackageFramer::Unit QILPackageFramer::finish(std::size_t length, UnitKind kind) {
  const Unit unit{length, start_, kind};
  reset();
  return unit;
}

bool QILPackageFramer::exceedsCap(Hit hit, std::size_t at) const {
  // Without a hit the package is known to reach at least scan_. The strict comparison means a cut
  // at start_ + kMaxPackageSize lies within the buffered bytes.
  return (hit == Hit::NeedMore ? scan_ : at) - start_ > kMaxPackageSize;
}

// Looks for `marker` and the package end together, so a section lacking its end marker stops at
// the package end. When both are the same text, a match is reported as PackageEnd, not Found.
QILPackageFramer::Hit QILPackageFramer::findMarker(QILByteView data, std::string_view marker, std::size_t& at) {
  for (;;) {
    const std::size_t hit = qil_find(data, qil_bytes(kStem), scan_);
    if (hit == qil_npos) {
      // A stem split by the end of the buffer is looked at again when more bytes arrive.
      scan_ = std::max(scan_, data.size() >= kStem.size() ? data.size() - (kStem.size() - 1) : 0);
      return Hit::NeedMore;
    }
    const QILByteView tail = data.subspan(hit);
    bool partial = false;
    for (const std::string_view candidate : {marker, P::kPackageEndText}) {
      if (tail.size() >= candidate.size()) {
        if (std::memcmp(tail.data(), candidate.data(), candidate.size()) == 0) {
          at = hit;
          return candidate == P::kPackageEndText ? Hit::PackageEnd : Hit::Found;
        }
      } else if (std::memcmp(tail.data(), candidate.data(), tail.size()) == 0) {
        partial = true;
      }
    }
    if (partial) {
      scan_ = hit;
      return Hit::NeedMore;
    }
    scan_ = hit + 1;
  }
}

std::optional<std::size_t> QILPackageFramer::operator()(QILByteView buffered) {
  const auto unit = frameUnit(buffered);
  if (!unit) return std::nullopt;
  return unit->length;
}

std::optional<QILPackageFramer::Unit> QILPackageFramer::frameUnit(QILByteView data) {
  constexpr std::size_t kPackageEndLength = P::kPackageEndText.size();
  for (;;) {
    std::size_t at = 0;
    switch (phase_) {
      case Phase::SeekStart: {
        const Hit hit = findMarker(data, P::kPackageStartText, at);
        if (hit == Hit::PackageEnd) return finish(at + kPackageEndLength, UnitKind::Garbage);
        if (hit == Hit::NeedMore) {
          if (scan_ > kMaxStraySize) return finish(scan_, UnitKind::Garbage);
          return std::nullopt;
        }
        start_ = at;
        phase_ = Phase::MetaStart;
        break;
      }

      case Phase::MetaStart:
        if (data.size() < start_ + kStartLength + kMetaStartLength) return std::nullopt;
        if (!hasAt(data, start_ + kStartLength, P::kMetaDataStartText)) {
          goLegacy();
          break;
        }
        phase_ = Phase::MetaEnd;
        scan_ = start_ + kStartLength + kMetaStartLength;
        break;

      case Phase::MetaEnd: {
        const std::size_t metaAt = start_ + kStartLength + kMetaStartLength;
        const Hit hit = findMarker(data, P::kMetaDataEndText, at);
        if (hit == Hit::NeedMore) {
          if (scan_ - metaAt > kMaxMetadataSize) {
            goLegacy();
            break;
          }
          return std::nullopt;
        }
        if (hit == Hit::PackageEnd) return finish(at + kPackageEndLength, UnitKind::Package);
        std::optional<QILPackageMetadata> meta;
        if (at - metaAt <= kMaxMetadataSize) meta = QILPackage::readMetadata(data.subspan(metaAt, at - metaAt));
        if (!meta) {
          goLegacy();
          break;
        }
        meta_ = *meta;
        pos_ = at + P::kMetaDataEndText.size();
        if (meta_.isBody) {
          phase_ = Phase::BodyStart;
        } else if (isTrustedRange(meta_.range)) {
          phase_ = Phase::PayloadStart;
        } else {
          phase_ = Phase::Tail;
          scan_ = pos_;
        }
        break;
      }

      case Phase::BodyStart:
        if (data.size() < pos_ + P::kBodyStartText.size()) return std::nullopt;
        if (!hasAt(data, pos_, P::kBodyStartText)) {
          goLegacy();
          break;
        }
        phase_ = Phase::BodyEnd;
        scan_ = pos_ + P::kBodyStartText.size();
        break;

      case Phase::BodyEnd: {
        const Hit hit = findMarker(data, P::kBodyEndText, at);
        if (exceedsCap(hit, at)) return finish(start_ + kMaxPackageSize, UnitKind::Oversized);
        if (hit == Hit::NeedMore) return std::nullopt;
        if (hit == Hit::PackageEnd) return finish(at + kPackageEndLength, UnitKind::Package);
        pos_ = at + P::kBodyEndText.size();
        if (isTrustedRange(meta_.range)) {
          phase_ = Phase::PayloadStart;
        } else {
          phase_ = Phase::Tail;
          scan_ = pos_;
        }
        break;
      }

      case Phase::PayloadStart:
        if (data.size() < pos_ + P::kPayloadStartText.size()) return std::nullopt;
        if (!hasAt(data, pos_, P::kPayloadStartText)) {
          goLegacy();
          break;
        }
        scan_ = pos_ + P::kPayloadStartText.size();
        chunkEnd_ = scan_ + static_cast<std::size_t>(meta_.range.length);
        phase_ = Phase::PayloadEnd;
        break;

      case Phase::PayloadEnd: {
        // The chunk may hold any bytes, the chunk trailer included, so only the bytes at the end
        // its range gives are looked at, once they are in. The payload end marker there
        // confirms the range; the package end marker follows it in a well-formed package.
        if (data.size() < chunkEnd_ + P::kPayloadEndText.size()) return std::nullopt;
        if (hasAt(data, chunkEnd_, P::kPayloadEndText)) {
          phase_ = Phase::Tail;
          scan_ = chunkEnd_ + P::kPayloadEndText.size();
          break;
        }
        // Anything else there makes the range a lie, mostly a chunk shorter than it: the package
        // ends at its first chunk trailer and the parser rejects it. Such a trailer starts before
        // the range end, so one search once the trailer's length past it is in finds it, however
        // the bytes were split.
        constexpr std::size_t kTrailerLength = P::kChunkTrailerText.size();
        const std::size_t limit = chunkEnd_ + kTrailerLength;
        if (data.size() < limit) return std::nullopt;
        const std::size_t hit = qil_find(data.first(limit), qil_bytes(P::kChunkTrailerText), scan_);
        if (hit != qil_npos) return finish(hit + kTrailerLength, UnitKind::Package);
        goLegacy();
        break;
      }

      case Phase::Tail:
      case Phase::Legacy: {
        const Hit hit = findMarker(data, P::kPackageEndText, at);
        if (exceedsCap(hit, at)) return finish(start_ + kMaxPackageSize, UnitKind::Oversized);
        if (hit == Hit::NeedMore) return std::nullopt;
        return finish(at + kPackageEndLength, UnitKind::Package);
      }
    }
  }
}

// ---- reader ----

std::function<std::optional<std::size_t>(QILByteView)> QILPackageReader::framer() {
  auto framer = std::make_shared<QILPackageFramer>();
  return [framer](QILByteView buffered) { return (*framer)(buffered); };
}

void QILPackageReader::append(QILByteView bytes) {
  if (bytes.empty()) return;
  // Release consumed bytes once they are at least as many as the live ones, so that each byte
  // is moved a bounded number of times overall.
  if (head_ > 0 && head_ >= buffer_.size() - head_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
    constexpr std::size_t kKeepCapacity = 4u * 1024 * 1024;
    // Gives memory back after a large package: with 40 MiB of capacity and 1 MiB needed, a quarter
    // is 10 MiB and the buffer shrinks.
    if (buffer_.capacity() > kKeepCapacity && buffer_.capacity() / 4 > buffer_.size() + bytes.size()) {
      buffer_.shrink_to_fit();
    }
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void QILPackageReader::reset() {
  // Swapping with an empty buffer releases the memory, which clear() would keep. skipped_ is left
  // counting across connections.
  QILBytes().swap(buffer_);
  head_ = 0;
  framer_.reset();
}

// Only head_ moves, so views into the buffer stay valid until the next append() or reset().
void QILPackageReader::consume(std::size_t count) { head_ += std::min(count, bufferedSize()); }

std::optional<QILBytes> QILPackageReader::next() {
  for (;;) {
    const auto unit = framer_.frameUnit(live());
    if (!unit) {
      // Stray bytes before a start marker are of no use: let them go now.
      const std::size_t stray = framer_.discardable();
      // The framer's offsets count from the front of live(), so both must move by the same amount.
      framer_.dropFront(stray);
      consume(stray);
      skipped_ += stray;
      return std::nullopt;
    }
    if (unit->kind != QILPackageFramer::UnitKind::Package) {
      consume(unit->length);
      skipped_ += unit->length;
      continue;
    }
    const QILByteView package = live().subspan(unit->start, unit->length - unit->start);
    // A copy of its own, since a later append() may move or erase the buffer. For length 105 and
    // start 5 it holds 100 bytes, and 5 count as skipped.
    QILBytes out(package.begin(), package.end());
    consume(unit->length);
    skipped_ += unit->start;
    return out;
  }
}
