#include "agent/support/text.hpp"

#include <gtest/gtest.h>

#include "agent/support/base64.hpp"

namespace qox::support {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "abc", true},
      {"chinese", "搜索商品", true},
      {"emoji", "\xF0\x9F\x8C\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE6\x90", false},
      {"latin-1 byte", "caf\xE9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
  EXPECT_EQ(drop_invalid_utf8("a\xFF"
                              "b\xE6\x90"),
            "ab");
  EXPECT_EQ(replace_invalid_utf8("a\xFF"
                                 "b"),
            "a\uFFFD"
            "b");
}

TEST(Text, CountsAndCutsCharactersNotBytes) {
  EXPECT_EQ(char_count("得物App"), 5u);
  EXPECT_EQ(char_prefix("得物App", 3), "得物A");
  EXPECT_EQ(char_prefix("ab", 10), "ab");
  EXPECT_EQ(char_prefix("得物", 0), "");
}

TEST(Text, TrimsAndSplitsOnUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000 得物\t\u00A0\n"), "得物");
  EXPECT_EQ(trim(" \u200B "), "\u200B");  // zero-width space is not white space
  EXPECT_EQ(split_whitespace(" Air\u3000Max  90 "), (std::vector<std::string>{"Air", "Max", "90"}));
  EXPECT_TRUE(split_whitespace("\u3000 ").empty());
}

TEST(Text, LowerCasesAndReadsDigitsOfAnyScript) {
  // A capital sigma at the end of a word lowers to ς, elsewhere to σ, so lowering depends on the
  // neighbours.
  EXPECT_EQ(to_lower("NIKE Ärger ΣΑΣ"), "nike ärger σας");
  EXPECT_EQ(ascii_digits("１２９９元 ٣"), "1299元 3");
}

TEST(Regex, DigitsAndSpacesAreUnicodeClasses) {
  Regex digits("(\\d+)\\s*万");
  auto m = digits.search("已售１２\u3000万件");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "１２");
  // Match positions are byte offsets, here 6 for two characters of three bytes.
  EXPECT_EQ(m->begin, std::string("已售").size());
  EXPECT_FALSE(digits.search("没有数字"));
}

TEST(Regex, GroupsThatDidNotTakePartAreAbsent) {
  Regex r("(a)|(b)");
  auto m = r.search("b");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->groups[1].has_value());
  EXPECT_EQ(m->str(2), "b");
  // str() gives "" for an absent group; groups[i] tells absent from empty.
  EXPECT_EQ(m->str(1), "");
}

TEST(Regex, FullMatchPrefixFindAllAndLiteralReplace) {
  Regex word("[a-z]+");
  EXPECT_TRUE(word.full_match("abc"));
  EXPECT_FALSE(word.full_match("abc1"));
  EXPECT_TRUE(word.match_prefix("abc1"));
  EXPECT_FALSE(word.match_prefix("1abc"));
  auto all = word.find_all("ab 12 cd");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].str(), "cd");
  EXPECT_EQ(all[1].begin, 6u);
  EXPECT_EQ(Regex("[\\s·]*\\+\\s*$").replace_all("标题 ·+ ", ""), "标题");
  // The replacement is taken literally: $1 and the backslash are no references.
  EXPECT_EQ(word.replace_all("ab-cd", "$1\\"), "$1\\-$1\\");
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"搜索", "5pCc57Si"}};
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qox::support
