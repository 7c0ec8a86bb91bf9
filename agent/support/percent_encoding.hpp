#pragma once
// Percent-encoding (RFC 3986, section 2.1): every byte outside a safe set is written as "%" and two
// upper-case hexadecimal digits. Which bytes are safe depends on where the text goes, so every
// use names its set; text of any bytes (UTF-8 or not) can be encoded.
#include <string>
#include <string_view>

namespace qox::support {

// The bytes that stay as they are.
enum class PercentSafe {
  // RFC 3986's unreserved characters, A-Z a-z 0-9 "-" "." "_" "~": a value in a URL's query.
  query_value,
  // One segment of a URL's path: the unreserved characters, so "/", "?", "#" and "%" cannot
  // change the path, except that a segment of dots only has its dots encoded too, so no one on the
  // way reads it as "." or "..".
  path_segment,
  // A file name on every system: A-Z a-z 0-9 "-" "_" and ".", except a leading "." (no name is
  // then "." or "..", or hidden). Everything else (":" "\" "/" "~", blanks) is encoded.
  file_name,
};

// `text` percent-encoded, keeping the bytes `safe` names.
std::string percent_encode(std::string_view text, PercentSafe safe);

}  // namespace qox::support
