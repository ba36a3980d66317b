#include "sync/items/amend.h"

#include "kernel/http.h"
#include "kernel/json_check.h"
#include "kernel/json_scan.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "sync/reply/constants.h"
#include "sync/reply/query.h"
#include "sync/items/comment_tree.h"
#include "sync/items/comments.h"
#include "sync/items/constants.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"
#include "sync/items/recorded.h"
#include "sync/store/store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;

namespace {

constexpr std::string_view kHistoryFilter = "history";
constexpr std::string_view kTaskType = "PROJECTTASK";

bool still_queued(const store::Op& op) {
  return op.state == store::OpState::Pending || op.state == store::OpState::Inflight ||
         op.state == store::OpState::Conflict;
}

// The recorded PUT and PATCH requests among the entity's unsent operations, applied in queue order to
// the answer's text (dump()'s, an object or null): none when there is none to apply.
std::optional<std::string> apply_own(const std::vector<store::Op>& ops, std::string_view answer) {
  const bool null = answer == "null";
  if (!null && !answer.starts_with('{')) return std::nullopt;
  bool applied = false;
  std::vector<std::pair<std::string, std::string>> members;
  for (const auto& op : ops) {
    if (!still_queued(op) || op.operation != store::Operation::Http || !op.data || !op.data->is_object()) continue;
    const auto method = json::get_str(*op.data, "method");
    if (method != std::optional<std::string_view>("PUT") && method != std::optional<std::string_view>("PATCH")) {
      continue;
    }
    const Json* body = json::find(*op.data, "body");
    if (!body) continue;
    applied = true;
    const kernel::Target recorded(json::get_str(*op.data, "path").value_or(std::string_view()));
    for (auto& [name, value] : edit_members(recorded.path().ends_with(kDraftSuffix), *body)) {
      members.emplace_back(std::move(name), json::dump(value));
    }
  }
  if (!applied) return std::nullopt;
  // A null answer stays null unless some member is put over it.
  if (null && members.empty()) return std::string(answer);
  std::vector<json::MemberText> over;
  over.reserve(members.size());
  for (const auto& [name, text] : members) over.push_back(json::MemberText{name, text});
  auto written = json::compact_object(null ? std::string_view("{}") : answer, over);
  if (!written || !*written) return std::nullopt;
  return std::move(**written);
}

// A query parameter read as a signed decimal integer above zero, else `fallback`.
std::int64_t positive_param(const kernel::Target& target, std::string_view name, std::int64_t fallback) {
  const auto text = target.param(name);
  const auto value = text ? decimal_i64(*text) : std::nullopt;
  return value && *value > 0 ? *value : fallback;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// (total + per_page - 1) / per_page for a positive page size, without the sum overflowing: for a
// positive total that is (total - 1) / per_page + 1, otherwise the sum cannot overflow.
std::int64_t page_count(std::int64_t total, std::int64_t per_page) {
  if (total >= 1) return (total - 1) / per_page + 1;
  return (total + per_page - 1) / per_page;
}

std::int64_t int_member(const Json& object, std::string_view key, std::int64_t fallback) {
  return json::get_i64(object, key).value_or(fallback);
}

// Every item of a thread and, below each, its "children", in that order (no recursion: the node's
// answer may nest deeply).
template <class F>
void each_item(Json& items, F&& visit) {
  std::vector<Json*> stack;
  for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    Json* item = stack.back();
    stack.pop_back();
    if (visit(*item)) return;
    if (!item->is_object()) continue;
    if (Json* children = json::find(*item, "children"); children && children->is_array()) {
      for (auto it = children->rbegin(); it != children->rend(); ++it) stack.push_back(&*it);
    }
  }
}

std::string parent_of_comment(const store::Entity& row) {
  if (auto parent = json::get_str(row.data, "parentId")) return std::string(*parent);
  return row.parent_id.value_or(std::string());
}

std::optional<std::string> first_text(const Json& data, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto text = json::get_str(data, key); text && !text->empty()) return std::string(*text);
  }
  return std::nullopt;
}

// The signed-in user as an activity's actor; the store's error when the user's row cannot be read.
store::Result<Json> actor_of(disk::Disk& disk) {
  auto user_id = current_user_id(*disk.store());
  if (!user_id) return std::unexpected(std::move(user_id.error()));
  const Json id = std::move(*user_id);
  Json actor{{"avatar", nullptr}, {"email", nullptr}, {"id", id}, {"name", nullptr}};
  if (!id.is_string()) return actor;
  auto user = disk.store()->entities().entity("USER", id.get_ref<const std::string&>());
  if (!user) return std::unexpected(std::move(user.error()));
  if (!*user) return actor;
  const Json& data = (*user)->data;
  if (auto name = first_text(data, {"name", "displayName", "fullName"})) actor["name"] = *name;
  if (auto email = first_text(data, {"email"})) actor["email"] = *email;
  if (auto avatar = first_text(data, {"avatar", "avatarUrl"})) actor["avatar"] = *avatar;
  return actor;
}

// D1: the node's detail kept as the window's served answer, and as the cached detail unless
// something of the entity is still to be sent (a failed read counts as something). Both keep one
// text, dump()'s of the answer, never a document of it. The answer waits for neither: the served
// answer is held in memory until the store writes it, and the detail is written by a job of the
// blocking pool, which waits for the main connection (a first sync holds it a page transaction at a
// time) in the answer's place.
void keep_detail(disk::Disk& disk, std::optional<std::string_view> window, const DetailPath& target,
                 const std::shared_ptr<const std::string>& answer, const store::Result<std::vector<store::Op>>& unsent) {
  auto& store = *disk.store();
  (void)store.caches().put_served_text(window, target.entity_type, target.id, answer);
  if (!unsent || !unsent->empty()) return;
  std::weak_ptr<store::Store> weak = disk.store();
  kernel::BlockingPool::shared().submit(
      [weak, type = std::string(target.entity_type), id = std::string(target.id), answer]() {
        auto store = weak.lock();
        if (!store) return;
        std::optional<std::int64_t> version;
        if (auto row = store->entities().entity(type, id); row && *row) version = (*row)->version;
        (void)store->caches().put_detail_text(type, id, version, *answer);
      });
}

// The "id" member of an object's text as dump() writes it; none when it has none that is a string.
std::optional<std::string> id_of(std::string_view text) {
  constexpr std::array<std::string_view, 1> kId = {"id"};
  std::array<std::optional<std::string_view>, 1> found;
  std::optional<Json> id;
  if (json::compact_member_texts(text, kId, found)) {
    if (found[0]) id = json::compact_value(*found[0]);
  } else if (auto members = json::object_members(text, kId); members && *members) {
    if (const Json* v = json::find(**members, "id")) id = *v;
  }
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// A detail read: the answer kept (D1) and, when something of the entity is unsent, shown with it.
// The answer stays text all along: a long document's detail would take ten to twenty times its text
// as a document.
std::optional<std::string> amend_detail(disk::Disk& disk, std::optional<std::string_view> window,
                                        const DetailPath& detail, std::string_view body) {
  auto compact = json::compact(body);
  if (!compact) return std::nullopt;
  const auto text = std::make_shared<const std::string>(std::move(*compact));
  // One query of the queue for this entity serves both steps, on the reader connection: the main
  // one may be held by a first sync's page transaction.
  auto unsent = disk.store()->reading(
      [&](const store::ReadScope& scope) { return scope.queries().unsent_ops_of(detail.id); });
  if (text->starts_with('{') && !disk.store()->read_only() && id_of(*text) == std::optional<std::string>(detail.id)) {
    keep_detail(disk, window, detail, text, unsent);
  }
  if (!unsent) return std::nullopt;
  return apply_own(*unsent, *text);
}

// GET /v1/comments/tree2: the pending comments of the thread added to its first page.
std::optional<Json> amend_comments(disk::Disk& disk, const kernel::Target& target, const std::optional<Json>& answer) {
  const auto parent_id = target.param("parentId");
  if (!parent_id) return std::nullopt;
  const std::int64_t page = positive_param(target, "page", 1);
  const std::int64_t limit = positive_param(target, "limit", static_cast<std::int64_t>(kThreadLimit));
  Json out = answer ? *answer
                    : Json{{"items", Json::array()}, {"limit", limit}, {"page", page}, {"total", 0},
                           {"totalPages", 0}};
  if (!out.is_object()) return std::nullopt;
  Json* items = json::find(out, "items");
  if (!items || !items->is_array()) return std::nullopt;
  if (page != 1) return out;

  std::unordered_set<std::string> shown;
  each_item(*items, [&](const Json& item) {
    if (auto id = json::get_str(item, "id")) shown.emplace(*id);
    return false;
  });

  // Like an unreadable author, an unreadable queue leaves the node's answer as it came.
  auto pending = pending_comments(disk);
  if (!pending) {
    log::warn(reply::kLogTarget, "ожидающие комментарии не прочитаны: ответ узла без них",
              {{"error", pending.error().message()}});
    return std::nullopt;
  }
  std::int64_t added = 0;
  for (const auto& row : *pending) {
    if (shown.contains(row.id)) continue;
    Json view = comment_view(row);
    view["children"] = Json::array();
    view["pending"] = true;
    const std::string parent = parent_of_comment(row);
    if (parent == *parent_id) {
      items->push_back(std::move(view));
      ++added;
      shown.insert(row.id);
      continue;
    }
    Json* host = nullptr;
    each_item(*items, [&](Json& item) {
      if (json::get_str(item, "id") != std::optional<std::string_view>(parent)) return false;
      host = &item;
      return true;
    });
    // A reply to a comment the page does not show stays out.
    if (!host || !host->is_object()) continue;
    Json* children = json::find(*host, "children");
    if (!children || !children->is_array()) {
      (*host)["children"] = Json::array({std::move(view)});
    } else {
      children->push_back(std::move(view));
    }
    shown.insert(row.id);
  }
  if (added > 0) {
    const std::int64_t total = saturating_add(int_member(out, "total", 0), added);
    const std::int64_t answered_limit = int_member(out, "limit", 0);
    out["total"] = total;
    out["totalPages"] = page_count(total, answered_limit > 0 ? answered_limit : limit);
  }
  return out;
}

// GET /v1/project/task/{task}/activity: the task's pending comments as activity entries of the first
// page.
std::optional<Json> amend_activity(disk::Disk& disk, const kernel::Target& target, std::string_view task_id,
                                   const std::optional<Json>& answer) {
  if (target.param("filter").value_or("all") == kHistoryFilter) return answer;
  const auto page_text = target.param("page");
  const std::int64_t page = (page_text ? decimal_i64(*page_text) : std::nullopt).value_or(0);
  const std::int64_t size = positive_param(target, "size", kActivitySize);
  const auto sort = target.param("sort");
  const bool ascending = sort && kernel::text::iequals_ascii(*sort, "asc");

  Json out = answer ? *answer
                    : Json{{"content", Json::array()}, {"page", page}, {"size", size}, {"totalElements", 0},
                           {"totalPages", 0}};
  if (!out.is_object()) return std::nullopt;
  Json* content = json::find(out, "content");
  if (!content || !content->is_array()) return std::nullopt;
  if (page != 0) return out;

  std::unordered_set<std::string> shown;
  for (const auto& entry : *content) {
    if (const Json* comment = json::get_object(entry, "comment")) {
      if (auto id = json::get_str(*comment, "id")) shown.emplace(*id);
    }
  }

  std::vector<Json> entries;
  std::optional<Json> actor;
  auto pending = pending_comments(disk);
  if (!pending) {
    log::warn(reply::kLogTarget, "ожидающие комментарии не прочитаны: ответ узла без них",
              {{"error", pending.error().message()}});
    return std::nullopt;
  }
  for (const auto& row : *pending) {
    if (shown.contains(row.id) || parent_of_comment(row) != task_id) continue;
    if (parent_type_text(json::find(row.data, "parentType")) != kTaskType) continue;
    if (!actor) {
      // Like an unreadable queue, an unreadable user leaves the node's answer as it came rather than
      // showing the user's own comments under a nameless author.
      auto read = actor_of(disk);
      if (!read) {
        log::warn(reply::kLogTarget, "автор ожидающих комментариев не прочитан: ответ узла без них",
                  {{"error", read.error().message()}});
        return std::nullopt;
      }
      actor = std::move(*read);
    }
    const Json view = comment_view(row);
    const Json* created = json::find(view, "createdAt");
    entries.push_back(Json{{"actor", *actor},
                           {"comment", Json{{"deleted", false}, {"id", row.id}}},
                           {"createdAt", created ? *created : Json(nullptr)},
                           {"id", row.id},
                           {"pending", true},
                           {"type", "TASK_COMMENT"}});
  }
  if (entries.empty()) return out;
  const auto count = static_cast<std::int64_t>(entries.size());
  if (ascending) {
    for (auto& e : entries) content->push_back(std::move(e));
  } else {
    Json merged = Json::array();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) merged.push_back(std::move(*it));
    for (auto& e : *content) merged.push_back(std::move(e));
    *content = std::move(merged);
  }
  const std::int64_t total = saturating_add(int_member(out, "totalElements", 0), count);
  const std::int64_t answered_size = int_member(out, "size", 0);
  out["totalElements"] = total;
  out["totalPages"] = page_count(total, answered_size > 0 ? answered_size : size);
  return out;
}

}  // namespace

std::optional<std::string> amend_read(disk::Disk& disk, std::optional<std::string_view> window,
                                      const kernel::Target& target, std::optional<std::string_view> body) {
  // Other answers are not parsed at all: they pass through unchanged.
  if (!kernel::node_paths::amended_from_local(target)) return std::nullopt;
  if (auto detail = detail_read(target)) {
    if (!body) return std::nullopt;
    return amend_detail(disk, window, *detail, *body);
  }

  const kernel::Target::Segments s = target.inner(true);
  std::optional<Json> answer;
  if (body) {
    auto parsed = json::parse(*body);
    if (!parsed) return std::nullopt;
    answer = std::move(*parsed);
  }
  std::optional<Json> amended;
  if (s.size() == 3 && s[0] == "v1" && s[1] == "comments" && s[2] == "tree2") {
    amended = amend_comments(disk, target, answer);
  } else if (s.size() == 5 && s[0] == "v1" && s[1] == "project" && s[2] == "task" && s[4] == "activity") {
    amended = amend_activity(disk, target, s[3], answer);
  }
  if (!amended) return std::nullopt;
  return json::dump(*amended);
}

}  // namespace q7::sync::items
