// Value filters: loosely typed values in, fixed fallbacks out. A null value stands for "none".
//
// Texts are read the way the platform reads numbers from text: leading white space, an
// optional sign, then digits; whatever cannot be read gives 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/QILTypes.h"

// Boolean reading: a flag as is, a number is true when not 0, a text is true when (after white
// space, an optional sign and leading zeros) it starts with Y, y, T, t or a digit 1-9.
// False for none and anything else.
bool qilvf_boolValue(const QILJson& value);

// Integer reading of a number (fractions dropped), a flag (1/0) or a text; out-of-range values
// clamp to the 64-bit limits. 0 for none and anything else.
std::int64_t qilvf_integerValue(const QILJson& value);

// Float reading of a number, a flag or a text (decimal point "."). 0 for none and anything else.
float qilvf_floatValue(const QILJson& value);

// The value's description: a text as is, numbers in decimal, flags "1"/"0", none "(null)",
// lists and dictionaries as compact JSON.
std::string qilvf_stringfy(const QILJson& value);

// The number in decimal.
std::string qilvf_string_integer(std::int64_t value);

// The value itself when it is a text; "" for anything else, none included.
std::string qilvf_safestringfy(const QILJson& value);

std::string qilvf_const_emptystr();

// The value itself when present (no type check); an empty list for none.
QILJson qilvf_safearray(const QILJson& value);

std::string qilvf_const_strtrue();   // "1"
std::string qilvf_const_strfalse();  // "0"

// The integer reading of a text, as qilvf_integerValue reads texts.
std::int64_t qil_integerValueOfText(std::string_view text);
