// Percent-encoding with each named safe set: what every set keeps, what it encodes, and the
// texts the node sends or stores (run ids in URL paths, phone serials as lease file names,
// search words in a deep link).
#include "agent/support/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace qox::support {
namespace {

struct Case {
  std::string text;
  PercentSafe safe;
  std::string encoded;
};

const char* name_of(PercentSafe safe) {
  switch (safe) {
    case PercentSafe::query_value:
      return "query_value";
    case PercentSafe::path_segment:
      return "path_segment";
    case PercentSafe::file_name:
      return "file_name";
  }
  return "?";
}

TEST(PercentEncoding, EachSetKeepsItsOwnBytes) {
  using enum PercentSafe;
  const std::vector<Case> cases = {
      // Letters, digits, "-" and "_" are safe everywhere.
      {"AZaz09-_", query_value, "AZaz09-_"},
      {"AZaz09-_", path_segment, "AZaz09-_"},
      {"AZaz09-_", file_name, "AZaz09-_"},
      // "~" is unreserved in a URL, but not in a file name.
      {"a~b", query_value, "a~b"},
      {"a~b", path_segment, "a~b"},
      {"a~b", file_name, "a%7Eb"},
      // Dots: kept in a query value; in a path segment unless the segment is only dots; in a file
      // name unless it leads.
      {"a.b", query_value, "a.b"},
      {"a.b", path_segment, "a.b"},
      {"a.b", file_name, "a.b"},
      {"..", query_value, ".."},
      {"..", path_segment, "%2E%2E"},
      {"..", file_name, "%2E."},
      {".", path_segment, "%2E"},
      {".", file_name, "%2E"},
      {"...a", path_segment, "...a"},
      {".hidden", file_name, "%2Ehidden"},
      {"../../etc", file_name, "%2E.%2F..%2Fetc"},
      // Characters that would change a URL or a path, in every set.
      {"a/b?c#d%e", query_value, "a%2Fb%3Fc%23d%25e"},
      {"a/b?c#d%e", path_segment, "a%2Fb%3Fc%23d%25e"},
      {"a/b?c#d%e", file_name, "a%2Fb%3Fc%23d%25e"},
      {"a b&c=d", query_value, "a%20b%26c%3Dd"},
      {"a\\b:c", path_segment, "a%5Cb%3Ac"},
      {"192.168.1.5:5555", file_name, "192.168.1.5%3A5555"},
      // Bytes above ASCII, each on its own, UTF-8 or not; control bytes and NUL.
      {"香水", query_value, "%E9%A6%99%E6%B0%B4"},
      {"运行", path_segment, "%E8%BF%90%E8%A1%8C"},
      {std::string("\xff\x00\x7f\n", 4), file_name, "%FF%00%7F%0A"},
      // Nothing gives nothing.
      {"", query_value, ""},
      {"", path_segment, ""},
      {"", file_name, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(percent_encode(c.text, c.safe), c.encoded) << name_of(c.safe) << ": " << c.text;
}

TEST(PercentEncoding, EveryByteOutsideTheSetIsEncodedAndOnlyThose) {
  for (PercentSafe safe : {PercentSafe::query_value, PercentSafe::path_segment, PercentSafe::file_name}) {
    for (int b = 0; b < 256; ++b) {
      const std::string text = std::string("x") + static_cast<char>(b);
      const std::string encoded = percent_encode(text, safe);
      const bool alnum = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
      bool kept = alnum || b == '-' || b == '_' || b == '.';
      if (safe != PercentSafe::file_name) kept = kept || b == '~';
      if (kept) {
        EXPECT_EQ(encoded, text) << name_of(safe) << " byte " << b;
      } else {
        char expected[5];
        std::snprintf(expected, sizeof expected, "x%%%02X", b);
        EXPECT_EQ(encoded, expected) << name_of(safe) << " byte " << b;
      }
    }
  }
}

}  // namespace
}  // namespace qox::support
