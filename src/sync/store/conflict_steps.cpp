// The resolution steps that run inside the store's resolve transaction: the private copy of one side
// of a conflict (built around the copy policy the resolution is handed), the tests that decide whether such a copy is needed, and bringing the node's version
// back. None of them commits; any failure fails the caller's transaction, so a half-made copy or a
// half-restored entity never remains.
#include "kernel/http.h"
#include "kernel/text.h"
#include "sync/store/conflicts.h"
#include "sync/store/parent_types.h"
#include "sync/store/queue.h"
#include "sync/store/sql.h"
#include "sync/store/store.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>

namespace q7::sync::store {

namespace json = kernel::json;
using detail::lift;
using detail::lift_changed;
using detail::lift_optional;

namespace {

// The lookup goes by id alone, with no type, so LIMIT 1 settles on one row if several types share
// an id. Deleted rows are passed over: a deleted parent yields no type.
constexpr std::string_view kSelectParentType =
    "SELECT entity_type FROM entities WHERE id=?1 AND deleted=0 LIMIT 1";
// Unlike the two queries around it, this one does not look at the deleted flag, so an entity
// already marked deleted here still gives up its workspace.
constexpr std::string_view kSelectWorkspace =
    "SELECT workspace_id FROM entities WHERE entity_type=?1 AND id=?2";
constexpr std::string_view kLiveId = "SELECT EXISTS(SELECT 1 FROM entities WHERE id=?1 AND deleted=0)";
// Used when the node sent no data: the row keeps its data and name, and coalesce keeps the stored
// version when the conflict carries none.
constexpr std::string_view kRestoreVersion =
    "UPDATE entities SET version=coalesce(?3,version), deleted=0, local_dirty=0 WHERE entity_type=?1 AND "
    "id=?2";
constexpr std::string_view kRestoreData =
    "UPDATE entities SET data=?3, name_lc=?4, version=?5, deleted=0, local_dirty=0 "
    "WHERE entity_type=?1 AND id=?2";

bool is_type(std::string_view type, std::string_view upper) {
  return kernel::text::iequals_ascii(type, upper);
}

// A JSON null counts as absent, so a key that is there but null is filled in like a missing one.
bool conflict_steps_present(const Json& obj, std::string_view key) {
  const Json* v = json::find(obj, key);
  return v && !v->is_null();
}

// Step 4 of a copy: a parent without its type gets one, from the node's copy or the parent's row.
Result<void> fill_parent_type(Tx& tx, Json& base, const Conflict& c) {
  // Both tests treat null as missing. A type that is already set is never replaced, and without a
  // parentId there is nothing to look up.
  if (!conflict_steps_present(base, "parentId") || conflict_steps_present(base, "parentType")) return {};
  // The node's own value comes first and is taken as it stands, number or text, which also spares
  // the query.
  if (c.server_data && c.server_data->is_object() && conflict_steps_present(*c.server_data, "parentType")) {
    base["parentType"] = (*c.server_data)["parentType"];
    return {};
  }
  auto parent_id = json::get_str(base, "parentId");
  if (!parent_id) return {};
  auto parent_type = lift_optional(detail::conn(tx).query_one<std::string>(kSelectParentType, *parent_id));
  if (!parent_type) return std::unexpected(std::move(parent_type.error()));
  // A parent with no live row here, or with a type that parent_type_num does not know, leaves
  // parentType unset. That is a success, not an error; the copy is still made.
  if (!*parent_type) return {};
  const auto code = parent_type_num(**parent_type);
  if (!code) return {};
  // Attachments carry the parent's type as a name, other entities as a number. The name is derived
  // from the number just found, so both forms come from the same table.
  if (is_type(c.entity_type, "ATTACHMENT")) {
    base["parentType"] = std::string(*parent_type_name(*code));
  } else {
    base["parentType"] = *code;
  }
  return {};
}

// The workspace of the conflicted entity; no row or NULL is none.
Result<std::optional<std::string>> workspace_of(Tx& tx, const Conflict& c) {
  // Two levels of optional: the outer one is empty when there is no row, the inner one when the
  // column is NULL. Both end up as an empty result, while a database error stays an error.
  auto ws = lift_optional(
      detail::conn(tx).query_one<std::optional<std::string>>(kSelectWorkspace, c.entity_type, c.entity_id));
  if (!ws) return std::unexpected(std::move(ws.error()));
  if (!*ws) return std::optional<std::string>{};
  return std::move(**ws);
}

// Step 5 of a copy: a folder or file the node deleted whose parent is gone here too is filed
// directly under its workspace, so the copy does not hang under nothing.
Result<void> rehome(Tx& tx, Json& base, const Conflict& c) {
  // Runs after fill_parent_type and overwrites its parentType when it moves the copy, so the pair
  // parentId and parentType always changes together here.
  bool attachment = is_type(c.entity_type, "ATTACHMENT");
  if (!(attachment || is_type(c.entity_type, "FOLDER")) || c.kind != ConflictKind::DeletedOnServer) return {};
  auto ws = workspace_of(tx, c);
  if (!ws) return std::unexpected(std::move(ws.error()));
  auto parent_id = json::get_str(base, "parentId");
  // Nothing to do without a known workspace, without a parent, or when the parent is the workspace
  // itself. The last case matters because the liveness query below would otherwise be asked about
  // the workspace's own id.
  if (!*ws || !parent_id || *parent_id == **ws) return {};
  auto live = lift(detail::conn(tx).query_one<bool>(kLiveId, *parent_id));
  if (!live) return std::unexpected(std::move(live.error()));
  // A live parent is kept. For example, with parentId F1 in workspace W, the copy stays under F1
  // while F1 has a live row, and gets parentId W once it has none.
  if (*live) return {};
  base["parentId"] = **ws;
  // The same split as in fill_parent_type: text for an attachment, a number for a folder.
  if (attachment) {
    base["parentType"] = "WORKSPACE";
  } else {
    base["parentType"] = 1;
  }
  return {};
}

}  // namespace

// Builds the copy's data, queues a Create under a fresh local id and, if there are local bytes, a
// Content operation for the same id. The op may be null, which means there is no recorded write to
// fold in. The conflicted entity itself is not changed here; callers do that separately, and must
// do it afterwards, since the workspace is read from that entity's row.
Result<ConflictCopy> enqueue_copy_as_tx(Tx& tx, const store::Store& store, const Conflict& c, const store::Op* op,
                                        NameFn name_fn, const CopyPolicy& policy) {
  const std::string& type = c.entity_type;
  // The local side wins, then the node's, then an empty object, so a conflict recorded without any
  // data still produces a copy.
  Json base = c.local_data ? *c.local_data : c.server_data ? *c.server_data : Json::object();
  // Folding comes first because it may change base; the parent steps have to see the data as it
  // will be sent.
  policy.fold(base, op, type);

  // The parent steps and the name need an object. Data of another shape skips them but is still
  // handed to the policy and queued.
  const bool object = base.is_object();
  if (object) {
    if (auto ok = fill_parent_type(tx, base, c); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = rehome(tx, base, c); !ok) return std::unexpected(std::move(ok.error()));
  }

  auto ws = workspace_of(tx, c);
  if (!ws) return std::unexpected(std::move(ws.error()));
  policy.finish(base, c, *ws, name_fn);

  ConflictCopy copy;
  copy.id = store::new_local_id();
  // The name is read after finish, so it reflects what the policy did with name_fn, and before
  // base is moved into the Create below.
  if (object) copy.name = display_name(base);

  Change create;
  create.operation = store::Operation::Create;
  create.entity_type = type;
  create.entity_id = copy.id;
  create.data = std::move(base);
  create.workspace_id = *ws;
  auto queued = store.queue().enqueue_tx(tx, std::move(create));
  if (!queued) return std::unexpected(std::move(queued.error()));
  // An empty id from the queue is replaced by the copy's own id, so the caller never receives an
  // empty op_id.
  copy.op_id = queued->op_id.empty() ? copy.id : queued->op_id;

  if (object && is_type(type, "ATTACHMENT")) {
    // The view points into ws, which outlives the call. It stays empty when the entity has no
    // workspace.
    std::optional<std::string_view> ws_view;
    if (*ws) ws_view = **ws;
    if (auto ok = store.entities().owner_role_tx(tx, copy.id, ws_view, store::now_ms()); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // The bytes travel as a second operation, queued after the Create so that the entity they belong
  // to comes first in the queue.
  if (c.local_blob) {
    Change content;
    content.operation = store::Operation::Content;
    content.entity_type = type;
    content.entity_id = copy.id;
    content.blob = c.local_blob;
    content.workspace_id = *ws;
    if (auto ok = store.queue().enqueue_tx(tx, std::move(content)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return copy;
}

// Turns the conflict round: the node's data takes the local place, so enqueue_copy_as_tx can be
// reused unchanged. A null op keeps the user's recorded write out of this copy, and
// copy_name_server labels it as the node's.
Result<ConflictCopy> copy_server_version_tx(Tx& tx, const store::Store& store, const Conflict& c, std::string_view html,
                                            std::string_view plain, const CopyPolicy& policy) {
  Conflict server_side = c;
  Json local = c.server_data ? *c.server_data : Json::object();
  if (local.is_object()) {
    // The html given may have come from the node's draft, so it becomes the main text and the
    // draft fields go; otherwise the copy would hold two texts. The content key is updated only if
    // the node's data already had it.
    local["contentText"] = html;
    if (local.contains("content")) local["content"] = html;
    local["plainText"] = plain;
    local.erase("draftContent");
    local.erase("draftPlain");
  }
  server_side.local_data = std::move(local);
  // The local bytes belong to the other side. Left in place, they would be queued as the content
  // of the node's copy.
  server_side.local_blob.reset();
  return enqueue_copy_as_tx(tx, store, server_side, nullptr, &copy_name_server, policy);
}

// True when giving up this draft write would lose text the node does not have. KeepServer then
// saves the draft as a copy first.
bool own_draft_not_on_server(const Conflict& c, const store::Op& op) {
  // A true answer also guarantees that op.data holds an object, which the dereference on the next
  // line relies on.
  if (!is_draft_write(op)) return false;
  const Json* body = json::find(*op.data, "body");
  if (!body) return false;
  std::string mine;
  if (auto plain = json::get_str(*body, "draftPlain")) {
    mine = std::string(*plain);
  } else {
    auto draft = json::get_str(*body, "draftContent");
    mine = html_to_plain(draft ? *draft : std::string_view());
  }
  std::string server;
  if (c.server_data) {
    // The node's draft is compared before its published content, since a draft write competes with
    // the draft. With no node data the server text is empty, so any non-empty draft counts as
    // missing there.
    std::optional<std::string_view> text = json::get_str(*c.server_data, "draftContent");
    if (!text) text = json::get_str(*c.server_data, "content");
    server = html_to_plain(text ? *text : std::string_view());
  }
  std::string mine_sq = squash(mine);
  // The test is containment, not equality: a draft that is a fragment of the node's text needs no
  // copy. An empty draft is excluded explicitly, as an empty string is found in every string
  // anyway.
  return !mine_sq.empty() && squash(server).find(mine_sq) == std::string::npos;
}

// The mirror of own_draft_not_on_server: returns the node's html and plain text when requeueing my
// write would overwrite words my text lacks. Nothing is returned when either side has no text to
// compare.
std::optional<std::pair<std::string, std::string>> server_text_not_in_mine(const Conflict& c,
                                                                           const store::Op& op) {
  auto mine = op_text(op);
  if (!mine || !c.server_data) return std::nullopt;
  std::optional<std::string_view> html;
  for (std::string_view key : {"draftContent", "content", "contentText"}) {
    auto text = json::get_str(*c.server_data, key);
    // An empty string is skipped, so an empty draftContent does not hide a filled content.
    if (text && !text->empty()) {
      html = text;
      break;
    }
  }
  if (!html) return std::nullopt;
  std::string plain;
  if (auto p = json::get_str(*c.server_data, "draftPlain")) {
    plain = std::string(*p);
  } else if (auto p2 = json::get_str(*c.server_data, "plainText")) {
    plain = std::string(*p2);
  } else {
    plain = html_to_plain(*html);
  }
  // The plain field is passed through html_to_plain once more for the comparison only, in case it
  // holds tags; the returned pair keeps it as received.
  std::string server_sq = squash(html_to_plain(plain));
  if (server_sq.empty() || squash(*mine).find(server_sq) != std::string::npos) return std::nullopt;
  return std::pair{std::string(*html), std::move(plain)};
}

Result<void> take_server_version_tx(Tx& tx, const store::Store& store, const Conflict& c) {
  auto& conn = detail::conn(tx);
  // Lost access counts as gone only when the node sent no data. With data, the entity is restored
  // from it like any other.
  const bool gone =
      c.kind == ConflictKind::DeletedOnServer || (c.kind == ConflictKind::AccessLost && !c.server_data);
  if (gone) {
    if (auto ok = lift_changed(conn.execute(detail::kDeleteEntity, c.entity_type, c.entity_id)); !ok) return ok;
    if (auto ok = lift_changed(conn.execute(detail::kDeleteContents, c.entity_id)); !ok) return ok;
  } else if (!c.server_data) {
    // Neither gone nor described by the node: only the version and the flags can be brought back,
    // and the local data stays in the row.
    if (auto ok = lift_changed(conn.execute(kRestoreVersion, c.entity_type, c.entity_id, c.server_version));
        !ok) {
      return ok;
    }
  } else {
    auto ok = lift_changed(conn.execute(kRestoreData, c.entity_type, c.entity_id, json::dump(*c.server_data),
                                        store::entity_name(*c.server_data), c.server_version));
    if (!ok) return ok;
    // The separately stored node copy must follow the row, because undoing local changes later
    // restores from that copy.
    if (auto kept = keep_server_data_tx(tx, c, *c.server_data); !kept) return kept;
  }
  // Done in all three branches, so no details from before the resolution outlive it.
  if (auto ok = lift_changed(conn.execute(detail::kDeleteDetails, c.entity_type, c.entity_id)); !ok) return ok;
  if (c.server_blob) {
    std::optional<std::string> version_key;
    // The content is stored under the version as text, so version 7 gives the key "7"; without a
    // version the key is empty. The string is a separate variable because the view below must not
    // outlive it.
    if (c.server_version) version_key = fmt::format("{}", *c.server_version);
    std::optional<std::string_view> key_view;
    if (version_key) key_view = *version_key;
    return store.caches().put_content_tx(tx, c.entity_id, key_view, *c.server_blob, 0, false);
  }
  // With no bytes from the node, local bytes that took part in the conflict are dropped, so they
  // are not shown beside the node's data.
  if (c.local_blob) return drop_local_content_tx(tx, c.entity_id);
  return {};
}

// Refreshes the stored node copy without widening it: keys already stored take the new values, and
// keys the node sent beyond those are not added. Stored a=1, b=2 with b=3, c=4 from the node gives
// a=1, b=3.
Result<void> keep_server_data_tx(Tx& tx, const Conflict& c, const Json& server) {
  auto current = store::server_data_tx(tx, c.entity_type, c.entity_id);
  if (!current) return std::unexpected(std::move(current.error()));
  Json next;
  if (*current && (*current)->is_object()) {
    next = std::move(**current);
    if (server.is_object()) {
      for (auto& [key, value] : next.items()) {
        if (const Json* given = json::find(server, key)) value = *given;
      }
    }
  } else {
    // Nothing stored yet, or something other than an object: the node's data is taken whole.
    next = server;
  }
  return lift_changed(detail::conn(tx).execute(detail::kSetServerData, c.entity_type, c.entity_id, json::dump(next)));
}

}  // namespace q7::sync::store
