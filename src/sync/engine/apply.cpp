// Applying the node's pages: every entity replaces, deletes or merges with the local copy; unsent
// operations are rebased over the node's version or found in conflict; the user's own roles update
// the role table and stop what the new role no longer allows.
#include "sync/store/apply.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "kernel/time_slice.h"
#include "sync/blobs/blob_store.h"
#include "sync/engine/constants.h"
#include "sync/engine/engine.h"
#include "sync/node/limits.h"
#include "sync/node/wire.h"
#include "sync/store/queue.h"
#include "sync/store/store.h"

#include <algorithm>
#include <array>
#include <map>

namespace q7::sync::engine {

namespace json = kernel::json;
using json::Json;
using store::Operation;
using store::OpState;

namespace {

constexpr std::string_view kCursor = "cursor";
constexpr std::string_view kUserId = "user_id";
constexpr std::string_view kAccessClosed = "доступ закрыт";
constexpr std::array<std::string_view, 4> kContentFields = {"storagePath", "fileSize", "contentHash",
                                                            "checksum"};
// The node's other name for an attachment's content hash.
constexpr std::string_view kNodeHashAlias = "sha256";

const Json* member(const Json* obj, std::string_view key) {
  if (!obj || !obj->is_object()) return nullptr;
  return json::find(*obj, key);
}

bool same(const Json* a, const Json* b) {
  if (!a || !b) return a == b;
  return json::strict_equal(*a, *b);
}

// Whether an unsent operation was touched by the node's change at all.
bool touched(const store::Op& op, const store::Entity& e, bool has_create) {
  if (op.base_version) return e.version && *e.version > *op.base_version;
  if (has_create) return false;
  switch (op.operation.value()) {
    case Operation::Update:
    case Operation::Http:
    case Operation::Delete:
    case Operation::Content:
      return true;
    default:
      return false;
  }
}

// The edit an UPDATE or recorded write carries, none when there is no object to compare.
std::optional<Json> local_edit(const store::Op& op) {
  if (!op.data) return std::nullopt;
  if (op.operation == Operation::Update) return op.data;
  if (!op.data->is_object()) return std::nullopt;
  const Json* body = json::find(*op.data, "body");
  return body ? std::optional<Json>(*body) : std::nullopt;
}

// Whether an unsent operation queued before `op` wrote `now` into `key`: the node then holds this
// program's own earlier write (sent, its answer lost), not someone else's change.
bool own_earlier_write(const std::vector<store::Op>& ops, const store::Op& op, const std::string& key,
                       const Json& now) {
  for (const store::Op& earlier : ops) {
    if (earlier.seq >= op.seq) continue;
    const auto edit = local_edit(earlier);
    if (!edit || !edit->is_object()) continue;
    if (const Json* wrote = json::find(*edit, key); wrote && json::strict_equal(*wrote, now)) return true;
  }
  return false;
}

bool edit_clashes(const store::Op& op, const store::Entity& e, const std::optional<Json>& prev,
                  const std::vector<store::Op>& ops) {
  const auto local = local_edit(op);
  if (!local || !local->is_object()) return false;
  const Json* old_copy = prev && prev->is_object() ? &*prev : nullptr;
  for (const auto& [key, mine] : local->items()) {
    if (is_meta_key(key)) continue;
    if (prev) {
      const std::string sk = store::server_key(e.entity_type, key);
      const Json* now = member(&e.data, sk);
      const Json* old = member(old_copy, sk);
      if (now && !json::strict_equal(*now, mine) && (!old || !json::strict_equal(*old, *now)) &&
          !own_earlier_write(ops, op, key, *now))
        return true;
      if (!now && old) return true;
    } else if (op.device_id && op.base_version) {
      const Json* now = member(&e.data, key);
      if (now && !json::strict_equal(*now, mine)) return true;
    }
  }
  return false;
}

// `contents_agreed`: the node's contents are an upload of this program's that the node holds.
bool content_clashes(const store::Entity& e, const std::optional<Json>& prev, bool contents_agreed) {
  if (!prev) return true;
  bool any = false;
  for (auto key : kContentFields) {
    const Json* was = member(&*prev, key);
    if (was) any = true;
    if (!same(was, member(&e.data, key))) return true;
  }
  // The version moved for that upload, which a later save of the file builds on.
  if (contents_agreed) return false;
  if (!any) return true;
  // The version moved without a visible change: the contents did.
  return !edited_between(*prev, e.data);
}

// `behind_settled`: op waits behind an upload the node was found to hold, whose content fields `prev`
// already carries as the node has them.
bool clashes(const store::Op& op, const store::Entity& e, const std::optional<Json>& prev,
             const std::vector<store::Op>& ops, bool behind_settled) {
  if (op.operation == Operation::Create) return false;
  if (deletes(op)) {
    if (op.operation == Operation::Delete && op.base_version) {
      // The newer version may be that upload alone: only another change of the node's fields is
      // someone else's edit the deletion would throw away.
      if (behind_settled) return !prev || edited_between(*prev, e.data);
      return true;
    }
    return prev && edited_between(*prev, e.data);
  }
  if (op.operation == Operation::Content) return content_clashes(e, prev, behind_settled);
  return edit_clashes(op, e, prev, ops);
}

// The content the node's copy says it holds: its "contentHash", else its "sha256".
std::optional<std::string_view> node_content_hash(const Json& data) {
  for (std::string_view key : {std::string_view("contentHash"), kNodeHashAlias}) {
    auto hash = json::get_str(data, key);
    if (hash && blobs::is_hash(*hash)) return hash;
  }
  return std::nullopt;
}

// The entity's first unsent operation when it is a content upload, sent at least once, whose bytes
// the node's copy holds at a version past the upload's base: the upload reached the node and only its
// answer was lost (a crash, a dead connection). Only the first can have left: the later ones wait
// behind it. An upload never sent did not put them there: they are someone else's, however alike.
const store::Op* upload_the_node_holds(const std::vector<store::Op>& ops, const store::Entity& e) {
  if (ops.empty() || !e.version) return nullptr;
  const store::Op& head = ops.front();
  if (head.operation != Operation::Content || !head.blob || head.attempts <= 0) return nullptr;
  if (head.state != OpState::Pending && head.state != OpState::Inflight) return nullptr;
  if (head.base_version && *head.base_version >= *e.version) return nullptr;
  const auto held = node_content_hash(e.data);
  if (!held || !kernel::text::iequals_ascii(*held, *head.blob)) return nullptr;
  return &head;
}

// The previous copy with the content fields of an upload the node holds as the node has them: they
// changed through that upload, not through anyone else's edit.
void take_content_as_agreed(std::optional<Json>& prev, const Json& node) {
  if (!prev || !prev->is_object()) return;
  auto agree = [&](std::string_view key) {
    if (const Json* now = member(&node, key)) {
      (*prev)[std::string(key)] = *now;
    } else {
      prev->erase(std::string(key));
    }
  };
  for (auto key : kContentFields) agree(key);
  agree(kNodeHashAlias);
}

// The user's own role in a workspace item, as a ROLE entity says it.
Result<void> apply_role(store::Store& store, store::Tx& tx, const store::Entity& role,
                        const std::optional<std::string>& user, PageEffects& effects) {
  if (!user || !role.data.is_object()) return {};
  const auto who = json::get_str(role.data, "userId");
  const auto item = json::get_str(role.data, "workspaceItemId");
  if (!who || !item || !kernel::text::iequals_ascii(*who, *user)) return {};
  const std::string w(*item);

  if (role.deleted) {
    if (auto ok = store.entities().drop_role_tx(tx, w); !ok) return ok;
    auto inherited = store::role_chain_tx(tx, w, std::nullopt);
    if (!inherited) return std::unexpected(std::move(inherited.error()));
    if (*inherited) return stop_ops_in(tx, w, perm::Role::parse(**inherited));
    if (auto ok = stop_ops_in(tx, w, std::nullopt); !ok) return ok;
    auto purged = store.entities().purge_subtree_tx(tx, w);
    if (!purged) return std::unexpected(std::move(purged.error()));
    // The purge takes the subtree's node contents with it.
    effects.contents_removed = true;
    return {};
  }
  const auto type = json::get_str(role.data, "roleType");
  if (!type) return {};
  if (auto ok = store.entities().set_role_tx(tx, w, *type); !ok) return ok;
  return stop_ops_in(tx, w, perm::Role::parse(*type));
}

// The node's copies that nothing local waits on, held back until anything else of the page is
// written or read, then written together in page order (`put_remote_entities_tx`).
class RemoteRun {
 public:
  explicit RemoteRun(std::size_t capacity) {
    // The rows borrow these texts: they must not move while the run is held.
    texts_.reserve(capacity);
    names_.reserve(capacity);
    rows_.reserve(capacity);
  }

  void add(const store::Entity& e) {
    kernel::give_way();
    texts_.push_back(json::dump(e.data));
    names_.push_back(store::entity_name(e.data));
    rows_.push_back(store::EntityText::of(e, texts_.back(), names_.back()));
  }

  Result<void> write(store::Store& store, store::Tx& tx) {
    if (rows_.empty()) return {};
    auto ok = store.entities().put_remote_entities_tx(tx, rows_);
    rows_.clear();
    names_.clear();
    texts_.clear();
    return ok;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<std::optional<std::string>> names_;
  std::vector<store::EntityText> rows_;
};

}  // namespace

Result<void> apply_entities(store::Store& store, store::Tx& tx, const std::vector<store::Entity>& entities,
                            PageEffects& effects) {
  // An unreadable user id counts as none: roles then change nothing.
  std::optional<std::string> user;
  if (auto stored = store::meta_tx(tx, kUserId)) user = std::move(*stored);
  // Nothing below queues an operation, so a queue with nothing unsent stays so for the whole page
  // and no entity needs to look for its own (a first sync, most feed pages).
  auto unsent = store::any_unsent_op_tx(tx);
  if (!unsent) return std::unexpected(std::move(unsent.error()));
  const bool queue_empty = !*unsent;

  RemoteRun run(entities.size());
  std::vector<std::string> ids;
  ids.reserve(entities.size());
  for (const store::Entity& e : entities) {
    ids.push_back(e.id);
    if (kernel::text::iequals_ascii(e.entity_type, "ROLE")) {
      if (auto ok = run.write(store, tx); !ok) return ok;
      if (auto ok = apply_role(store, tx, e, user, effects); !ok) return ok;
    }
    auto ops = queue_empty ? Result<std::vector<store::Op>>() : store::unsent_ops_of_tx(tx, e.entity_type, e.id);
    if (!ops) return std::unexpected(std::move(ops.error()));

    if (ops->empty() && !e.deleted) {
      run.add(e);
      continue;
    }
    if (auto ok = run.write(store, tx); !ok) return ok;
    if (ops->empty()) {
      auto removed = store::drop_remote_entity_tx(tx, e.entity_type, e.id);
      if (!removed) return std::unexpected(std::move(removed.error()));
      if (*removed > 0) effects.contents_removed = true;
      continue;
    }

    if (e.deleted) {
      // Deletes agree with the node. A restore queued before any edit takes the item back on the node,
      // and the edits after it land on the restored item: it goes as it is, with them.
      const auto first_edit = std::find_if(ops->begin(), ops->end(), [](const store::Op& op) { return !deletes(op); });
      const bool edits = first_edit != ops->end() && !is_restore(*first_edit);
      if (edits && ops->front().state != OpState::Conflict) {
        effects.conflicts.push_back({ops->front(), conflict::ConflictKind::DeletedOnServer, e});
      }
      continue;
    }

    // An upload the node already holds is done, and its content change is this program's own: the
    // operations behind it are checked against the node's other fields only.
    bool own_upload = false;
    if (const store::Op* held = upload_the_node_holds(*ops, e)) {
      log::info(kLogTarget, "содержимое уже на узле — прошлый ответ потерялся, второй раз не шлём",
                {{"seq", std::to_string(held->seq)}, {"id", e.id}});
      if (auto ok = store.queue().mark_done_tx(tx, held->seq, std::nullopt, e.version, std::nullopt, std::nullopt);
          !ok)
        return ok;
      ops->erase(ops->begin());
      own_upload = true;
      if (ops->empty()) {
        run.add(e);
        continue;
      }
    }

    // Rebase check.
    auto prev = store::server_data_tx(tx, e.entity_type, e.id);
    if (!prev) return std::unexpected(std::move(prev.error()));
    if (own_upload) take_content_as_agreed(*prev, e.data);
    const bool has_create = std::any_of(ops->begin(), ops->end(),
                                        [](const store::Op& op) { return op.operation == Operation::Create; });
    bool found = false;
    for (const store::Op& op : *ops) {
      if (!touched(op, e, has_create) || op.state == OpState::Conflict) continue;
      if (!clashes(op, e, *prev, *ops, own_upload)) continue;
      effects.conflicts.push_back(
          {op, deletes(op) ? conflict::ConflictKind::EditedOnServer : conflict::ConflictKind::BothEdited, e});
      found = true;
      break;
    }
    if (!found && e.version) {
      if (auto ok = store::rebase_pending_tx(tx, e.entity_type, e.id, *e.version); !ok) return ok;
    }

    // Merge: the node's copy with the local edits on top.
    store::MergedEntity merged{e.entity_type, e.id, e.workspace_id, std::nullopt, e.version, e.data, e.data,
                               false};
    for (const store::Op& op : *ops) {
      if (op.operation == Operation::Delete) merged.deleted = true;
      if ((op.operation == Operation::Create || op.operation == Operation::Update) && op.data &&
          op.data->is_object() && merged.data.is_object()) {
        store::merge_json(merged.data, *op.data);
      }
    }
    merged.parent_id = store::parent_of(merged.data);
    if (!merged.parent_id) merged.parent_id = e.parent_id;
    if (auto ok = store::put_merged_entity_tx(tx, merged); !ok) return ok;
  }
  if (auto ok = run.write(store, tx); !ok) return ok;
  auto filled = store::fill_workspaces_of_tx(tx, ids);
  if (!filled) return std::unexpected(std::move(filled.error()));
  return {};
}

Result<void> stop_ops_in(store::Tx& tx, std::string_view root_id,
                         std::optional<perm::Role> level) {
  if (level && level->code() <= perm::Role::Editor) return {};
  auto ops = store::unsent_ops_under_tx(tx, root_id);
  if (!ops) return std::unexpected(std::move(ops.error()));

  struct Stopped {
    std::string entity_type;
    std::string entity_id;
    std::int64_t first_seq = 0;
    std::optional<std::string> blob;
  };
  std::vector<Stopped> stopped;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const store::SubtreeOp& op : *ops) {
    if ((op.entity_type == "ROLE" || op.entity_type == "PERMISSION") && op.operation == "CREATE") {
      auto parent = store::parent_id_tx(tx, op.entity_type, op.entity_id);
      if (!parent) return std::unexpected(std::move(parent.error()));
      if (*parent) {
        if (auto ok = store::purge_access_rows_tx(tx, **parent); !ok) return ok;
      }
      if (auto ok = store::delete_op_tx(tx, op.seq); !ok) return ok;
      continue;
    }
    bool stop = true;
    if (level) {
      auto kind = Operation::parse(op.operation);
      if (!kind) continue;
      const perm::Action action = perm::action_for(op.entity_type, *kind);
      stop = level->level() == perm::Role::Reader || action != perm::Action::Comment;
    }
    if (!stop) continue;
    if (auto ok = store::stop_op_tx(tx, op.seq, kAccessClosed); !ok) return ok;
    auto key = std::make_pair(op.entity_type, op.entity_id);
    auto [it, fresh] = index.try_emplace(key, stopped.size());
    if (fresh) stopped.push_back({op.entity_type, op.entity_id, op.seq, std::nullopt});
    if (op.blob) stopped[it->second].blob = op.blob;
  }

  for (const Stopped& s : stopped) {
    auto open = store::access_lost_open_tx(tx, s.entity_id);
    if (!open) return std::unexpected(std::move(open.error()));
    if (*open) continue;
    auto row = store::entity_texts_tx(tx, s.entity_type, s.entity_id);
    if (!row) return std::unexpected(std::move(row.error()));
    store::AccessLostRow out{s.first_seq, s.entity_type, s.entity_id, std::nullopt, s.blob, std::nullopt,
                             std::nullopt};
    if (*row) {
      out.local_data = (*row)->data;
      if (level) {
        out.server_version = (*row)->version;
        out.server_data = (*row)->server_data;
      }
    } else {
      auto data = store::op_data_text_tx(tx, s.first_seq);
      if (!data) return std::unexpected(std::move(data.error()));
      out.local_data = std::move(*data);
    }
    if (auto ok = store::insert_access_lost_tx(tx, out); !ok) return ok;
  }
  return {};
}

Result<void> apply_page(store::Store& store, const blobs::BlobStore& blobs, const node::ChangePage& page) {
  PageEffects effects;
  auto applied = store.with_tx([&](store::Tx& tx) -> Result<void> {
    if (page.unread) {
      // A long page: its entities are read and applied a slice at a time, never all held at once.
      auto sliced = node::read_changes_slices(*page.unread, node::kSnapshotSlice,
                                              [&](std::vector<store::Entity>& slice) {
                                                return apply_entities(store, tx, slice, effects);
                                              });
      if (!sliced) return sliced;
    } else if (auto ok = apply_entities(store, tx, page.entities, effects); !ok) {
      return ok;
    }
    return store::set_meta_tx(tx, kCursor, std::to_string(page.cursor));
  });
  if (!applied) return applied;
  if (effects.contents_removed) {
    auto live = store.caches().live_blobs();
    if (!live) return std::unexpected(std::move(live.error()));
    if (auto gc = blobs.gc(*live); !gc) {
      log::warn(kLogTarget, "файлы снятого доступа не убраны с диска сейчас — уберёт ежедневная уборка",
                {{"error", gc.error().message()}});
    }
  }
  return record_found(store, effects.conflicts);
}

kernel::Task<Result<void>> Engine::apply_page(const node::ChangePage& page) {
  co_return co_await store_.blocking([&](store::Store& store, const blobs::BlobStore& blobs) {
    return engine::apply_page(store, blobs, page);
  });
}

Result<void> record_found(store::Store& store, const std::vector<FoundConflict>& found) {
  for (const FoundConflict& f : found) {
    auto id = store.conflicts().record_conflict(f.op, f.server.version, f.server.data, std::nullopt, f.kind);
    if (!id) return std::unexpected(std::move(id.error()));
  }
  return {};
}

}  // namespace q7::sync::engine
