// String tables: the old-style text form of localized strings ("key" = "value"; pairs), and
// reading any table file the way the platform's dictionary reader does.
//
// The text form, as the platform reads it:
//  - text: UTF-8 (an optional byte-order mark is skipped) or UTF-16 with a byte-order mark
//    (little or big endian); anything that does not decode is refused;
//  - comments: /* ... */ and // to the end of the line, anywhere white space may be;
//  - entries: key = value; where key and value are quoted ("..." or '...') or unquoted
//    (letters, digits and _$+/:.-) strings; "key"; alone maps the key to itself; the last
//    entry may go without its ";"; a later entry of the same key replaces an earlier one;
//  - the whole table may stand in braces, { ... }, as an old-style dictionary, whose values
//    may also be dictionaries, arrays ( a, b ) and data < 0fab >;
//  - escapes in quoted strings: \n \t \r \a \b \f \v, \" \' \\, \Uxxxx (one to four hex
//    digits, a UTF-16 unit; surrogate pairs are joined, a lone one reads U+FFFD), \ooo octal
//    (one to three digits, a character code up to 255), any other character after \ stands for
//    itself.
// Input that breaks these rules, nests deeper than kPlistMaxDepth or is larger than
// kStringsTableMaxBytes is refused as a whole: the platform reads all of a table or none of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/QILTypes.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

// Largest table file read.
inline constexpr std::size_t kStringsTableMaxBytes = std::size_t{32} << 20;

// The table of the old-style text form; none when the bytes are not one.
std::optional<PlistDictionary> stringsTableFromData(QILByteView bytes);

// A table from any form the platform reads as a dictionary: a binary or XML property list
// whose root is a dictionary, else the old-style text form. None when the bytes are neither.
std::optional<PlistDictionary> dictionaryFromTableData(QILByteView bytes);

// The same for a file (a regular file no larger than kStringsTableMaxBytes); none when it
// cannot be read.
std::optional<PlistDictionary> dictionaryWithContentsOfFile(const std::string& path);

}  // namespace platform
