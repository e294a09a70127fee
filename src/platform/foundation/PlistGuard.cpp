#include "platform/foundation/PlistGuard.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace platform::detail {

// ---- binary form ----------------------------------------------------------------------------

namespace {

constexpr std::size_t kBinaryHeaderSize = 8;
constexpr std::size_t kBinaryTrailerSize = 32;

std::uint64_t readBigEndian(const std::uint8_t* p, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | p[i];
  return value;
}

// Where the references of one object start and how many there are.
struct ObjectRefs {
  bool container = false;
  bool dictionary = false;  // the first half of the references are keys
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

class BinaryGraph {
 public:
  explicit BinaryGraph(QILByteView bytes) : bytes_(bytes) {}

  bool readTrailer() {
    if (bytes_.size() < kBinaryHeaderSize + 1 + kBinaryTrailerSize) return false;
    const std::uint8_t* trailer = bytes_.data() + bytes_.size() - kBinaryTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    top_ = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    objectsEnd_ = bytes_.size() - kBinaryTrailerSize;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    if (objectCount_ == 0 || top_ >= objectCount_) return false;
    if (tableOffset_ < kBinaryHeaderSize || tableOffset_ > objectsEnd_) return false;
    return objectCount_ <= (objectsEnd_ - tableOffset_) / offsetSize_;
  }

  std::uint64_t objectCount() const { return objectCount_; }
  std::uint64_t top() const { return top_; }

  // The references of object `index`; false when the object does not fit the bytes.
  bool refsOf(std::uint64_t index, ObjectRefs& refs) const {
    std::uint64_t position = 0;
    std::uint64_t count = 0;
    if (!readHeader(index, position, count)) return false;
    const unsigned type = bytes_[objectOffset(index)] >> 4;
    // 0xA array, 0xB ordered set, 0xC set, 0xD dictionary (keys and values).
    if (type < 0xA || type > 0xD) {
      refs = {};
      return true;
    }
    if (type == 0xD) {
      if (count > UINT64_MAX / 2) return false;
      count *= 2;
    }
    if (count > (objectsEnd_ - position) / refSize_) return false;
    refs = {true, type == 0xD, position, count};
    return true;
  }

  // Dictionary keys are handed out as C strings by the format library, which aborts on a key
  // with a NUL character inside; such keys are refused here.
  bool keyIsUsable(std::uint64_t index) const {
    std::uint64_t position = 0;
    std::uint64_t count = 0;
    if (!readHeader(index, position, count)) return false;
    const unsigned type = bytes_[objectOffset(index)] >> 4;
    // 0x5 8-bit text, 0x6 UTF-16 text, 0x7 UTF-8 text; other keys the library refuses itself.
    if (type < 0x5 || type > 0x7) return true;
    const std::uint64_t unit = type == 0x6 ? 2 : 1;
    if (count > (objectsEnd_ - position) / unit) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* p = bytes_.data() + position + i * unit;
      if (p[0] == 0 && (unit == 1 || p[1] == 0)) return false;
    }
    return true;
  }

  std::uint64_t refAt(const ObjectRefs& refs, std::uint64_t i) const {
    return readBigEndian(bytes_.data() + refs.start + i * refSize_, refSize_);
  }

 private:
  std::uint64_t objectOffset(std::uint64_t index) const {
    return readBigEndian(bytes_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
  }

  // Reads an object's marker and its length (the low nibble, or the integer that follows
  // when the nibble is 0xF); `position` is left after them.
  bool readHeader(std::uint64_t index, std::uint64_t& position, std::uint64_t& count) const {
    const std::uint64_t offset = objectOffset(index);
    if (offset < kBinaryHeaderSize || offset >= objectsEnd_) return false;
    count = bytes_[offset] & 0x0F;
    position = offset + 1;
    if (count == 0x0F) {
      if (position >= objectsEnd_) return false;
      const std::uint8_t intMarker = bytes_[position];
      if ((intMarker >> 4) != 0x1 || (intMarker & 0x0F) > 3) return false;
      const std::size_t width = std::size_t{1} << (intMarker & 0x0F);
      if (position + 1 + width > objectsEnd_) return false;
      count = readBigEndian(bytes_.data() + position + 1, width);
      position += 1 + width;
    }
    return true;
  }

  QILByteView bytes_;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t tableOffset_ = 0;
  std::uint64_t objectsEnd_ = 0;
};

}  // namespace

bool binaryPlistWithinLimits(QILByteView bytes, std::size_t maxDepth, std::size_t maxNodes) {
  BinaryGraph graph(bytes);
  if (!graph.readTrailer()) return false;
  // The per-object tables below are kept small; limits beyond their range are capped.
  maxDepth = std::min<std::size_t>(maxDepth, UINT16_MAX - 1);
  maxNodes = std::min<std::size_t>(maxNodes, UINT32_MAX - 1);

  enum : std::uint8_t { kUnseen, kOpen, kDone };
  const std::size_t count = static_cast<std::size_t>(graph.objectCount());
  std::vector<std::uint8_t> state(count, kUnseen);
  // For finished objects: container nesting (0 for scalars) and values once expanded.
  std::vector<std::uint16_t> depthOf(count, 0);
  std::vector<std::uint32_t> nodesOf(count, 0);
  std::vector<bool> keyChecked(count, false);

  struct Frame {
    std::uint64_t object;
    ObjectRefs refs;
    std::uint64_t next = 0;
    std::uint64_t nodes = 1;
    std::size_t depth = 0;  // deepest child nesting so far
  };
  std::vector<Frame> stack;

  // Starts an object: a scalar is finished at once (one value, no nesting); a container is
  // pushed and finished once its references are.
  auto open = [&](std::uint64_t index) -> bool {
    ObjectRefs refs;
    if (!graph.refsOf(index, refs)) return false;
    if (!refs.container) {
      state[index] = kDone;
      nodesOf[index] = 1;
      depthOf[index] = 0;
      return true;
    }
    if (stack.size() >= maxDepth) return false;
    state[index] = kOpen;
    stack.push_back(Frame{index, refs});
    return true;
  };

  if (!open(graph.top())) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.refs.count) {
      const bool isKey = frame.refs.dictionary && frame.next < frame.refs.count / 2;
      const std::uint64_t child = graph.refAt(frame.refs, frame.next++);
      if (child >= graph.objectCount() || state[child] == kOpen) return false;  // out of range, cycle
      if (isKey && !keyChecked[child]) {
        if (!graph.keyIsUsable(child)) return false;
        keyChecked[child] = true;
      }
      if (state[child] == kUnseen) {
        if (!open(child)) return false;
        if (state[child] == kOpen) continue;  // pushed: its frame is now on top
      } else if (stack.size() + depthOf[child] > maxDepth) {
        return false;  // a shared object, used again deeper than where it was measured
      }
      frame.nodes += nodesOf[child];
      frame.depth = std::max<std::size_t>(frame.depth, depthOf[child]);
      if (frame.nodes > maxNodes) return false;
      continue;
    }
    const Frame done = frame;
    stack.pop_back();
    state[done.object] = kDone;
    nodesOf[done.object] = static_cast<std::uint32_t>(done.nodes);
    depthOf[done.object] = static_cast<std::uint16_t>(done.depth + 1);
    if (!stack.empty()) {
      Frame& parent = stack.back();
      parent.nodes += done.nodes;
      parent.depth = std::max<std::size_t>(parent.depth, done.depth + 1);
      if (parent.nodes > maxNodes) return false;
    }
  }
  return true;
}

// ---- XML form -------------------------------------------------------------------------------

namespace {

class XmlScanner {
 public:
  explicit XmlScanner(QILByteView bytes)
      : text_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  bool withinDepth(std::size_t maxDepth) {
    std::size_t depth = 0;
    while (true) {
      const std::size_t lt = text_.find('<', pos_);
      if (lt == std::string_view::npos) return true;
      pos_ = lt + 1;
      if (startsWith("!--")) {
        if (!skipPast("-->", pos_ + 3)) return true;
      } else if (startsWith("![CDATA[")) {
        if (!skipPast("]]>", pos_ + 8)) return true;
      } else if (startsWith("!")) {
        skipDeclaration();
      } else if (startsWith("?")) {
        if (!skipPastQuoted("?>")) return true;
      } else if (startsWith("/")) {
        ++pos_;
        if (isContainer(readName()) && depth > 0) --depth;
        skipTag();
      } else {
        const bool container = isContainer(readName());
        const bool empty = skipTag();
        if (container && !empty && ++depth > maxDepth) return false;
      }
    }
  }

 private:
  static bool isContainer(std::string_view name) { return name == "array" || name == "dict"; }

  bool startsWith(std::string_view prefix) const { return text_.substr(pos_).starts_with(prefix); }

  bool skipPast(std::string_view marker, std::size_t from) {
    const std::size_t at = text_.find(marker, std::min(from, text_.size()));
    if (at == std::string_view::npos) return false;
    pos_ = at + marker.size();
    return true;
  }

  // Like skipPast, but a marker inside double quotes does not count.
  bool skipPastQuoted(std::string_view marker) {
    while (pos_ < text_.size()) {
      if (text_[pos_] == '"') {
        const std::size_t close = text_.find('"', pos_ + 1);
        if (close == std::string_view::npos) return false;
        pos_ = close + 1;
        continue;
      }
      if (startsWith(marker)) {
        pos_ += marker.size();
        return true;
      }
      ++pos_;
    }
    return false;
  }

  std::string_view readName() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::strchr(" \t\r\n/>", text_[pos_]) == nullptr) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // Moves past the '>' of the current tag; true when the tag closes itself ("/>").
  bool skipTag() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        const std::size_t close = text_.find('"', pos_ + 1);
        pos_ = close == std::string_view::npos ? text_.size() : close + 1;
        continue;
      }
      if (c == '>') {
        const bool empty = pos_ > 0 && text_[pos_ - 1] == '/';
        ++pos_;
        return empty;
      }
      ++pos_;
    }
    return false;
  }

  // <!DOCTYPE ...> with an optional internal subset in brackets.
  void skipDeclaration() {
    int brackets = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        const std::size_t close = text_.find('"', pos_ + 1);
        pos_ = close == std::string_view::npos ? text_.size() : close + 1;
        continue;
      }
      ++pos_;
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      if (c == '>' && brackets == 0) return;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool xmlPlistWithinLimits(QILByteView bytes, std::size_t maxDepth) {
  // XML has no NUL characters; the parser would make keys with one inside, which the library
  // aborts on when it hands them out.
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) return false;
  return XmlScanner(bytes).withinDepth(maxDepth);
}

}  // namespace platform::detail
