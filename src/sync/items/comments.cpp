/*
 * Turns stored comment rows into the JSON that is shown, and records new comments and changes to
 * them in the store's queue. comment_create checks the parent, builds the record, then queues it
 * and reads the row back in one transaction. comment_write prepares its patch first and decides
 * inside the transaction whether to change the local comment or to record the request for later
 * sending. Both answer through comment_view, which the thread and the amended node answers use as
 * well, so a comment looks the same wherever it is read.
 */
#include "sync/items/comments.h"

#include "kernel/target.h"
#include "sync/reply/constants.h"
#include "sync/reply/dates.h"
#include "sync/reply/lookups.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/constants.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"
#include "sync/items/recorded.h"
#include "sync/perm/perm.h"
#include "sync/store/store.h"
#include "sync/store/queue.h"
#include "kernel/optional_view.h"

#include <array>
#include <vector>

namespace q7::sync::items {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

constexpr std::array<std::string_view, 4> kCommentDates = {"createdAt", "updatedAt", "resolvedAt", "deletedAt"};
constexpr std::array<std::string_view, 3> kCommentLists = {"reactions", "attachments", "children"};

constexpr std::string_view kUserIdMark = "data-user-id=\"";
constexpr std::string_view kMentionMark = "data-ostrel-mention";
constexpr std::string_view kMentionClass = "class=\"mention\"";

// "accept" or "reject" when the path ends in that segment.
std::optional<std::string_view> action_word(const kernel::Target& target) {
  // The path must have at least one segment. The constants are returned rather than `last`, so the
  // result does not depend on the target's segments staying alive.
  const std::string_view last = target.segments().back();
  if (last == kAccept) return kAccept;
  if (last == kReject) return kReject;
  return std::nullopt;
}

// Whatever is not accept counts as a rejection, so this is meant only for a result of action_word.
std::string_view resolution_of(std::string_view action) {
  return action == kAccept ? kAccepted : kRejected;
}

// What the write did, read back inside its own transaction.
struct Written {
  bool local = false;                   // folded into a creation the node never saw
  std::optional<store::Entity> before;  // the stored comment before the write
  std::optional<store::Entity> after;   // the stored comment after a local edit
};

}  // namespace

// Works on a copy, so the stored row keeps its own form. Dates are rewritten only where present,
// while a list that is missing or null becomes []. Data that is not an object is treated as {},
// which leaves just the empty lists and the "offline" mark.
Json comment_view(const store::Entity& entity) {
  Json view = entity.data.is_object() ? entity.data : Json::object();
  for (auto key : kCommentDates) {
    if (Json* value = json::find(view, key)) *value = reply::date_value(*value);
  }
  for (auto key : kCommentLists) {
    const Json* value = json::find(view, key);
    if (!value || value->is_null()) view[std::string(key)] = Json::array();
  }
  view["offline"] = true;
  return view;
}

// A non-empty list from the caller wins; otherwise the text is scanned for tags that carry both a
// user id and a mention mark. `<span class="mention" data-user-id="u7">` gives [{"userId":"u7"}].
// Users come in order of first appearance, each once, and the result is an empty array when there
// are none.
Json comment_mentions(const Json* given, std::string_view text) {
  if (given && given->is_array() && !given->empty()) return *given;
  std::vector<std::string> found;
  std::string_view rest = text;
  while (true) {
    const auto mark = rest.find(kUserIdMark);
    if (mark == std::string_view::npos) break;
    // The tag is taken from its "<" because the mention mark may stand before the user id. No "<"
    // is left when a second id follows in the same tag, its start having been cut off by the
    // previous round; the search then covers what remains.
    const auto open = rest.rfind('<', mark);
    const std::size_t tag_start = open == std::string_view::npos ? 0 : open;
    const std::size_t id_start = mark + kUserIdMark.size();
    const auto id_end = rest.find('"', id_start);
    // An id without its closing quote ends the scan, and the mentions found so far are kept.
    if (id_end == std::string_view::npos) break;
    const auto close = rest.find('>', id_start);
    const std::size_t tag_end = close == std::string_view::npos ? rest.size() : close;
    const std::string_view tag = rest.substr(tag_start, tag_end - tag_start);
    const std::string_view id = rest.substr(id_start, id_end - id_start);
    const bool marked = tag.find(kMentionMark) != std::string_view::npos ||
                        tag.find(kMentionClass) != std::string_view::npos;
    if (!id.empty() && marked && std::find(found.begin(), found.end(), id) == found.end()) {
      found.emplace_back(id);
    }
    // Goes on from the closing quote, which lies past this mark, so each round shortens the text
    // and the loop ends.
    rest.remove_prefix(id_end);
  }
  Json out = Json::array();
  for (auto& id : found) out.push_back(Json{{"userId", std::move(id)}});
  return out;
}

HttpResponse local_no_content() {
  HttpResponse r;
  r.status = 204;
  r.headers.set(std::string(reply::kDataSourceHeader), std::string(reply::kLocalSource));
  r.body = std::string();
  return r;
}

store::Result<HttpResponse> comment_create(disk::Disk& disk, const kernel::Headers& headers,
                                           std::string_view body) {
  auto object = reply::body_object(body);
  if (!object) return std::unexpected(std::move(object.error()));
  const std::optional<std::string> parent_id = text_field(*object, "parentId");
  if (!parent_id) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
  const std::string parent_type = parent_type_text(json::find(*object, "parentType"));
  const std::string text = text_field(*object, "text").value_or(std::string());

  auto store = disk.store();
  // A comment on an item the copy holds is checked against the role there and lives in its workspace;
  // one on an item the copy does not know is left to the node to judge.
  auto parent = reply::find_any(*store, *parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  std::optional<std::string> workspace;
  if (*parent) {
    workspace = (*parent)->workspace_id;
    // A workspace row without a workspace_id stands for itself, so a comment placed directly on it
    // is still checked and queued under that workspace.
    if (!workspace && (*parent)->entity_type == "WORKSPACE") workspace = (*parent)->id;
    if (auto allowed = disk.check_at(*parent_id, kernel::optional_view(workspace),
                                     perm::action_for(kCommentType, store::Operation::Create));
        !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
  }

  auto author = current_user_id(*store);
  if (!author) return std::unexpected(std::move(author.error()));
  const Json mentions = comment_mentions(json::find(*object, "mentions"), text);
  const std::string time = reply::iso_ms(store::now_ms());
  const std::string id = store::new_local_id();
  const Json* comment_type = json::find(*object, "commentType");
  Json record{{"id", id},
              {"text", text},
              {"parentType", parent_type},
              {"parentId", *parent_id},
              {"authorId", std::move(*author)},
              {"deleted", false},
              {"createdAt", time},
              {"updatedAt", time},
              {"resolution", nullptr},
              {"resolvedByUserId", nullptr},
              {"resolvedAt", nullptr},
              {"commentType", comment_type ? *comment_type : Json(nullptr)},
              {"edited", false}};
  // Left out when empty, so a record without mentions has no such member.
  if (!mentions.empty()) record["mentions"] = mentions;

  store::Change change;
  change.operation = store::Operation::Create;
  change.entity_type = std::string(kCommentType);
  change.entity_id = id;
  change.data = std::move(record);
  change.workspace_id = workspace;
  change.op_id = client_op_id(headers);
  // Copied first, because `change` is moved into the queue inside the transaction and its op_id
  // cannot be relied on after that.
  const std::optional<std::string> op_id = change.op_id;
  auto row = store->with_tx([&](store::Tx& tx) -> store::Result<std::optional<store::Entity>> {
    auto queued = store->queue().enqueue_tx(tx, std::move(change));
    if (!queued) return std::unexpected(std::move(queued.error()));
    std::string comment_id = id;
    // The same request again: the comment the first one made, nothing new written.
    if (queued->kind == store::Enqueued::Kind::Duplicate && op_id) {
      auto earlier = store::Queue::op_by_id_tx(tx, *op_id);
      if (!earlier) return std::unexpected(std::move(earlier.error()));
      // When the earlier operation is not found, the fresh id stays. If no comment is stored under
      // it, the lookup below ends in NotFound rather than an answer for a comment that does not
      // exist.
      if (*earlier) comment_id = (*earlier)->entity_id;
    }
    auto stored = store->entities().entity_tx(tx, kCommentType, comment_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(Error(error::NotFound{comment_id}));
    return stored;
  });
  if (!row) return std::unexpected(std::move(row.error()));
  Json view = comment_view(**row);
  // Without a node there is nothing to wait for, so the mark is set only for accounts that have
  // one.
  if (!local_only(disk)) view["pending"] = true;
  return reply::local_json(view);
}

// Handles edits, accept, reject and delete alike: the method tells a delete, the last path segment
// a resolution, and everything else is an edit. A delete answers 204 on either route; the others
// answer with the comment as it looks after the change.
store::Result<HttpResponse> comment_write(disk::Disk& disk, std::string_view id, std::string_view method,
                                          const kernel::Target& target, std::string_view body) {
  Json parsed(nullptr);
  // An empty body is allowed and stays null, as accept, reject and delete need none. A body that
  // is not JSON is refused here, before anything is queued.
  if (!body.empty()) {
    auto read = json::parse(body);
    if (!read) return std::unexpected(Error::from_json(std::move(read.error())));
    parsed = std::move(*read);
  }
  const bool is_object = parsed.is_object();
  const bool is_delete = method == "DELETE";
  const std::optional<std::string_view> action = action_word(target);

  auto store = disk.store();
  // Read before the transaction: the store's own reads may not run inside it.
  const std::string time = reply::iso_ms(store::now_ms());
  auto user_read = current_user_id(*store);
  if (!user_read) return std::unexpected(std::move(user_read.error()));
  const Json user = std::move(*user_read);

  // The patch that a comment the node never saw takes in place.
  Json patch = Json::object();
  if (action) {
    patch["resolution"] = std::string(resolution_of(*action));
    patch["resolvedByUserId"] = user;
    patch["resolvedAt"] = time;
    patch["updatedAt"] = time;
  } else {
    patch["updatedAt"] = time;
    patch["edited"] = true;
    if (is_object) {
      // "newText" takes precedence over "text" when both are given.
      const Json* new_text = json::find(parsed, "newText");
      if (!new_text) new_text = json::find(parsed, "text");
      if (new_text) {
        patch["text"] = *new_text;
        const std::string_view scanned = new_text->is_string() ? new_text->get_ref<const std::string&>()
                                                               : std::string_view();
        // Mentions follow the text: they are set whenever it changes, even to an empty array, so
        // that those of the old text do not outlive it. A body with mentions but no new text
        // leaves them out of the patch. Text that is not a string is scanned as empty.
        patch["mentions"] = comment_mentions(json::find(parsed, "mentions"), scanned);
      }
      if (const Json* type = json::find(parsed, "commentType")) patch["commentType"] = *type;
    }
  }

  auto written = store->with_tx([&](store::Tx& tx) -> store::Result<Written> {
    Written out;
    auto row = store->entities().entity_tx(tx, kCommentType, id);
    if (!row) return std::unexpected(std::move(row.error()));
    out.before = std::move(*row);
    // Whether the node has seen the comment decides where the change goes; not knowing is an error,
    // since a guess of "seen" would send the node a change of a comment it does not have.
    auto never_sent = store->queue().comment_never_sent_tx(tx, id);
    if (!never_sent) return std::unexpected(std::move(never_sent.error()));
    // Both conditions are needed, since a patch has to have a stored comment to act on. With no
    // row, the request is recorded as it came.
    out.local = *never_sent && out.before.has_value();

    store::Change change;
    change.entity_type = std::string(kCommentType);
    change.entity_id = std::string(id);
    change.workspace_id = out.before ? out.before->workspace_id : std::nullopt;
    if (out.local) {
      change.operation = is_delete ? store::Operation::Delete : store::Operation::Update;
      if (!is_delete) change.data = patch;
    } else {
      change.operation = store::Operation::Http;
      // Keeps the request itself rather than the patch, with a null body when none was given.
      // These are the member names that apply_own in amend.cpp reads from an Http operation.
      change.data = Json{{"method", std::string(method)}, {"path", recorded_path(target)}, {"body", parsed}};
    }
    if (auto queued = store->queue().enqueue_tx(tx, std::move(change)); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
    if (out.local && !is_delete) {
      // Read after queueing and within the same transaction, so the answer shows the comment as
      // the store now holds it, not a merge made here.
      auto after = store->entities().entity_tx(tx, kCommentType, id);
      if (!after) return std::unexpected(std::move(after.error()));
      if (!*after) return std::unexpected(Error(error::NotFound{std::string(id)}));
      out.after = std::move(*after);
    }
    return out;
  });
  if (!written) return std::unexpected(std::move(written.error()));
  if (is_delete) return local_no_content();
  // `after` is filled on every local write except a delete, and deletes have already returned, so
  // it can be read without a check.
  if (written->local) return reply::local_json(comment_view(*written->after));

  // Sent later as the interface's own request: the stored record stays, the answer shows the change.
  Json view = written->before ? comment_view(*written->before) : Json{{"id", std::string(id)}};
  if (is_object) {
    if (const Json* new_text = json::find(parsed, "newText")) {
      view["text"] = *new_text;
      view["edited"] = true;
    }
  }
  if (action) view["resolution"] = std::string(resolution_of(*action));
  // comment_view has set this already, but the bare {"id"} object used when no row is stored has
  // not been through it.
  view["offline"] = true;
  return reply::local_json(view);
}

}  // namespace q7::sync::items
