// What the inspector verbs show and take. User-defaults values: each property-list value has a
// type name (string, int, real, bool, date, data, array, dict) and a one-line text, and a text
// given with a type name becomes that value again. String tables: one table's languages side
// by side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace host {

// The type name of a value ("?" for none).
const char* plistTypeName(const platform::PlistValue& value);
bool isPlistTypeName(const std::string& name);

// One line: texts as they are, numbers and booleans as JSON, dates as ISO-8601 UTC, data as
// base64, arrays and dictionaries as compact JSON (their dates and data as text).
std::string plistValueText(const platform::PlistValue& value);

// A defaults domain as JSON, keys in order: [{"key", "type", "value", "text"[, "size"]}], where
// "value" is the value's JSON form (dates ISO-8601 UTC, data base64), "text" the one-line text
// above and "size" the bytes of a data value.
QILJson defaultsEntries(const platform::PlistDictionary& defaults);

// The value a text stands for as the given type: string as it is; int a whole number; real a
// number; bool true/false/yes/no/1/0; date ISO-8601 UTC ("2024-05-01T12:00:00Z", fraction
// allowed) or seconds since 1970; data base64; array and dict JSON of that kind. None, with
// `problem` set, when the text does not fit the type.
std::optional<platform::PlistValue> plistValueFromText(const std::string& type, const std::string& text,
                                                       std::string& problem);

// One string table of a bundle as text: a "BUNDLE / FILE" line, then a row per key (each key
// once, sorted) with its text in each of `languages` as columns (cut to 40
// characters, with "..."); "(missing)" where a language has no text for the key (or not the
// table at all). `byLanguage`: language -> {key: text}, as the app sends it.
std::string stringTableText(const std::string& bundle, const std::string& file,
                            const std::vector<std::string>& languages, const QILJson& byLanguage);

}  // namespace host
