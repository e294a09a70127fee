// Standard base64 with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/QILTypes.h"

namespace platform {

std::string base64Encode(QILByteView bytes);
// Rejects other characters, bad padding, non-zero padding bits and bad lengths, so that every
// byte string has exactly one text.
std::optional<QILBytes> base64Decode(std::string_view text);

}  // namespace platform
