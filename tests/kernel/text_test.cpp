#include "kernel/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace q7::kernel::text {
namespace {

TEST(TextCase, FullUnicodeMapping) {
  struct Case {
    std::string input;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"Ёлка", "ёлка", "ЁЛКА"},
      {"ПРИВЕТ, Мир!", "привет, мир!", "ПРИВЕТ, МИР!"},
      // Greek capital sigma lower-cases to final sigma at the end of a word only.
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3"},
      {"\u03A3\u0391\u03A3 \u039F", "\u03C3\u03B1\u03C2 \u03BF", "\u03A3\u0391\u03A3 \u039F"},
      {"Straße", "straße", "STRASSE"},  // ß upper-cases to two letters
      {"İ", "i\xCC\x87", "İ"},          // root locale: dotted capital I keeps its dot as a mark
      {"I", "i", "I"},                  // no Turkish dotless i
      {"ABC xyz 123", "abc xyz 123", "ABC XYZ 123"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.input;
  }
}

TEST(TextCase, InvalidBytesAreReplacedFirst) {
  EXPECT_EQ(to_lower("A\xFF"
                     "Б"),
            "a\xEF\xBF\xBD"
            "б");
  EXPECT_EQ(to_upper("\xC0"
                     "a"),
            "\xEF\xBF\xBD"
            "A");
}

// Protocol words compare and fold in ASCII only: other bytes, valid UTF-8 or not, pass unchanged.
TEST(TextCase, AsciiRulesLeaveOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Content-Type: Ёлка \xFF"), "content-type: Ёлка \xFF");
  EXPECT_EQ(ascii_upper("projectTask ß"), "PROJECTTASK ß");
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"DELETE", "delete", true}, {"", "", true},           {"Ёлка", "Ёлка", true}, {"Ё", "ё", false},
      {"abc", "abcd", false},     {"a\xFF", "A\xFF", true}, {"[", "{", false},      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(starts_with_ascii_ci("URN:UUID:1", "urn:uuid:"));
  EXPECT_FALSE(starts_with_ascii_ci("urn:uu", "urn:uuid:"));
  EXPECT_TRUE(visible_ascii("a b\t~"));
  EXPECT_FALSE(visible_ascii("a\x7F"));
  EXPECT_FALSE(visible_ascii("\xD0\x81"));
  EXPECT_FALSE(visible_ascii("a\r\nb"));
  EXPECT_TRUE(visible_ascii(""));
  // Every byte value, alone and at several places of a long text (the check runs many bytes at a time).
  for (int b = 0; b < 256; ++b) {
    const bool want = b == '\t' || (b >= 0x20 && b <= 0x7E);
    const char c = static_cast<char>(b);
    EXPECT_EQ(visible_ascii(std::string_view(&c, 1)), want) << b;
    if (want) continue;
    for (const int at : {0, 1, 15, 16, 31, 32, 63, 99}) {
      std::string text(100, 'x');
      text[static_cast<std::size_t>(at)] = c;
      EXPECT_FALSE(visible_ascii(text)) << b << " at " << at;
    }
  }
}

TEST(TextProperties, WhiteSpaceAndLetters) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680', U'\u2003',
                     U'\u2028', U'\u202F', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'_', U'0'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);

  EXPECT_TRUE(is_letter(U'z'));
  EXPECT_TRUE(is_letter(U'Ж'));
  EXPECT_TRUE(is_letter(U'中'));
  EXPECT_FALSE(is_letter(U'5'));
  EXPECT_FALSE(is_letter(U'Ⅻ'));  // a letter number is alphabetic but not a letter
  EXPECT_TRUE(is_alphabetic(U'Ⅻ'));
  EXPECT_FALSE(is_alphabetic(U'5'));
  EXPECT_TRUE(is_alphanumeric(U'5'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(is_alphanumeric(U'½'));
  EXPECT_FALSE(is_alphanumeric(U'-'));
}

TEST(TextTrim, WhiteAndAscii) {
  struct Case {
    std::string input;
    std::string white;
    std::string ascii;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b", "a b"},
      {"\u00A0\u3000слово\u2003", "слово", "\u00A0\u3000слово\u2003"},
      {"\v x \v", "x", "\v x \v"},  // VT is Unicode white space, not ASCII white space here
      {"   ", "", ""},
      {"", "", ""},
      {"\xFF  ", "\xFF", "\xFF"},             // invalid bytes are kept and are not white space
      {" \xE3\x80", "\xE3\x80", "\xE3\x80"},  // a truncated U+3000 at the end is not white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white(c.input), c.white);
    EXPECT_EQ(trim_ascii(c.input), c.ascii);
  }
}

TEST(TextUtf8, LossyDecodingReplacesEachMaximalSubpart) {
  struct Case {
    std::string input;
    std::string output;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"ёлка \xF0\x9F\x98\x80", "ёлка \xF0\x9F\x98\x80"},
      {"a\x80"
       "b",
       "a" + R + "b"},                      // stray continuation byte
      {"\xC0\xAF", R + R},                  // overlong "/" (C0 never starts a sequence)
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xF0\x80\x80\x80", R + R + R + R},  // overlong four-byte form
      {"\xED\xA0\x80", R + R + R},          // UTF-8 encoded surrogate U+D800
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R},                      // truncated at the end: one replacement
      {"\xE2\x82"
       "x",
       R + "x"},            // truncated before ASCII
      {"\xF0\x9F\x98", R},  // truncated four-byte sequence
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"\xFE\xFF", R + R},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD is valid
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.output);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.output);
  }
}

TEST(TextUtf8, CodePointsRoundTrip) {
  const std::string s = "aё€\xF0\x9F\x98\x80\xFF";
  std::string back;
  std::size_t pos = 0;
  std::u32string cps;
  while (pos < s.size()) cps.push_back(next_code_point(s, pos));
  EXPECT_EQ(cps, (std::u32string{U'a', U'ё', U'€', U'\U0001F600', U'\uFFFD'}));
  for (char32_t c : cps) append_utf8(back, c);
  EXPECT_EQ(back, lossy_utf8(s));
  std::string bad;
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextPercent, PlusRuleAndInvalidEscapes) {
  struct Case {
    const char* in;
    Plus plus;
    const char* want;
  };
  const Case cases[] = {
      {"a+b%20c", Plus::Space, "a b c"},
      {"a+b%20c", Plus::Keep, "a+b c"},
      {"%2B", Plus::Space, "+"},  // an escaped plus is a plus either way
      {"a%2fb%2Fc", Plus::Keep, "a/b/c"},
      {"%", Plus::Keep, "%"},
      {"%4", Plus::Keep, "%4"},
      {"%zz%41", Plus::Keep, "%zzA"},
      {"100%", Plus::Space, "100%"},
      {"%41", Plus::Keep, "A"},
      {"", Plus::Space, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus), c.want) << c.in;
  // The bytes come back as decoded; checking them as UTF-8 is the caller's choice.
  EXPECT_EQ(percent_decode("%FF%00", Plus::Keep), std::string("\xFF\0", 2));
}

}  // namespace
}  // namespace q7::kernel::text
