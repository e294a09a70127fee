// Writes binary property lists ("bplist00") straight from their objects, without building the
// format library's tree first: the network monitor archives two objects per request, and the
// tree took most of that time. Equal texts are written once and shared; nothing else is.
#pragma once

#include <cstdint>
#include <forward_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/QILTypes.h"
#include "platform/foundation/PropertyList.h"

namespace platform::detail {

// The binary form of the value; with `uids`, every dictionary of the exact form {"CF$UID": n}
// (n an integer from 0 to 2^32 - 1) is written as an object reference; others stay dictionaries.
// None values inside containers are left out; none at the top, or containers nested deeper than
// kPlistMaxDepth, give none.
std::optional<QILBytes> writeBinaryPropertyList(const PlistValue& value, bool uids);

// Texts, each with a number: an open-addressing table over views of texts that outlive it.
// Cleared, it keeps its storage.
class TextIndex {
 public:
  // The number of the text, after giving it `number` when it was not there.
  std::uint32_t findOrAdd(std::string_view text, std::uint32_t number);
  void clear();
  std::size_t capacity() const { return slots_.capacity(); }

 private:
  struct Slot {
    std::string_view text{};
    std::uint32_t number = 0;
    std::uint32_t generation = 0;  // the slot is used when it is the index's
  };
  void grow();

  std::vector<Slot> slots_;  // a power of two in size, at most half used
  std::size_t used_ = 0;
  std::uint32_t generation_ = 1;  // clear() moves it on, which frees every slot at once
};

// The objects of one binary property list, numbered in the order they are added; containers
// name their members by number, and may be given them after the members were added.
class BinaryPlistBuilder {
 public:
  using Ref = std::uint32_t;

  // A text, up to its first NUL character and made valid UTF-8; equal texts are one object.
  // The text must outlive the builder unless it had to be repaired.
  Ref text(std::string_view text);
  // A boolean, integer, real, date or data value, which must outlive the builder.
  Ref scalar(const PlistValue& value);
  Ref integer(std::int64_t value);
  Ref real(double value);
  // Data, which must outlive the builder.
  Ref data(QILByteView bytes);
  Ref uid(std::uint64_t value);
  // An array or dictionary whose members come with setMembers.
  Ref array();
  Ref dictionary();
  // An array's members, or a dictionary's keys then its values (as many of each).
  void setMembers(Ref container, std::span<const Ref> members);

  // The file, with `top` as its top object.
  QILBytes finish(Ref top);

  // Forgets every object, keeping the storage unless it grew large (see ThreadScratch).
  void reset();

 private:
  enum class Kind : std::uint8_t { Text, Data, Value, Integer, Real, Uid, Array, Dictionary };
  struct Item {
    Kind kind = Kind::Text;
    std::string_view text{};            // Text; Data (its bytes)
    const PlistValue* value = nullptr;  // Value
    std::uint64_t number = 0;           // Integer (two's complement), Real (bits), Uid
    std::uint32_t firstMember = 0;      // Array, Dictionary: into members_
    std::uint32_t memberCount = 0;
  };
  Ref add(Item item);

  std::vector<Item> items_;
  std::vector<Ref> members_;
  std::vector<std::uint64_t> offsets_;  // finish's, kept for the next file
  QILBytes buffer_;                     // finish writes the file here, then copies it out
  TextIndex texts_;
  std::size_t textBytes_ = 0;               // of the texts added, to size the file up front
  std::forward_list<std::string> repaired_;  // texts made valid, kept for the views above
};

// One T per thread, lent to one user at a time and reset for it (a user while it is lent gets a
// T of its own), so that the storage of one use serves the next: the network monitor archives
// two objects per request, and their allocations took most of that time. T has reset().
template <class T>
class ThreadScratch {
 public:
  ThreadScratch() {
    Slot& slot = threadSlot();
    if (!slot.lent) {
      slot.lent = true;
      value_ = &slot.value;
      value_->reset();
    } else {
      own_ = std::make_unique<T>();
      value_ = own_.get();
    }
  }
  ~ThreadScratch() {
    if (!own_) threadSlot().lent = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  T& operator*() { return *value_; }
  T* operator->() { return value_; }

 private:
  struct Slot {
    T value;
    bool lent = false;
  };
  static Slot& threadSlot() {
    thread_local Slot slot;
    return slot;
  }

  T* value_ = nullptr;
  std::unique_ptr<T> own_;
};

// Containers that grew past this many elements are let go by reset, not kept for the next use.
inline constexpr std::size_t kScratchKeptElements = 4096;

// Empties the vector for its next use, keeping its storage unless it grew past the bound above.
template <class T>
void emptyForReuse(std::vector<T>& container) {
  if (container.capacity() > kScratchKeptElements) {
    std::vector<T>().swap(container);
  } else {
    container.clear();
  }
}

}  // namespace platform::detail
