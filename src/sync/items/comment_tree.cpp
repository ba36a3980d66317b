/*
 * Answers comment threads and attachment lists from the store's own rows, and supplies the pending
 * comments that amend.cpp adds to the node's answers. An empty optional means that parentId is
 * missing or the copy cannot settle the question, while an error inside it means that the store
 * could not be read. comments_tree asks parent_is_local first, pages the sorted top level, then
 * fetches replies one level at a time and joins the nodes from the bottom up.
 * attachments_by_parent reads its rows first and asks parent_is_local only when it has nothing to
 * list.
 */
#include "sync/items/comment_tree.h"
#include "kernel/text.h"

#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/comments.h"
#include "sync/items/constants.h"
#include "sync/items/readers.h"
#include "sync/store/store.h"
#include "kernel/text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

constexpr std::array<std::string_view, 3> kAttachmentDates = {"createdAt", "updatedAt", "deletedAt"};

// Each key is worked out once and sorted with its row's index, so the rows move only after the
// order is known. Rows without a usable "createdAt" have an empty key and come first; the stable
// sort keeps equal keys in the order they arrived, which pending_comments relies on for ties.
void sort_by_creation(std::vector<store::Entity>& rows) {
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(created_key(rows[i].data), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<store::Entity> sorted;
  sorted.reserve(rows.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

// One shown comment of a thread and where its node goes.
struct Placed {
  store::Entity row;
  std::size_t parent = 0;  // index in the level above
};

}  // namespace

// Goes through date_value, as comment_view does, so comments are sorted by the same text that is
// shown.
std::string created_key(const Json& data) {
  const Json* created = json::find(data, "createdAt");
  if (!created) return {};
  const Json text = reply::date_value(*created);
  return text.is_string() ? text.get<std::string>() : std::string();
}

std::optional<std::uint64_t> positive_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned arithmetic wraps silently. With out at
    // 1844674407370955161, a digit of 5 still fits and gives the maximum 18446744073709551615,
    // while a 6 lowers the bound to 1844674407370955160 and is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  // comments_tree divides by the limit and subtracts 1 from the page, so zero must not get
  // through.
  if (out == 0) return std::nullopt;
  return out;
}

namespace {

// A count of the query: a literal "+" in front of the digits is the number's sign, which the query
// reader would take for an encoded space, so every "+" is read as itself.
std::optional<std::uint64_t> count_param(const kernel::Target& target, std::string_view name) {
  const auto raw = target.raw_param(name);
  if (!raw) return std::nullopt;
  return positive_u64(kernel::text::lossy_utf8(kernel::text::percent_decode(*raw, kernel::text::Plus::Keep)));
}

}  // namespace

store::Result<bool> parent_is_local(disk::Disk& disk, std::string_view item_id) {
  if (local_only(disk)) return true;
  return disk.store()->queries().creation_unsettled(item_id);
}

store::Result<std::vector<store::Entity>> pending_comments(disk::Disk& disk) {
  auto rows = disk.store()->queries().pending_comment_rows();
  if (!rows) return std::unexpected(std::move(rows.error()));
  sort_by_creation(*rows);
  return std::move(*rows);
}

std::optional<store::Result<HttpResponse>> comments_tree(disk::Disk& disk, const kernel::Target& target) {
  using Answer = store::Result<HttpResponse>;
  const std::optional<std::string> parent_id = target.param("parentId");
  if (!parent_id) return std::nullopt;
  const auto local = parent_is_local(disk, *parent_id);
  if (!local) return Answer(std::unexpected(local.error()));
  if (!*local) return std::nullopt;
  auto& store = *disk.store();

  auto top = store.queries().comment_replies(std::span<const std::string>(&*parent_id, 1));
  if (!top) return Answer(std::unexpected(std::move(top.error())));
  sort_by_creation(*top);

  // An unusable value counts as absent: limit=0 or page=abc falls back to the default.
  const std::uint64_t limit = count_param(target, "limit").value_or(kThreadLimit);
  const std::uint64_t page = count_param(target, "page").value_or(1);
  const std::uint64_t total = top->size();
  // Both readings are unbounded: a page beyond the last skips everything rather than wrapping round.
  const std::uint64_t skip = page - 1 > total / limit ? total : std::min(total, (page - 1) * limit);
  // skip never exceeds total, so the subtraction cannot wrap. With 45 comments and a limit of 20,
  // page 3 skips 40 and takes 5, and page 4 skips 45 and takes none.
  const std::uint64_t taken = std::min(limit, total - skip);
  // Rounded up without adding to the limit, which may be close to the type's maximum: 45 comments
  // at 20 a page give 2 + 1 = 3.
  const std::uint64_t pages = total / limit + (total % limit != 0 ? 1 : 0);

  auto pending_rows = pending_comments(disk);
  if (!pending_rows) return Answer(std::unexpected(std::move(pending_rows.error())));
  std::unordered_set<std::string> pending;
  for (const auto& row : *pending_rows) pending.insert(row.id);

  // Level by level: each level's replies are one query under all the comments of the level above.
  std::vector<std::vector<Placed>> levels(1);
  const auto first = static_cast<std::ptrdiff_t>(skip);
  for (auto it = top->begin() + first; it != top->begin() + first + static_cast<std::ptrdiff_t>(taken); ++it) {
    levels[0].push_back(Placed{std::move(*it), 0});
  }
  for (int depth = 1; depth < kThreadDepth && !levels.back().empty(); ++depth) {
    const auto& above = levels.back();
    std::vector<std::string> ids;
    // The keys are views of ids held in `above`, which itself refers into levels, so neither is to
    // be used after the push_back that ends the round and may reallocate levels.
    std::unordered_map<std::string_view, std::size_t> index_of;
    ids.reserve(above.size());
    for (std::size_t i = 0; i < above.size(); ++i) {
      ids.push_back(above[i].row.id);
      index_of.emplace(above[i].row.id, i);
    }
    auto replies = store.queries().comment_replies(ids);
    if (!replies) return Answer(std::unexpected(std::move(replies.error())));
    std::vector<Placed> level;
    level.reserve(replies->size());
    for (auto& reply : *replies) {
      const auto at = reply.parent_id ? index_of.find(*reply.parent_id) : index_of.end();
      if (at == index_of.end()) continue;
      const std::size_t parent = at->second;
      level.push_back(Placed{std::move(reply), parent});
    }
    levels.push_back(std::move(level));
  }

  // Nodes from the deepest level up, so each level finds its children built.
  std::vector<Json> below;
  for (std::size_t d = levels.size(); d-- > 0;) {
    const bool deepest_shown = d + 1 == static_cast<std::size_t>(kThreadDepth);
    std::vector<Json> nodes;
    nodes.reserve(levels[d].size());
    for (const auto& placed : levels[d]) {
      Json node = comment_view(placed.row);
      if (pending.contains(placed.row.id)) node["pending"] = true;
      // Replaces any "children" kept in the stored data, so the list holds only replies read here.
      // Nothing was read below the deepest level, so there comment_view's value stands.
      if (!deepest_shown) node["children"] = Json::array();
      nodes.push_back(std::move(node));
    }
    if (d + 1 < levels.size()) {
      for (std::size_t i = 0; i < levels[d + 1].size(); ++i) {
        // `below` was built in the order of levels[d + 1], so index i means the same comment in
        // both, and siblings keep the order their query gave.
        nodes[levels[d + 1][i].parent]["children"].push_back(std::move(below[i]));
      }
    }
    below = std::move(nodes);
  }

  Json items = Json::array();
  for (auto& node : below) items.push_back(std::move(node));
  return Answer(reply::local_json(Json{{"items", std::move(items)},
                              {"limit", limit},
                              {"page", page},
                              {"total", total},
                              {"totalPages", pages}}));
}

std::optional<store::Result<HttpResponse>> attachments_by_parent(disk::Disk& disk,
                                                                 const kernel::Target& target) {
  using Answer = store::Result<HttpResponse>;
  const std::optional<std::string> parent_id = target.param("parentId");
  if (!parent_id) return std::nullopt;
  auto rows = disk.store()->entities().children("ATTACHMENT", *parent_id);
  if (!rows) return Answer(std::unexpected(std::move(rows.error())));
  Json list = Json::array();
  for (const auto& row : *rows) {
    if (row.deleted) continue;
    Json item = row.data.is_object() ? row.data : Json::object();
    for (auto key : kAttachmentDates) {
      if (Json* value = json::find(item, key)) *value = reply::date_value(*value);
    }
    item["id"] = row.id;
    list.push_back(std::move(item));
  }
  // Attachments that were found are answered whether or not the parent is local. An empty list
  // proves nothing unless the copy is the whole truth, as the node may hold some that are not
  // here.
  if (list.empty()) {
    const auto local = parent_is_local(disk, *parent_id);
    if (!local) return Answer(std::unexpected(local.error()));
    if (!*local) return std::nullopt;
  }
  return Answer(reply::local_json(list));
}

}  // namespace q7::sync::items
