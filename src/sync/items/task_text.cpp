#include "sync/items/task_text.h"

#include "kernel/time.h"
#include "sync/items/parent_types.h"
#include "sync/items/task_view.h"
#include "sync/reply/dates.h"
#include "sync/store/task_index.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <vector>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

// Nesting this writer follows; a deeper stored text is left to the document road.
constexpr int kDeepest = 64;

// The length of the well-formed UTF-8 sequence at `p` (the same ranges the JSON reader accepts),
// 0 when it is not one.
std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  const auto left = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) { return i < left && p[i] >= lo && p[i] <= hi; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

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

struct Member {
  std::string_view key;
  std::string_view value;
  bool plain = true;
};

enum class Shape { Object, Other, Unsure };

// The top-level members of a stored text, in the order written. Other: the text is no object (the
// row then reads as no object at all); Unsure: the writer cannot vouch for the text (not JSON as far
// as it can tell, keys escaped, repeated or out of order).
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

// A member's value read as a document (a small one: a date, a parent type).
std::optional<Json> value_of(const Member& m) {
  auto parsed = json::parse(m.value);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A plain integer's value (as the walk let it stay plain: at most 18 digits, no fraction); none for
// any other value.
std::optional<std::int64_t> plain_integer(const Member& m) {
  if (!m.plain) return std::nullopt;
  const char c = m.value.front();
  if (c != '-' && (c < '0' || c > '9')) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(m.value.data(), m.value.data() + m.value.size(), n);
  if (ec != std::errc() || end != m.value.data() + m.value.size()) return std::nullopt;
  return n;
}

std::string number_text(std::int64_t n) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n);
  return std::string(buf.data(), end);
}

std::string parent_number_text(std::optional<std::string_view> name) {
  auto number = name ? parent_type_num(*name) : std::nullopt;
  return number ? number_text(*number) : std::string("null");
}

// Appends `n` as `width` digits, zero-padded (n < 10^width).
void put_digits(char* at, unsigned n, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

// Appends the JSON string of `reply::iso_ms(ms)`: years 0..9999 written here without a formatting
// call, any other through it.
void write_iso_ms(std::string& out, std::int64_t ms) {
  const kernel::UtcTime t = kernel::utc_from_ms(ms);
  if (t.date.year < 0 || t.date.year > 9999) {
    write_json_string(out, reply::iso_ms(ms));
    return;
  }
  // "YYYY-MM-DDTHH:MM:SS.mmmZ" in quotes.
  char text[26] = "\"0000-00-00T00:00:00.000Z";
  text[25] = '"';
  put_digits(text + 1, static_cast<unsigned>(t.date.year), 4);
  put_digits(text + 6, t.date.month, 2);
  put_digits(text + 9, t.date.day, 2);
  put_digits(text + 12, t.hour, 2);
  put_digits(text + 15, t.minute, 2);
  put_digits(text + 18, t.second, 2);
  put_digits(text + 21, t.millisecond, 3);
  out.append(text, sizeof text);
}

// The object a task without a detail starts from, as members: the default object's text.
const std::vector<Member>& default_members() {
  static const std::string text = json::dump(task_object(std::nullopt, "", Json(nullptr), 0, 0));
  static const std::vector<Member> members = [] {
    std::vector<Member> out;
    (void)members_of(text, out);
    return out;
  }();
  return members;
}

// The places of the members the list computes, in key order (as the object holds them).
constexpr std::size_t kDepthHole = 0;
constexpr std::size_t kHasChildrenHole = 1;
constexpr std::size_t kParentTypeHole = 2;  // none when the rows give the parent type
constexpr std::size_t kSubTasksHole = 3;
constexpr std::size_t kCountHole = 4;
constexpr std::size_t kNoHole = static_cast<std::size_t>(-1);
using Holes = std::array<std::size_t, 5>;

// A member the list puts over the detail's: its text lies in the stored text (`view`) or, when
// written here, at [begin, end) of the writer's scratch text.
struct Replacement {
  std::string_view key;
  std::string_view view;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool scratch = false;
  int hole = -1;  // a member whose value the list computes: its place is kept, nothing written
};

// The members written over the detail, their texts and the scratch room the written ones share.
class Replacements {
 public:
  void clear() {
    items_.clear();
    scratch_.clear();
    run_ = 0;
  }
  // A text of the stored rows (or a constant), kept where it lies.
  void put_view(std::string_view key, std::string_view text) { items_.push_back({key, text, 0, 0, false}); }
  // Text written into the scratch room by `write(std::string&)`.
  template <class Write>
  void put_written(std::string_view key, Write&& write) {
    const std::size_t begin = scratch_.size();
    write(scratch_);
    items_.push_back({key, {}, begin, scratch_.size(), true});
  }
  // A member's value as the compact writer writes it; false when it does not read.
  bool put_plain(std::string_view key, const Member& m) {
    if (m.plain) {
      put_view(key, m.value);
      return true;
    }
    auto v = value_of(m);
    if (!v) return false;
    put_written(key, [&](std::string& out) { out += json::dump(*v); });
    return true;
  }
  // A date member's value: a number becomes its ISO text (null when it is no 64-bit integer);
  // anything else stays.
  bool put_date(std::string_view key, const Member& m) {
    if (auto ms = plain_integer(m)) {
      put_written(key, [&](std::string& out) { write_iso_ms(out, *ms); });
      return true;
    }
    const char c = m.value.front();
    if (c != '-' && (c < '0' || c > '9')) return put_plain(key, m);
    auto v = value_of(m);
    if (!v) return false;
    put_written(key, [&](std::string& out) { out += json::dump(reply::date_value(std::move(*v))); });
    return true;
  }
  // A member whose value is left out, its place noted as hole `hole`.
  void put_hole(std::string_view key, int hole) { items_.push_back({key, {}, 0, 0, false, hole}); }
  // The members put so far form the first run.
  void end_run() { run_ = items_.size(); }
  // In key order: the two runs merged when each is in order already (the usual case), else sorted.
  void sort() {
    const auto split = items_.begin() + static_cast<std::ptrdiff_t>(run_);
    const auto by_key = [](const Replacement& a, const Replacement& b) { return a.key < b.key; };
    if (!std::is_sorted(items_.begin(), split, by_key) || !std::is_sorted(split, items_.end(), by_key)) {
      std::ranges::sort(items_, by_key);
      return;
    }
    merged_.clear();
    std::merge(items_.begin(), split, split, items_.end(), std::back_inserter(merged_), by_key);
    items_.swap(merged_);
  }
  std::string_view text(const Replacement& r) const {
    return r.scratch ? std::string_view(scratch_).substr(r.begin, r.end - r.begin) : r.view;
  }
  const std::vector<Replacement>& items() const { return items_; }

 private:
  std::vector<Replacement> items_;
  std::vector<Replacement> merged_;
  std::size_t run_ = 0;
  std::string scratch_;
};

// The parent type name of a "parentType" value as the document road reads it (none when it names
// none), without a parse for the usual forms. False when the value does not read.
bool parent_type_of(const Member& m, std::optional<std::string>& name) {
  if (auto n = plain_integer(m)) {
    const Json number(*n);
    name = parent_type_from_value(&number);
    return true;
  }
  const std::string_view v = m.value;
  if (m.plain && v.size() >= 2 && v.front() == '"' && v.find('\\') == std::string_view::npos) {
    // Tasks name a few parent types over and over: the last text's reading is kept.
    thread_local std::string last_text;
    thread_local std::optional<std::string> last_name;
    if (v != last_text) {
      const Json text(std::string(v.substr(1, v.size() - 2)));
      last_name = parent_type_from_value(&text);
      last_text.assign(v);
    }
    name = last_name;
    return true;
  }
  auto parsed = value_of(m);
  if (!parsed) return false;
  name = parent_type_from_value(&*parsed);
  return true;
}

}  // namespace

void write_json_int(std::string& out, std::int64_t n) {
  out += number_text(n);
}

void write_json_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  bool plain = true;
  while (p < end && plain) {
    if (*p < 0x20 || *p == '"' || *p == '\\') {
      plain = false;
    } else if (const std::size_t n = utf8_length(p, end); n == 0) {
      plain = false;
    } else {
      p += n;
    }
  }
  if (!plain) {
    out += json::dump(Json(std::string(text)));
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

void write_task_document(std::string& out, const Json& object, std::string_view sub_tasks) {
  if (!object.is_object()) {
    out += json::dump(object);
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : object.items()) {
    if (!first) out.push_back(',');
    first = false;
    write_json_string(out, key);
    out.push_back(':');
    if (key == "subTasks") {
      out.append(sub_tasks);
    } else {
      out += json::dump(value);
    }
  }
  out.push_back('}');
}

namespace {

// The object's text appended to `out` with the members the list computes left out, their places
// (offsets from the object's start) in `holes` (kNoHole for a parent type the rows give). False,
// with `out` as it was, when the writer declines.
bool write_with_holes(std::string& out, std::string_view data, std::optional<std::string_view> detail,
                      std::string_view id, Holes& holes) {
  thread_local std::vector<Member> detail_members;
  thread_local std::vector<Member> data_members;
  thread_local Replacements put;
  put.clear();

  const std::vector<Member>* base = &default_members();
  if (detail) {
    switch (members_of(*detail, detail_members)) {
      case Shape::Object:
        base = &detail_members;
        break;
      case Shape::Other:
        break;
      case Shape::Unsure:
        return false;
    }
  }
  const Shape data_shape = members_of(data, data_members);
  if (data_shape == Shape::Unsure) return false;
  if (data_shape == Shape::Other) data_members.clear();

  // The data's task fields over the detail.
  const Member* data_parent_type = nullptr;
  for (const Member& m : data_members) {
    if (std::ranges::find(kTaskKeys, m.key) == kTaskKeys.end()) continue;
    if (m.key == "parentType") {
      data_parent_type = &m;
      continue;
    }
    if (!(is_task_date_key(m.key) ? put.put_date(m.key, m) : put.put_plain(m.key, m))) return false;
  }
  // A member of the object before the computed ones: the data's over the detail's.
  auto null_or_absent = [&](std::string_view key) {
    const Member* m = find_member(*base, key);
    return !m || m->value == "null";
  };
  // The data's member `key`, else `fallback`, as a date; null without either.
  auto data_date = [&](std::string_view out_key, std::string_view key, std::string_view fallback) {
    const Member* m = find_member(data_members, key);
    if (!m) m = find_member(data_members, fallback);
    if (!m) {
      put.put_view(out_key, "null");
      return true;
    }
    return put.put_date(out_key, *m);
  };
  // The computed members in ascending key order (none of them is a task field of the data), so the
  // two runs only need merging.
  put.end_run();
  if (null_or_absent("commentsCount")) put.put_view("commentsCount", "0");
  put.put_hole("depth", kDepthHole);
  put.put_hole("hasChildren", kHasChildrenHole);
  put.put_written("id", [&](std::string& text) { write_json_string(text, id); });
  put.put_view("offline", "true");
  // The parent type the data gives, unless it names none; else the detail's, unless null; else the
  // number of the parent's type.
  if (data_parent_type) {
    std::optional<std::string> name;
    if (!parent_type_of(*data_parent_type, name)) return false;
    const auto number = name ? parent_type_num(*name) : std::nullopt;
    if (number) {
      put.put_written("parentType", [&](std::string& text) { text += number_text(*number); });
    } else {
      put.put_hole("parentType", kParentTypeHole);
    }
  } else if (null_or_absent("parentType")) {
    put.put_hole("parentType", kParentTypeHole);
  }
  put.put_hole("subTasks", kSubTasksHole);
  put.put_hole("subTasksCount", kCountHole);
  if (null_or_absent("timestamp") && !data_date("timestamp", "timestamp", "createdAt")) return false;
  if (!data_date("updated", "updatedAt", "updated")) return false;
  put.sort();

  const std::size_t mark = out.size();
  holes.fill(kNoHole);
  out.push_back('{');
  bool first = true;
  auto open = [&](std::string_view key) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out.append(key);
    out += "\":";
  };
  auto put_item = [&](const Replacement& r) {
    open(r.key);
    if (r.hole >= 0) {
      holes[static_cast<std::size_t>(r.hole)] = out.size() - mark;
    } else {
      out += put.text(r);
    }
  };
  const auto& items = put.items();
  auto next = items.begin();
  for (const Member& m : *base) {
    for (; next != items.end() && next->key < m.key; ++next) put_item(*next);
    if (next != items.end() && next->key == m.key) {
      put_item(*next);
      ++next;
      continue;
    }
    open(m.key);
    if (m.plain) {
      out.append(m.value);
    } else if (auto v = value_of(m)) {
      out += json::dump(*v);
    } else {
      out.resize(mark);
      return false;
    }
  }
  for (; next != items.end(); ++next) put_item(*next);
  out.push_back('}');
  return true;
}


// Appends the object from its text with holes, each hole filled from `parts`.
void fill_holes(std::string& out, std::string_view text, const Holes& holes, const TaskObjectParts& parts) {
  std::size_t from = 0;
  auto upto = [&](std::size_t at) {
    out.append(text.substr(from, at - from));
    from = at;
  };
  upto(holes[kDepthHole]);
  write_json_int(out, parts.depth);
  upto(holes[kHasChildrenHole]);
  out += parts.count > 0 ? "true" : "false";
  if (holes[kParentTypeHole] != kNoHole) {
    upto(holes[kParentTypeHole]);
    out += parent_number_text(parts.parent_type);
  }
  upto(holes[kSubTasksHole]);
  out.append(parts.sub_tasks);
  upto(holes[kCountHole]);
  write_json_int(out, parts.count);
  out.append(text.substr(from));
}

// The stored form of a text with holes: a mark of this form, each hole's offset (or "-"), then the
// text. A change to what the writer writes needs a new mark (and a schema step that writes every
// row again): a row of another mark is not read.
constexpr std::string_view kTemplateMark = "o1|";

std::optional<std::string> stored_template(std::string_view id, std::string_view data,
                                           std::optional<std::string_view> detail) {
  thread_local std::string text;
  text.clear();
  Holes holes{};
  if (!write_with_holes(text, data, detail, id, holes)) return std::nullopt;
  std::string out;
  out.reserve(kTemplateMark.size() + 5 * 6 + text.size());
  out += kTemplateMark;
  for (std::size_t h : holes) {
    if (h == kNoHole) {
      out.push_back('-');
    } else {
      out += number_text(static_cast<std::int64_t>(h));
    }
    out.push_back('|');
  }
  out += text;
  return out;
}

// Every task row the program writes gets its text with holes beside it (see task_index.h).
[[maybe_unused]] const bool kTemplatesKept = (store::set_task_text_writer(&stored_template), true);

}  // namespace

bool write_task_object(std::string& out, std::string_view data, std::optional<std::string_view> detail,
                       const TaskObjectParts& parts) {
  thread_local std::string text;
  text.clear();
  Holes holes{};
  if (!write_with_holes(text, data, detail, parts.id, holes)) return false;
  fill_holes(out, text, holes, parts);
  return true;
}

std::optional<std::string> task_object_template(std::string_view id, std::string_view data,
                                                std::optional<std::string_view> detail) {
  return stored_template(id, data, detail);
}

bool write_task_from_template(std::string& out, std::string_view stored, const TaskObjectParts& parts) {
  if (!stored.starts_with(kTemplateMark)) return false;
  stored.remove_prefix(kTemplateMark.size());
  Holes holes{};
  std::size_t last = 0;
  for (std::size_t i = 0; i < holes.size(); ++i) {
    const std::size_t bar = stored.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view number = stored.substr(0, bar);
    if (number == "-" && i == kParentTypeHole) {
      holes[i] = kNoHole;
    } else {
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), holes[i]);
      if (ec != std::errc() || end != number.data() + number.size() || holes[i] < last) return false;
      last = holes[i];
    }
    stored.remove_prefix(bar + 1);
  }
  if (last > stored.size()) return false;
  fill_holes(out, stored, holes, parts);
  return true;
}

}  // namespace q7::sync::items
