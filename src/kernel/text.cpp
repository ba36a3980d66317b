/*
 * Decodes, repairs, case-maps, trims and converts text held as UTF-8 bytes. One strict decoder
 * lies under the validity check, the lossy repair, the Unicode trimming and the public code-point
 * reader, so all of them agree on where a malformed sequence ends. Case mapping of non-ASCII text
 * and conversion from other character sets go through ICU, and both fall back on the lossy repair
 * of their input when ICU fails. The one piece of shared state is the case map, opened at first
 * use and only read afterwards.
 */
#include "kernel/text.h"

#include <unicode/ucasemap.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>

namespace q7::kernel::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `pos` following the well-formed table of UTF-8 (no overlongs, no
// surrogates, nothing above U+10FFFF). On an ill-formed sequence `pos` moves past its maximal subpart
// (at least one byte) and `ok` is false.
char32_t decode(std::string_view s, std::size_t& pos, bool& ok) {
  // The caller must ensure `pos` < s.size(). Without the unsigned cast, bytes from 0x80 up would
  // be negative where char is signed, and the range tests below would miss them.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  ok = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  char32_t cp;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they fall to
  // the last branch as one bad byte each.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++pos;
    ok = false;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) {
      // The text ends inside a sequence: the bytes read so far count as one malformed piece, so a
      // final E2 82 gives one U+FFFD, not two.
      pos = i;
      ok = false;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < lo || b > hi) {
      // The byte that does not fit is left unread, since it may start the next character: E2 41
      // gives U+FFFD and then "A".
      pos = i;
      ok = false;
      return kReplacement;
    }
    // Only the second byte can have narrowed bounds; later ones take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: for E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root locale: the same mapping whatever the user's language settings (no Turkish dotless i).
const UCaseMap* root_case_map() {
  // A function-local static is initialised once even when threads race to it. A failed open leaves
  // a null pointer, which map_case checks for.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
  }();
  return map.get();
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view input, CaseFn fn) {
  // Repaired before mapping, so the early returns below also give well-formed text.
  const std::string valid = lossy_utf8(input);
  if (root_case_map() == nullptr) return valid;  // ICU could not load its data
  // A first guess, half as long again plus 16 (10 bytes get 31), because mapping can lengthen
  // text.
  std::string out(valid.size() + valid.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                   static_cast<int32_t>(valid.size()), &err);
    // On overflow ICU reports the length it needs, so the second attempt has a buffer of exactly
    // that size. A result that fills it with no room for a terminating NUL is only a warning, not
    // a failure.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(err)) return valid;  // only on allocation failure inside ICU
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return valid;
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  // For pure ASCII the root locale gives the same result as the ASCII rule, so ICU is skipped.
  return is_ascii(utf8) ? ascii_lower(utf8) : map_case(utf8, ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view utf8) {
  return is_ascii(utf8) ? ascii_upper(utf8) : map_case(utf8, ucasemap_utf8ToUpper);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Texts of different length are unequal; bytes outside A-Z and a-z must match exactly.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

bool visible_ascii(std::string_view s) {
  // Branch-free and without an early exit, so the loop runs many bytes at a time: the texts checked
  // are short (header values, tokens) and nearly all pass.
  unsigned bad = 0;
  for (const char c : s) {
    const unsigned u = static_cast<unsigned char>(c);
    // Unsigned wrap-around lets one comparison test both ends of the range: a line feed gives 10 -
    // 32, a huge number, and DEL gives 95, both above 94. Tab is exempted by the left operand.
    bad |= static_cast<unsigned>(u != '\t') & static_cast<unsigned>(u - 32U > 126U - 32U);
  }
  return bad == 0;
}

bool is_white_space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}
bool is_letter(char32_t c) {
  return u_isalpha(static_cast<UChar32>(c)) != 0;
}
bool is_alphabetic(char32_t c) {
  return u_isUAlphabetic(static_cast<UChar32>(c)) != 0;
}
bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  // The category becomes a single mask bit, tested against three numeral categories at once. This
  // adds characters such as "5" and "²", which are not Alphabetic.
  return u_isUAlphabetic(u) != 0 || (U_GET_GC_MASK(u) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

std::string_view trim_white(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    bool ok;
    char32_t c = decode(s, next, ok);
    if (!ok || !is_white_space(c)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last character (at most 3 continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    bool ok;
    char32_t c = decode(s, next, ok);
    // The character must end exactly at `end`. After a space followed by a stray 0x80, the step
    // back lands on the space, whose decoding stops one byte short, so trimming stops there.
    if (!ok || next != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_ascii(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t b = 0, e = s.size();
  while (b < e && white(s[b])) ++b;
  while (e > b && white(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bool ok;
    decode(bytes, pos, ok);
    if (!ok) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: U+FFFD takes three bytes, so text with many bad single bytes grows past
  // it.
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    bool ok;
    // Moves `pos` by at least one byte even on bad input, so the loop ends.
    decode(bytes, pos, ok);
    if (ok)
      out.append(bytes.substr(start, pos - start));
    else
      out.append("\xEF\xBF\xBD");
  }
  return out;
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  bool ok;
  return decode(s, pos, ok);
}

void append_utf8(std::string& out, char32_t c) {
  // Replaced before the length is chosen, so what is appended is well-formed UTF-8.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string percent_decode(std::string_view s, Plus plus) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Only a literal "+" is meant here; "%2B" goes to the next branch and stays a plus under
    // either setting.
    if (c == '+' && plus == Plus::Space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      // Skips the two digits. Decoded bytes are not scanned again, so "%2541" becomes "%41", not
      // "A".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}


namespace {

std::string decode_with(std::string_view bytes, const char* converter_name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(converter_name, &status), &ucnv_close);
  if (U_FAILURE(status) || !conv) return lossy_utf8(bytes);
  // At most one UTF-16 unit per input byte, plus room for a substitution at the end.
  std::u16string wide(bytes.size() + 2, u'\0');
  status = U_ZERO_ERROR;
  const int32_t units = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                      static_cast<int32_t>(bytes.size()), &status);
  // Any failure drops the partial result and reads the same bytes as UTF-8 instead.
  if (U_FAILURE(status)) return lossy_utf8(bytes);
  // A UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for its two units),
  // plus one for the NUL: 100 units get 301.
  std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
  int32_t written = 0;
  int32_t substitutions = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), units, 0xFFFD,
                     &substitutions, &status);
  if (U_FAILURE(status)) return lossy_utf8(bytes);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string decode_charset(std::string_view bytes, std::string_view label) {
  // The mark is cut off before decoding, or it would appear in the result as U+FEFF.
  if (bytes.starts_with("\xEF\xBB\xBF")) return lossy_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_with(bytes.substr(2), "UTF-16LE");
  if (bytes.starts_with("\xFE\xFF")) return decode_with(bytes.substr(2), "UTF-16BE");
  // An owned copy, because opening the converter needs a NUL-terminated name and a view does not
  // promise one.
  std::string name(trim_ascii(label));
  if (name.empty()) return lossy_utf8(bytes);
  std::string lower;
  // The lower-case copy serves only the comparison below; ICU gets the label's own spelling, as it
  // ignores case in converter names.
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "utf-8" || lower == "utf8") return lossy_utf8(bytes);
  // An unknown label fails to open its converter and is read as UTF-8.
  return decode_with(bytes, name.c_str());
}

}  // namespace q7::kernel::text
