// Text between UTF-8 and the inside of a JavaScript context. Duktape keeps strings as UTF-16
// code units written in UTF-8 form (CESU-8): a character beyond the Basic Multilingual Plane is
// two surrogates of three bytes each. These turn one form into the other; bytes that are not
// UTF-8 become U+FFFD, and so does a surrogate without its partner on the way out.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string utf8ToJSText(std::string_view utf8);
std::string jsTextToUtf8(std::string_view text);

}  // namespace platform
