#include "sync/items/stored_json.h"

#include "kernel/json_write.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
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

namespace {

// The code point of the four hex digits at `p` (checked by the walk already).
unsigned hex4_at(const unsigned char* p) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char h = p[i];
    value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
  }
  return value;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The string (quotes included, checked by the walk) as the compact writer writes its value: raw
// bytes as they are, each escape as that writer spells the character (`unescaped` instead gets the
// characters themselves, no quotes).
void respell_string(std::string& out, std::string_view quoted, bool unescaped = false) {
  const auto* p = reinterpret_cast<const unsigned char*>(quoted.data()) + 1;
  const auto* end = reinterpret_cast<const unsigned char*>(quoted.data() + quoted.size()) - 1;
  if (!unescaped) out.push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && *p != '\\') ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end) break;
    const unsigned char e = p[1];
    p += 2;
    unsigned cp = 0;
    switch (e) {
      case 'b': cp = 0x08; break;
      case 'f': cp = 0x0C; break;
      case 'n': cp = 0x0A; break;
      case 'r': cp = 0x0D; break;
      case 't': cp = 0x09; break;
      case 'u':
        cp = hex4_at(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4_at(p + 2) - 0xDC00);
          p += 6;
        }
        break;
      default:  // '"', '\\', '/'
        cp = e;
        break;
    }
    if (unescaped) {
      append_utf8(out, cp);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x20) {
      // The escapes the compact writer writes (kernel/json_write.h).
      switch (cp) {
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default: {
          constexpr std::string_view kHex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
        }
      }
    } else {
      append_utf8(out, cp);
    }
  }
  if (!unescaped) out.push_back('"');
}

// The end of the value that starts at `p` (checked by the walk already) and whether the compact
// writer writes it as it stands.
const unsigned char* value_extent(const unsigned char* p, const unsigned char* end, bool& plain) {
  Walk w{p, end};
  (void)w.value();
  plain = w.plain;
  return w.p;
}

// Writes a value the walk accepted as the compact writer writes it. Each container's items are found
// by the walk again (their ends); an object's members are put in key order, a repeated key's last one
// kept.
struct Respell {
  std::string& out;

  static void skip_space(const unsigned char*& p, const unsigned char* end) {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  // The value at [p, stop), its spacing around it allowed.
  bool value(const unsigned char* p, const unsigned char* stop) {
    skip_space(p, stop);
    bool plain = false;
    const unsigned char* e = value_extent(p, stop, plain);
    const unsigned char* after = e;
    skip_space(after, stop);
    if (after != stop) return false;
    return put(p, e, plain);
  }

  // The value at [p, e), which the compact writer writes as it stands when `plain`.
  bool put(const unsigned char* p, const unsigned char* e, bool plain) {
    const std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(e - p));
    if (plain) {
      out.append(text);
      return true;
    }
    switch (*p) {
      case '{':
        return object(p, e);
      case '[':
        return array(p, e);
      case '"':
        respell_string(out, text);
        return true;
      default: {
        // A number the writer spells otherwise (a fraction, an exponent, "-0", many digits).
        auto number = json::parse(text);
        if (!number) return false;
        out += json::dump(*number);
        return true;
      }
    }
  }

  bool array(const unsigned char* p, const unsigned char* stop) {
    ++p;
    out.push_back('[');
    skip_space(p, stop);
    bool first = true;
    while (p < stop && *p != ']') {
      if (!first) {
        ++p;  // ','
        skip_space(p, stop);
        out.push_back(',');
      }
      first = false;
      bool plain = false;
      const unsigned char* e = value_extent(p, stop, plain);
      if (!put(p, e, plain)) return false;
      p = e;
      skip_space(p, stop);
    }
    out.push_back(']');
    return true;
  }

  struct Entry {
    std::string_view key;  // unescaped
    const unsigned char* begin;
    const unsigned char* end;
    bool plain;
  };

  bool object(const unsigned char* p, const unsigned char* stop) {
    std::deque<std::string> unescaped;
    std::vector<Entry> entries;
    bool ordered = true;
    ++p;
    skip_space(p, stop);
    while (p < stop && *p != '}') {
      if (!entries.empty()) {
        ++p;  // ','
        skip_space(p, stop);
      }
      bool plain_key = false;
      const unsigned char* key_end = value_extent(p, stop, plain_key);
      std::string_view key(reinterpret_cast<const char*>(p + 1), static_cast<std::size_t>(key_end - p - 2));
      if (key.find('\\') != std::string_view::npos) {
        std::string& own = unescaped.emplace_back();
        respell_string(own, std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(key_end - p)),
                       true);
        key = own;
      }
      p = key_end;
      skip_space(p, stop);
      ++p;  // ':'
      skip_space(p, stop);
      bool plain = false;
      const unsigned char* e = value_extent(p, stop, plain);
      if (!entries.empty() && !(entries.back().key < key)) ordered = false;
      entries.push_back({key, p, e, plain});
      p = e;
      skip_space(p, stop);
    }
    if (!ordered) {
      std::ranges::stable_sort(entries, {}, &Entry::key);
      // Of a key written more than once the last one counts.
      std::vector<Entry> last;
      last.reserve(entries.size());
      for (const Entry& e : entries) {
        if (!last.empty() && last.back().key == e.key) {
          last.back() = e;
        } else {
          last.push_back(e);
        }
      }
      entries.swap(last);
    }
    out.push_back('{');
    bool first = true;
    for (const Entry& e : entries) {
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, e.key);
      out.push_back(':');
      if (!put(e.begin, e.end, e.plain)) return false;
    }
    out.push_back('}');
    return true;
  }
};

}  // namespace

bool write_compact(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  {
    // The walk vouches for the text first: what follows reads it as JSON without checking again.
    Walk w{p, end};
    w.space();
    if (!w.value()) return false;
    w.space();
    if (!w.at_end()) return false;
  }
  return Respell{out}.value(p, end);
}

namespace {

// The key of the member at `p` (its opening quote) unescaped into `keys`.
std::string_view unescaped_key(std::string_view quoted, std::deque<std::string>& keys) {
  std::string& own = keys.emplace_back();
  respell_string(own, quoted, true);
  return own;
}

}  // namespace

Shape members_of(std::string_view text, std::vector<Member>& out, std::deque<std::string>* keys) {
  out.clear();
  Walk w{reinterpret_cast<const unsigned char*>(text.data()),
         reinterpret_cast<const unsigned char*>(text.data() + text.size())};
  bool ordered = true;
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
      const unsigned char* key_start = w.p;
      if (!w.key(k, escaped)) return Shape::Unsure;
      if (escaped) {
        if (keys == nullptr) return Shape::Unsure;
        k = unescaped_key(
            std::string_view(reinterpret_cast<const char*>(key_start), static_cast<std::size_t>(w.p - key_start)), *keys);
      }
      if (!out.empty() && !(out.back().key < k)) ordered = false;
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
  if (!w.at_end()) return Shape::Unsure;
  if (!ordered) {
    std::ranges::stable_sort(out, {}, &Member::key);
    // Of a key written more than once the last one counts.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (kept > 0 && out[kept - 1].key == out[i].key) {
        out[kept - 1] = out[i];
      } else {
        out[kept++] = out[i];
      }
    }
    out.resize(kept);
  }
  return Shape::Object;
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
