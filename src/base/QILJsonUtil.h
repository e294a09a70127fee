// JSON conversions and the byte searches the package parser rests on.
//
// JSON follows the platform serialiser's rules: output is compact (no pretty printing, keys in
// their stored order), input must have a dictionary or a list at the top level, text is UTF-8.
// Nothing here throws: bad input gives none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/QILTypes.h"

// The value encoded as compact JSON; none when it holds something JSON cannot carry (a binary
// value, which stands for a non-JSON object such as a date, or a NaN/infinite number).
// Invalid UTF-8 inside texts is replaced by U+FFFD rather than failing.
std::optional<QILBytes> qil_jsonData(const QILJson& value);

// The deepest nesting of containers accepted in JSON read from outside; the top-level container
// is level 1.
inline constexpr std::size_t kQILJsonMaxDepth = 512;

// What reading a JSON text gave: the value, or why the text was refused.
struct QILJsonParseResult {
  QILJson value;         // null when refused
  std::string error;     // empty when read; otherwise "JSON nests deeper than 512 levels", ...
  bool tooDeep = false;  // refused on reaching a container nested deeper than kQILJsonMaxDepth
  bool ok() const { return error.empty(); }
};

// Reads a JSON text that comes from outside: any value at the top level, UTF-8, no comments,
// nothing but white space after the value. Containers nested deeper than kQILJsonMaxDepth are
// refused, so that no walk over the value (copy, comparison, writing it out) can run out of
// stack. The time taken grows linearly with the text, however many keys an object has. Keys
// keep the order of their first appearance; a key that appears again keeps that position and
// takes the later value.
QILJsonParseResult qil_parseJson(QILByteView data);
QILJsonParseResult qil_parseJson(std::string_view text);

// The value decoded from UTF-8 JSON bytes (read as qil_parseJson does); null when the bytes are
// not valid JSON, when the top level is not a dictionary or a list, or when containers nest
// deeper than kQILJsonMaxDepth levels.
QILJson qil_jsonObject(QILByteView data);
QILJson qil_jsonObject(std::string_view text);

// The compact JSON of the value as text, when the value is a valid JSON object in the platform's
// sense (top level dictionary or list, no binary values, no NaN/infinite numbers); none otherwise.
std::optional<std::string> qil_jsonPresentation(const QILJson& value);

// Appends the JSON of a text value exactly as qil_jsonPresentation writes it inside a
// container: quotes, escapes, invalid UTF-8 replaced by U+FFFD. For writers that produce JSON
// text piece by piece without building the value first.
void qil_appendJsonString(std::string& out, std::string_view text);

// True when `needle` occurs anywhere in `data` (searched from the front, not anchored).
// An empty needle is never found.
bool qil_hasPrefix(QILByteView data, QILByteView needle);
// True when `needle` occurs anywhere in `data` (searched from the back, not anchored); the
// answer always equals that of qil_hasPrefix.
bool qil_hasSuffix(QILByteView data, QILByteView needle);

// The bytes from offset n to the end; none when n >= data.size().
std::optional<QILByteView> qil_subDataFromLength(QILByteView data, std::size_t n);

// The bytes before the first occurrence of `needle`; none when it occurs at offset 0 or not at all.
std::optional<QILByteView> qil_subDataToData(QILByteView data, QILByteView needle);

// The bytes after the first occurrence of `start` and before the first occurrence of `end`, both
// searched over all of `data` from the front. Empty when the two touch; none when either is
// missing or the end occurrence begins before the start occurrence ends.
std::optional<QILByteView> qil_dataBetween(QILByteView data, QILByteView start, QILByteView end);

// Offset of the first occurrence of `needle` in `data` at or after `from`; npos when absent or
// when the needle is empty.
std::size_t qil_find(QILByteView data, QILByteView needle, std::size_t from = 0);
inline constexpr std::size_t qil_npos = static_cast<std::size_t>(-1);

// A view of the bytes of a text (no copy).
inline QILByteView qil_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
