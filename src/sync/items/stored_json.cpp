#include "sync/items/stored_json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace q7::sync::items::stored_json {
namespace json = kernel::json;
using json::Json;

namespace {

// Nesting the walk follows; a deeper stored text is left to the document road.
constexpr int kDeepest = 64;

// A walk over one JSON text. `failed`: the text is not JSON as far as this walk can tell (the
// writer declines); `plain` drops to false at anything the compact writer would write otherwise.
struct Walk {
  const unsigned char* p;
  const unsigned char* end;
  bool plain = true;
  bool failed = false;
  int depth = 0;

  bool at_end() const { return p >= end; }
  bool space() {
    const unsigned char* start = p;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    return p != start;
  }
  bool fail() {
    failed = true;
    return false;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p), word.size()) != word) {
      return fail();
    }
    p += word.size();
    return true;
  }

  // A string from its opening quote; `escaped` tells whether it held any escape.
  bool string(bool& escaped) {
    ++p;
    escaped = false;
    while (p < end) {
      // Eight plain ASCII bytes at a time: none below 0x20 or above 0x7F, no quote, no backslash.
      while (end - p >= 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, 8);
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        const auto zero_byte = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
        const std::uint64_t odd = (v & kHigh) | ((v - 0x20 * kOnes) & ~v & kHigh) | zero_byte(v ^ ('"' * kOnes)) |
                                  zero_byte(v ^ ('\\' * kOnes));
        if (odd != 0) break;
        p += 8;
      }
      if (p >= end) break;
      const unsigned char c = *p;
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
        ++p;
        continue;
      }
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return fail();
      if (c == '\\') {
        escaped = true;
        if (end - p < 2) return fail();
        const unsigned char e = p[1];
        p += 2;
        switch (e) {
          case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
            break;
          case '/':
            plain = false;
            break;
          case 'u': {
            bool lower = true;
            const auto hex4 = [&](unsigned& value) {
              if (end - p < 4) return false;
              value = 0;
              for (int i = 0; i < 4; ++i) {
                const unsigned char h = p[i];
                unsigned digit = 0;
                if (h >= '0' && h <= '9') {
                  digit = h - '0';
                } else if (h >= 'a' && h <= 'f') {
                  digit = h - 'a' + 10;
                } else if (h >= 'A' && h <= 'F') {
                  digit = h - 'A' + 10;
                  lower = false;
                } else {
                  return false;
                }
                value = value * 16 + digit;
              }
              p += 4;
              return true;
            };
            unsigned value = 0;
            if (!hex4(value)) return fail();
            // Surrogates come in pairs, as the JSON library reads them: a high one followed by an
            // escaped low one; either alone is refused.
            if (value >= 0xDC00 && value <= 0xDFFF) return fail();
            if (value >= 0xD800 && value <= 0xDBFF) {
              unsigned low = 0;
              if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return fail();
              p += 2;
              if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail();
            }
            // The compact writer spells only the control characters without a short escape this way.
            const bool short_form = value == 0x08 || value == 0x09 || value == 0x0A || value == 0x0C || value == 0x0D;
            if (value >= 0x20 || short_form || !lower) plain = false;
            break;
          }
          default:
            return fail();
        }
        continue;
      }
      // Two-byte sequences (Cyrillic) checked in place; longer ones by the full rule.
      if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
        p += 2;
        continue;
      }
      const std::size_t n = utf8_length(p, end);
      if (n == 0) return fail();
      p += n;
    }
    return fail();
  }

  bool number() {
    const unsigned char* start = p;
    if (*p == '-') ++p;
    if (p >= end || *p < '0' || *p > '9') return fail();
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    const auto digits = static_cast<std::size_t>(p - start) - (*start == '-' ? 1 : 0);
    bool integer = true;
    if (p < end && *p == '.') {
      integer = false;
      ++p;
      if (p >= end || *p < '0' || *p > '9') return fail();
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || *p < '0' || *p > '9') return fail();
      while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    // Fractions, exponents, "-0" and integers near the 64-bit limits are written back by the
    // compact writer's own rules.
    const bool minus_zero = *start == '-' && digits == 1 && start[1] == '0';
    if (!integer || minus_zero || digits > 18) plain = false;
    return true;
  }

  bool value() {
    if (p >= end) return fail();
    switch (*p) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // The items of an array or the members of an object, from its opening bracket to `close`.
  template <class One>
  bool items(unsigned char close, One&& one) {
    if (++depth > kDeepest) return fail();
    ++p;
    if (space()) plain = false;
    if (p < end && *p == close) {
      ++p;
      --depth;
      return true;
    }
    while (true) {
      if (!one()) return false;
      if (space()) plain = false;
      if (p >= end) return fail();
      if (*p == close) break;
      if (*p != ',') return fail();
      ++p;
      if (space()) plain = false;
    }
    ++p;
    --depth;
    return true;
  }

  bool array() {
    return items(']', [&] { return value(); });
  }

  // A key from its opening quote: its text when written without escapes, so it reads as itself.
  bool key(std::string_view& text, bool& escaped) {
    const unsigned char* start = p;
    if (!string(escaped)) return false;
    text = std::string_view(reinterpret_cast<const char*>(start + 1), static_cast<std::size_t>(p - start - 2));
    return true;
  }

  bool object() {
    std::string_view last;
    bool first = true;
    return items('}', [&] {
      if (p >= end || *p != '"') return fail();
      std::string_view k;
      bool escaped = false;
      if (!key(k, escaped)) return false;
      // Keys are written in ascending byte order, each once.
      if (escaped || (!first && !(last < k))) plain = false;
      last = k;
      first = false;
      if (space()) plain = false;
      if (p >= end || *p != ':') return fail();
      ++p;
      if (space()) plain = false;
      return value();
    });
  }
};

}  // namespace

Shape members_of(std::string_view text, std::vector<Member>& out) {
  out.clear();
  Walk w{reinterpret_cast<const unsigned char*>(text.data()),
         reinterpret_cast<const unsigned char*>(text.data() + text.size())};
  w.space();
  if (w.at_end() || *w.p != '{') return Shape::Other;
  ++w.p;
  w.depth = 1;
  w.space();
  if (!w.at_end() && *w.p == '}') {
    ++w.p;
  } else {
    while (true) {
      if (w.at_end() || *w.p != '"') return Shape::Unsure;
      std::string_view k;
      bool escaped = false;
      if (!w.key(k, escaped) || escaped) return Shape::Unsure;
      if (!out.empty() && !(out.back().key < k)) return Shape::Unsure;
      w.space();
      if (w.at_end() || *w.p != ':') return Shape::Unsure;
      ++w.p;
      w.space();
      const unsigned char* start = w.p;
      w.plain = true;
      if (!w.value()) return Shape::Unsure;
      out.push_back(Member{k, std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(w.p - start)),
                           w.plain});
      w.space();
      if (w.at_end()) return Shape::Unsure;
      if (*w.p == '}') break;
      if (*w.p != ',') return Shape::Unsure;
      ++w.p;
      w.space();
    }
    ++w.p;
  }
  w.space();
  return w.at_end() ? Shape::Object : Shape::Unsure;
}

const Member* find_member(const std::vector<Member>& members, std::string_view key) {
  auto it = std::ranges::lower_bound(members, key, {}, &Member::key);
  return it != members.end() && it->key == key ? &*it : nullptr;
}

std::optional<Json> value_of(const Member& m) {
  auto parsed = json::parse(m.value);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::int64_t> plain_integer(const Member& m) {
  if (!m.plain) return std::nullopt;
  const char c = m.value.front();
  if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), n);
  if (ec != std::errc() || end != m.value.data() + m.value.size()) return std::nullopt;
  return n;
}

}  // namespace q7::sync::items::stored_json
