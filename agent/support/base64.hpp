#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qox::support {

// Standard Base64 (RFC 4648 alphabet) with padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// The bytes of standard Base64 text (padding optional); nothing when the text holds any other
// character or cannot be Base64 (a length of 1 mod 4, padding in the middle).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qox::support
