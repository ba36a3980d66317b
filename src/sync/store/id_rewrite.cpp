/*
 * Keeps an ordered list of id replacements and runs stored texts through it. `add` appends a pair
 * and indexes it by local id and by quoted form. `may_touch` scans raw bytes against the quoted
 * forms without parsing, while `apply` parses the text, follows each string through the list and
 * writes the result again. Both take a starting position, so a text already treated with the
 * earlier pairs can be brought up to date with the later ones alone.
 */
#include "sync/store/id_rewrite.h"

#include "kernel/json.h"

#include <algorithm>
#include <cstring>

namespace q7::sync::store {

namespace json = kernel::json;
using json::Json;

void IdRewrite::add(std::string local_id, std::string server_id) {
  Pair p;
  p.local_quoted = quoted(local_id);
  p.server_quoted = quoted(server_id);
  p.local = std::move(local_id);
  p.server = std::move(server_id);
  // Taken before the push at the end, so it is the new pair's own position; it only grows, which
  // keeps each list in `by_local_` ascending for the binary search in `next_for`.
  const std::size_t index = pairs_.size();
  by_local_[p.local].push_back(index);
  std::string inner = p.local_quoted.substr(1, p.local_quoted.size() - 2);
  if (std::find(inner_lengths_.begin(), inner_lengths_.end(), inner.size()) == inner_lengths_.end())
    inner_lengths_.push_back(inner.size());
  // A repeated local id overwrites the earlier position: added at 0 and 3 it holds 3, so
  // `may_touch` from 2 still finds it.
  last_by_inner_[std::move(inner)] = index;
  pairs_.push_back(std::move(p));
}

std::string IdRewrite::quoted(std::string_view id) {
  return json::dump(Json(std::string(id)));
}

bool IdRewrite::may_touch(std::string_view text, std::size_t from) const {
  if (from >= pairs_.size()) return false;
  const char* base = text.data();
  const std::size_t size = text.size();
  std::size_t p = 0;
  while (p < size) {
    const void* hit = std::memchr(base + p, '"', size - p);
    if (!hit) break;
    p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    for (std::size_t len : inner_lengths_) {
      // The closing quote is checked first: it rules out nearly every position without hashing.
      if (p + len + 1 >= size || base[p + len + 1] != '"') continue;
      auto found = last_by_inner_.find(text.substr(p + 1, len));
      if (found != last_by_inner_.end() && found->second >= from) return true;
    }
    // Moves one byte, not past the closing quote, because that quote may itself open the next
    // candidate.
    ++p;
  }
  return false;
}

const IdRewrite::Pair* IdRewrite::next_for(std::string_view s, std::size_t from, std::size_t& index) const {
  auto found = by_local_.find(s);
  if (found == by_local_.end()) return nullptr;
  auto it = std::lower_bound(found->second.begin(), found->second.end(), from);
  if (it == found->second.end()) return nullptr;
  index = *it;
  return &pairs_[index];
}

namespace {

// Walks every string of a JSON value (member names included) through `map`; true when one changed.
template <class Map>
bool rewrite_strings(Json& value, const Map& map) {
  bool changed = false;
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (auto to = map(s)) {
      s = std::move(*to);
      changed = true;
    }
  } else if (value.is_array()) {
    // The recursive call stands left of `||`, so items after the first changed one are still
    // visited.
    for (auto& item : value) changed = rewrite_strings(item, map) || changed;
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    // Renamed members wait here until the loop ends; inserted at once, they could be met again and
    // mapped twice.
    std::vector<std::pair<std::string, Json>> renamed;
    for (auto it = members.begin(); it != members.end();) {
      changed = rewrite_strings(it->second, map) || changed;
      if (auto to = map(it->first)) {
        renamed.emplace_back(std::move(*to), std::move(it->second));
        it = members.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    // A renamed member replaces one that already had the new name.
    for (auto& [key, v] : renamed) members[std::move(key)] = std::move(v);
  }
  return changed;
}

}  // namespace

std::optional<std::string> IdRewrite::apply(std::string_view text, std::size_t from) const {
  if (from >= pairs_.size()) return std::nullopt;
  // Follows one string through the replacements in order: each takes the result of those before.
  auto map = [&](std::string_view s) -> std::optional<std::string> {
    std::optional<std::string> out;
    std::size_t index = 0;
    std::size_t at = from;
    while (const Pair* p = next_for(out ? std::string_view(*out) : s, at, index)) {
      out = p->server;
      // Moving past the used pair ends the loop even for A to B, B to A. With A to B at 0 and B to
      // C at 1, "A" becomes "C"; in the opposite order it stays "B".
      at = index + 1;
    }
    return out;
  };
  if (auto parsed = json::parse(text)) {
    if (!rewrite_strings(*parsed, map)) return std::nullopt;
    return json::dump(*parsed);
  }
  // Not JSON: the quoted ids are replaced where they stand, in order.
  std::string out(text);
  bool changed = false;
  for (std::size_t i = from; i < pairs_.size(); ++i) {
    const auto& p = pairs_[i];
    // The search resumes after the inserted id, so a server id containing the quoted local one
    // cannot loop.
    for (std::size_t at = out.find(p.local_quoted); at != std::string::npos;
         at = out.find(p.local_quoted, at + p.server_quoted.size())) {
      out.replace(at, p.local_quoted.size(), p.server_quoted);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace q7::sync::store
