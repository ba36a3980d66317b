#include "migrate/local_db/json_text.h"

#include "kernel/json_write.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace q7::migrate::local_db {

void append_json_integer(std::string& out, std::int64_t v) {
  std::array<char, 24> buf;
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

// --- ObjectText -------------------------------------------------------------------------------------

namespace {

// Spare buffers of finished builders; a few cover the nesting the conversions use.
constexpr std::size_t kPooledBuilders = 16;

}  // namespace

ObjectText::Pool& ObjectText::pool() {
  thread_local Pool spare;
  return spare;
}

ObjectText::ObjectText() {
  Pool& spare = pool();
  if (!spare.empty()) {
    members_ = std::move(spare.back().first);
    values_ = std::move(spare.back().second);
    spare.pop_back();
  }
}

ObjectText::~ObjectText() {
  if (members_.capacity() == 0) return;  // moved from
  Pool& spare = pool();
  if (spare.size() >= kPooledBuilders) return;
  members_.clear();
  values_.clear();
  spare.emplace_back(std::move(members_), std::move(values_));
}

namespace {

std::uint64_t key_prefix(std::string_view key) {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = 0; i < 8; ++i) {
    prefix <<= 8;
    if (i < n) prefix |= static_cast<unsigned char>(key[i]);
  }
  return prefix;
}

// Plain ASCII without quote, back slash or control characters is written as it is.
bool plain_key(std::string_view key) {
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void ObjectText::open(std::string_view key) {
  members_.push_back({key, key_prefix(key), static_cast<std::uint32_t>(values_.size()), 0});
}

void ObjectText::close() {
  Member& m = members_.back();
  m.length = static_cast<std::uint32_t>(values_.size() - m.offset);
}

ObjectText& ObjectText::null(std::string_view key) {
  return raw(key, kJsonNull);
}

ObjectText& ObjectText::boolean(std::string_view key, bool v) {
  return raw(key, v ? "true" : "false");
}

ObjectText& ObjectText::integer(std::string_view key, std::int64_t v) {
  open(key);
  append_json_integer(values_, v);
  close();
  return *this;
}

ObjectText& ObjectText::string(std::string_view key, std::string_view v) {
  open(key);
  kernel::json::append_string(values_, v);
  close();
  return *this;
}

ObjectText& ObjectText::raw(std::string_view key, std::string_view json_text) {
  open(key);
  values_.append(json_text);
  close();
  return *this;
}

ObjectText& ObjectText::value(std::string_view key, const Json& v) {
  return raw(key, kernel::json::dump(v));
}

ObjectText& ObjectText::copy(std::string_view to, std::string_view from) {
  const Member* m = last(from);
  if (!m) return null(to);
  const Member source = *m;
  open(to);
  // The source lies in the buffer being appended to: make room first so that it stays in place.
  values_.reserve(values_.size() + source.length);
  values_.append(values_.data() + source.offset, source.length);
  close();
  return *this;
}

ObjectText& ObjectText::merge(const ObjectText& other) {
  for (const Member& m : other.members_) raw(m.key, std::string_view(other.values_).substr(m.offset, m.length));
  return *this;
}

ObjectText& ObjectText::string_or_null(std::string_view key, const std::optional<std::string>& v) {
  return v ? string(key, *v) : null(key);
}

ObjectText& ObjectText::string_or_null(std::string_view key, std::optional<std::string_view> v) {
  return v ? string(key, *v) : null(key);
}

ObjectText& ObjectText::integer_or_null(std::string_view key, std::optional<std::int64_t> v) {
  return v ? integer(key, *v) : null(key);
}

ObjectText& ObjectText::boolean_or_null(std::string_view key, std::optional<bool> v) {
  return v ? boolean(key, *v) : null(key);
}

const ObjectText::Member* ObjectText::last(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

std::optional<std::string_view> ObjectText::get(std::string_view key) const {
  const Member* m = last(key);
  if (!m) return std::nullopt;
  return std::string_view(values_).substr(m->offset, m->length);
}

std::string_view ObjectText::get_or_null(std::string_view key) const {
  return get(key).value_or(kJsonNull);
}

std::optional<std::string> ObjectText::string_value(std::string_view key) const {
  const auto v = get(key);
  return v ? json_string_value(*v) : std::nullopt;
}

bool ObjectText::is_true(std::string_view key) const {
  return get(key) == "true";
}

namespace {

// The order in which one sequence of keys is written, remembered per thread: a conversion sets the
// same keys in the same order on every row, and sorting them afresh for every record was a good
// part of converting a database. A remembered order is found by the addresses of the keys and is
// used only after checking that it sorts these members (so a different sequence that happens to
// land on it is sorted anew, never written out of order).
struct KeyOrder {
  std::uint64_t hash = 0;
  std::vector<std::uint32_t> order;
};
constexpr std::size_t kKeyOrders = 64;  // a power of two

}  // namespace

std::string ObjectText::text() const {
  // Sorted by key, equal keys in the order they were set: the last of each run is the value kept.
  const auto before = [](const Member& a, const Member& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.key < b.key;
  };
  std::uint64_t hash = members_.size();
  for (const Member& m : members_) {
    hash = (hash ^ reinterpret_cast<std::uintptr_t>(m.key.data()) ^ (std::uint64_t{m.key.size()} << 56)) *
           0x9E3779B97F4A7C15ull;
  }
  thread_local std::array<KeyOrder, kKeyOrders> orders;
  KeyOrder& known = orders[(hash >> 40) & (kKeyOrders - 1)];
  // Whether the remembered order is the stable sort of these members: each member before the next,
  // or equal to it and set earlier.
  const auto sorts_these = [&] {
    if (known.hash != hash || known.order.size() != members_.size()) return false;
    for (std::size_t i = 0; i + 1 < known.order.size(); ++i) {
      const Member& a = members_[known.order[i]];
      const Member& b = members_[known.order[i + 1]];
      if (before(b, a)) return false;
      if (!before(a, b) && known.order[i] > known.order[i + 1]) return false;
    }
    return true;
  };
  if (!sorts_these()) {
    // An insertion sort: stable, in place, and quick for the few dozen members of a record.
    std::vector<std::uint32_t>& order = known.order;
    order.resize(members_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) {
      std::size_t j = i;
      while (j > 0 && before(members_[i], members_[order[j - 1]])) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = i;
    }
    known.hash = hash;
  }
  // Only the last of equal keys is written; the text is sized exactly, since the records of a
  // database are kept together and every byte reserved and unused is memory touched for nothing.
  thread_local std::vector<std::uint32_t> kept_members;
  kept_members.clear();
  std::size_t size = 2;
  const std::vector<std::uint32_t>& order = known.order;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Member& m = members_[order[i]];
    if (i + 1 < order.size()) {
      const Member& next = members_[order[i + 1]];
      if (next.prefix == m.prefix && next.key == m.key) continue;
    }
    // A key that needs escaping gets room for its longest form.
    size += (plain_key(m.key) ? m.key.size() : 6 * m.key.size()) + 3 + m.length + (kept_members.empty() ? 0 : 1);
    kept_members.push_back(order[i]);
  }
  std::string out;
  out.reserve(size);
  out += '{';
  for (std::size_t i = 0; i < kept_members.size(); ++i) {
    const Member& m = members_[kept_members[i]];
    if (i > 0) out += ',';
    if (plain_key(m.key)) {
      out += '"';
      out.append(m.key);
      out += "\":";
    } else {
      kernel::json::append_string(out, m.key);
      out += ':';
    }
    out.append(values_, m.offset, m.length);
  }
  out += '}';
  return out;
}

// --- ArrayText --------------------------------------------------------------------------------------

void ArrayText::comma() {
  if (count_++ > 0) body_ += ',';
}

ArrayText& ArrayText::string(std::string_view v) {
  comma();
  kernel::json::append_string(body_, v);
  return *this;
}

ArrayText& ArrayText::raw(std::string_view json_text) {
  comma();
  body_.append(json_text);
  return *this;
}

std::optional<std::string> json_string_value(std::string_view json_text) {
  if (json_text.size() < 2 || json_text.front() != '"') return std::nullopt;
  const std::string_view inner = json_text.substr(1, json_text.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto parsed = kernel::json::parse(json_text);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

}  // namespace q7::migrate::local_db
