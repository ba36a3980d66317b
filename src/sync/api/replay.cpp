#include "sync/api/replay.h"

#include "kernel/target.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/replies.h"
#include "sync/api/edits.h"
#include "sync/items/recorded.h"
#include "sync/perm/perm.h"
#include "sync/store/queue.h"
#include "kernel/json_scan.h"
#include "kernel/optional_view.h"

#include <string>
#include <utility>
#include <vector>

namespace q7::sync::api {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

// A member of the state an edit was made on is kept in its operation when its check compares it, or
// when it is short while the short ones kept stay few: a later edit folded into the operation may name
// it. A long one (a document's blocks) is left out by name.
constexpr std::size_t kShortMember = 512;
constexpr std::size_t kShortMembers = 64 * 1024;

struct Before {
  Json value = nullptr;
  Json omitted = Json::array();
};

// The members the check of this body compares, kept whatever their length.
bool compared(std::string_view name, const Json& body) {
  if (name == "updatedAt" || name == "hasDraft") return true;
  if (body.is_object() && json::find(body, name)) return true;
  return (name == "content" || name == "draftContent") && body.is_object() && json::find(body, "draftContent");
}

class BeforeTrim {
 public:
  explicit BeforeTrim(const Json& body) : body_(body) { out_.value = Json::object(); }
  // False when the value is not JSON.
  bool take(std::string_view name, std::string_view value_text, const Json* value) {
    const bool always = compared(name, body_);
    if (!always && (value_text.size() > kShortMember || short_ + value_text.size() > kShortMembers)) {
      out_.omitted.push_back(std::string(name));
      return true;
    }
    if (!always) short_ += value_text.size();
    if (value) {
      out_.value[std::string(name)] = *value;
      return true;
    }
    auto read = json::compact_value(value_text);
    if (!read) return false;
    out_.value[std::string(name)] = std::move(*read);
    return true;
  }
  Before done() { return std::move(out_); }

 private:
  const Json& body_;
  std::size_t short_ = 0;
  Before out_;
};

Before trimmed(Json value, const Json& body) {
  if (!value.is_object()) return Before{std::move(value)};
  BeforeTrim trim(body);
  for (const auto& [key, member] : value.items()) trim.take(key, json::dump(member), &member);
  return trim.done();
}

// The state as text, read member by member: the long members are passed over, never built.
Before trimmed_text(std::string_view text, const Json& body) {
  BeforeTrim trim(body);
  bool read = true;
  const bool compact = json::for_each_compact_member(text, [&](std::string_view name, std::string_view value) {
    if (read) read = trim.take(name, value, nullptr);
  });
  if (compact && read) return trim.done();
  auto value = json::parse(text);
  if (!value) return Before{};
  return trimmed(std::move(*value), body);
}

// The before copy of one source: the server copy gains "content" from "contentText" when it lacks it.
store::Result<std::optional<Json>> server_before(store::Store& store, std::string_view type, std::string_view id) {
  auto copy = store.entities().server_copy(type, id);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (!*copy || !(*copy)->is_object()) return std::optional<Json>{};
  Json out = std::move(**copy);
  if (!out.contains("content")) {
    if (const Json* text = json::find(out, "contentText")) out["content"] = *text;
  }
  return out;
}

// The copy with the edit's members put in (`patch`), as text; a copy that is not an object is
// answered as the bare entity.
std::string edited_copy(const std::optional<std::string>& base, std::string_view id, const Json& patch) {
  if (base) {
    std::vector<std::string> texts;
    std::vector<std::pair<std::string_view, std::string_view>> members;
    texts.reserve(patch.size());
    for (const auto& [key, value] : patch.items()) texts.push_back(json::dump(value));
    std::size_t i = 0;
    for (const auto& [key, value] : patch.items()) members.emplace_back(key, texts[i++]);
    if (auto text = json::with_compact_members(*base, members)) return std::move(*text);
    if (auto value = json::parse(*base); value && value->is_object()) {
      for (const auto& [key, member] : patch.items()) (*value)[key] = member;
      return json::dump(*value);
    }
  }
  Json copy{{"id", std::string(id)}};
  for (const auto& [key, member] : patch.items()) copy[key] = member;
  return json::dump(copy);
}

std::string offline_answer(std::string text) {
  const std::pair<std::string_view, std::string_view> mark[] = {{"offline", "true"}};
  if (auto marked = json::with_compact_members(text, mark)) return std::move(*marked);
  auto value = json::parse(text);
  if (!value || !value->is_object()) return text;
  (*value)["offline"] = true;
  return json::dump(*value);
}

}  // namespace

store::Result<ReplayPlan> plan_replay(disk::Disk& disk, const std::optional<std::string>& window,
                                      std::string_view entity_type, std::string_view id, std::string_view method,
                                      const kernel::Target& target, std::string_view body, bool seen_unsent) {
  auto store = disk.store();
  ReplayPlan plan;
  plan.entity_type = std::string(entity_type);
  plan.id = std::string(id);
  plan.method = std::string(method);
  plan.window = window;
  if (!body.empty()) {
    auto parsed = json::parse(body);
    // The window's body: text that is not JSON (bad bytes, NaN, a number out of range) is its mistake.
    if (!parsed) return std::unexpected(Error(error::BadRequest{parsed.error().message}));
    plan.body = std::move(*parsed);
  }
  plan.path = recorded_path(target);
  plan.path_only = recorded_path_only(target);

  auto row = reply::find_any(*store, id);
  if (!row) return std::unexpected(std::move(row.error()));
  plan.row = std::move(*row);

  // A failure to read the queue leaves the flag clear: at worst the edit carries a before copy.
  bool unsent = seen_unsent;
  if (!unsent) {
    auto queued = store->queue().has_unsent(id);
    unsent = queued && *queued;
  }

  // The sources are read as text and only their members the operation keeps are built.
  const std::optional<std::string_view> win = kernel::optional_view(window);
  auto served = store->caches().served_json(win, entity_type, id);
  if (!served) return std::unexpected(std::move(served.error()));
  plan.served = served->has_value();
  std::optional<Before> before;
  if (!unsent) {
    if (*served) {
      before = trimmed_text(**served, plan.body);
    } else {
      auto cached = store->caches().detail_text(entity_type, id);
      if (!cached) return std::unexpected(std::move(cached.error()));
      if (*cached) {
        before = trimmed_text(**cached, plan.body);
      } else {
        auto server = server_before(*store, entity_type, id);
        if (!server) return std::unexpected(std::move(server.error()));
        if (*server) before = trimmed(std::move(**server), plan.body);
      }
    }
  }
  served->reset();
  if (before) {
    plan.before = std::move(before->value);
    plan.before_omitted = std::move(before->omitted);
  } else {
    plan.before = nullptr;
  }
  plan.before_unknown = !before && !unsent;

  const auto action = perm::action_for(entity_type, method == "DELETE" ? store::Operation::Delete
                                                                      : store::Operation::Update);
  if (plan.row && plan.row->workspace_id) {
    if (auto ok = disk.check_at(id, *plan.row->workspace_id, action); !ok) return std::unexpected(std::move(ok.error()));
  } else if (!plan.served && !unsent) {
    if (auto ok = disk.check_at(id, std::nullopt, action); !ok) return std::unexpected(std::move(ok.error()));
  }

  if (method == "DELETE") {
    auto untried = store->queries().created_offline(entity_type, id);
    if (!untried) return std::unexpected(std::move(untried.error()));
    plan.drop_creation = *untried;
  }
  return plan;
}

store::Result<std::string> commit_replay_tx(store::Tx& tx, const store::Store& store, const ReplayPlan& plan) {
  const std::optional<std::string> workspace = plan.row ? plan.row->workspace_id : std::nullopt;
  if (plan.drop_creation) {
    store::Change change;
    change.operation = store::Operation::Delete;
    change.entity_type = plan.entity_type;
    change.entity_id = plan.id;
    change.workspace_id = workspace;
    if (auto queued = store.queue().enqueue_tx(tx, std::move(change)); !queued)
      return std::unexpected(std::move(queued.error()));
    if (auto dropped = store.caches().drop_detail_tx(tx, plan.entity_type, plan.id); !dropped)
      return std::unexpected(std::move(dropped.error()));
    return json::dump(Json{{"offline", true}, {"success", true}});
  }

  const std::optional<std::string_view> win = kernel::optional_view(plan.window);
  // The copy the edit goes into: the kept detail, else the answer the window was given (read before
  // it is dropped below).
  std::optional<std::string> base;
  if (plan.method != "DELETE") {
    auto cached = store.caches().detail_text_tx(tx, plan.entity_type, plan.id);
    if (!cached) return std::unexpected(std::move(cached.error()));
    base = std::move(*cached);
    if (!base && plan.served) {
      auto served = store.caches().served_json_tx(tx, win, plan.entity_type, plan.id);
      if (!served) return std::unexpected(std::move(served.error()));
      base = std::move(*served);
    }
  }

  Json data{{"before", plan.before}, {"body", plan.body}, {"method", plan.method}, {"path", plan.path}};
  if (!plan.before_omitted.empty()) data["beforeOmitted"] = plan.before_omitted;
  if (plan.before_unknown) data["beforeUnknown"] = true;
  store::Change change;
  change.operation = store::Operation::Http;
  change.entity_type = plan.entity_type;
  change.entity_id = plan.id;
  change.data = std::move(data);
  change.base_version = plan.row ? plan.row->version : std::nullopt;
  change.workspace_id = workspace;
  if (auto queued = store.queue().enqueue_tx(tx, std::move(change)); !queued)
    return std::unexpected(std::move(queued.error()));

  if (auto dropped = store.caches().drop_served_tx(tx, win, plan.entity_type, plan.id); !dropped)
    return std::unexpected(std::move(dropped.error()));

  if (plan.method == "DELETE") {
    if (auto marked = store.entities().soft_delete_tx(tx, plan.entity_type, plan.id); !marked)
      return std::unexpected(std::move(marked.error()));
    return json::dump(Json{{"offline", true}, {"success", true}});
  }

  // The members the edit sets: those draft_fields puts into a copy, and the time.
  Json patch = Json::object();
  draft_fields(patch, plan.path_only, plan.body);
  if (plan.body.is_object() && !plan.path_only.ends_with(items::kDraftSuffix)) {
    if (auto merged = store.entities().merge_edit_tx(tx, plan.entity_type, plan.id, plan.body); !merged)
      return std::unexpected(std::move(merged.error()));
  }
  patch["updatedAt"] = reply::iso_ms(store::now_ms());
  auto live = store.entities().live_any_tx(tx, plan.id);
  if (!live) return std::unexpected(std::move(live.error()));
  const std::optional<std::int64_t> version = *live ? (*live)->version : std::nullopt;
  std::string copy = edited_copy(base, plan.id, patch);
  base.reset();
  if (auto put = store.caches().put_detail_text_tx(tx, plan.entity_type, plan.id, version, copy); !put)
    return std::unexpected(std::move(put.error()));
  return offline_answer(std::move(copy));
}

store::Result<HttpResponse> replay(const api::SyncHandle& h, const kernel::RequestCtx& ctx,
                                   std::string_view entity_type, std::string_view id, std::string_view method,
                                   const kernel::Target& target, std::string_view body) {
  disk::Disk disk = h.disk;
  auto plan = plan_replay(disk, ctx.window, entity_type, id, method, target, body);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto store = disk.store();
  auto answer = store->with_tx([&](store::Tx& tx) { return commit_replay_tx(tx, *store, *plan); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return reply::local_json_text(std::move(*answer));
}

}  // namespace q7::sync::api
