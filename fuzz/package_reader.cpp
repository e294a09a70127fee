// Stream reader: the first bytes choose how the rest is split into received chunks. Whatever
// the split, the reader hands out the same packages as when it gets all bytes at once, and a
// socket-style framed read agrees with it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/QILPackage.h"
#include "protocol/QILPackageReader.h"

namespace {

std::vector<QILBytes> readAll(QILByteView input, const std::vector<std::size_t>& pieces) {
  QILPackageReader reader;
  std::vector<QILBytes> out;
  std::size_t offset = 0;
  std::size_t i = 0;
  while (offset < input.size()) {
    const std::size_t n = std::min(pieces.empty() ? input.size() : pieces[i++ % pieces.size()], input.size() - offset);
    reader.append(input.subspan(offset, n));
    offset += n;
    while (auto package = reader.next()) out.push_back(std::move(*package));
  }
  return out;
}

// Units the way a socket takes them: a fresh framer per read; returns the packages inside them.
std::vector<QILBytes> framedAll(QILByteView input, const std::vector<std::size_t>& pieces) {
  std::vector<QILBytes> out;
  QILBytes buffer;
  QILPackageFramer framer;
  std::size_t offset = 0;
  std::size_t i = 0;
  while (offset < input.size()) {
    const std::size_t n = std::min(pieces[i++ % pieces.size()], input.size() - offset);
    buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
                  input.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
    while (auto unit = framer.frameUnit(buffer)) {
      if (unit->length == 0 || unit->length > buffer.size() || unit->start >= unit->length) __builtin_trap();
      if (unit->kind == QILPackageFramer::UnitKind::Package) {
        out.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(unit->start),
                         buffer.begin() + static_cast<std::ptrdiff_t>(unit->length));
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(unit->length));
      framer = QILPackageFramer();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Chunk sizes 1...64 from the first bytes (up to 8 of them), as many as the first byte says.
  const std::size_t count = 1 + data[0] % 8;
  if (size < 1 + count) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(1 + data[1 + i] % 64);
  const QILByteView input(data + 1 + count, size - 1 - count);

  const auto whole = readAll(input, {});
  const auto split = readAll(input, pieces);
  if (whole != split) __builtin_trap();
  if (framedAll(input, pieces) != whole) __builtin_trap();
  for (const auto& bytes : whole) {
    if (bytes.size() < 32) __builtin_trap();
    (void)QILPackage::packageWithData(bytes);
  }
  return 0;
}
