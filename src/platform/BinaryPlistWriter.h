// Writes binary property lists ("bplist00") straight from their objects, without building the
// format library's tree first: the network monitor archives two objects per request, and the
// tree took most of that time. Equal texts are written once and shared; nothing else is.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/QILTypes.h"
#include "platform/PropertyList.h"

namespace platform::detail {

// The binary form of the value; with `uids`, every dictionary of the exact form {"CF$UID": n}
// (n an integer from 0 to 2^32 - 1) is written as an object reference; others stay dictionaries.
// None values inside containers are left out; none at the top, or containers nested deeper than
// kPlistMaxDepth, give none.
std::optional<QILBytes> writeBinaryPropertyList(const PlistValue& value, bool uids);

// The objects of one binary property list, numbered in the order they are added; containers
// name their members by number, and may be given them after the members were added.
class BinaryPlistBuilder {
 public:
  using Ref = std::uint32_t;

  BinaryPlistBuilder() {
    items_.reserve(64);  // an archived request or response holds a few dozen objects
    members_.reserve(128);
  }

  // A text, up to its first NUL character and made valid UTF-8; equal texts are one object.
  // The text must outlive the builder unless it had to be repaired.
  Ref text(std::string_view text);
  // A boolean, integer, real, date or data value, which must outlive the builder.
  Ref scalar(const PlistValue& value);
  Ref integer(std::int64_t value);
  Ref real(double value);
  Ref uid(std::uint64_t value);
  // An array or dictionary whose members come with setMembers.
  Ref array();
  Ref dictionary();
  // An array's members, or a dictionary's keys then its values (as many of each).
  void setMembers(Ref container, std::span<const Ref> members);

  // The file, with `top` as its top object.
  QILBytes finish(Ref top) const;

 private:
  enum class Kind : std::uint8_t { Text, Value, Integer, Real, Uid, Array, Dictionary };
  struct Item {
    Kind kind = Kind::Text;
    std::string_view text{};            // Text
    const PlistValue* value = nullptr;  // Value
    std::uint64_t number = 0;           // Integer (two's complement), Real (bits), Uid
    std::uint32_t firstMember = 0;      // Array, Dictionary: into members_
    std::uint32_t memberCount = 0;
  };
  Ref add(Item item);

  std::vector<Item> items_;
  std::vector<Ref> members_;
  std::unordered_map<std::string_view, Ref> texts_;
  std::deque<std::string> repaired_;  // texts made valid, kept for the views above
};

}  // namespace platform::detail
