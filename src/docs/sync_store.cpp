/*
 * Answers questions about attachments from the local sync store and turns saves, new files and
 * conflict choices into changes of that store. Lookups run directly on the calling thread and give
 * none where they have no answer. Saving, creating, listing conflicts and resolving them run as
 * jobs on the blocking pool, each with its own copy of the `disk_` handle, and exceptions derived
 * from std::exception become error results. After a change has succeeded, `woken()` is called back
 * in the coroutine. Saving and creating first require that the current session belongs to this
 * store's account; the lookups and the conflict calls do not check it.
 */
#include "docs/sync_store.h"

#include "docs/clock.h"
#include "docs/constants.h"
#include "docs/node.h"
#include "docs/program.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"
#include "sync/conflict/copy.h"

#include <system_error>

namespace q7::docs::sync_store {

using kernel::json::Json;
namespace store = sync::store;

namespace {

constexpr std::string_view kSyncStoreLog = "q7_docs::sync_store";
constexpr std::string_view kAttachment = "ATTACHMENT";
// Serves twice in `resolve_now`: as the log message and as the error text handed to the caller.
constexpr std::string_view kChoiceRefused = "такой выбор для этого конфликта недоступен";

// Conflict rows are matched without regard to ASCII case, whereas entity lookups pass
// `kAttachment` in exactly this spelling.
bool is_attachment(std::string_view type) {
  return kernel::text::iequals_ascii(type, kAttachment);
}

bool blank(std::string_view s) { return kernel::text::trim_white(s).empty(); }

// `Server` leaves the switch and shares the final return, so a value outside the enumerators also
// ends as KeepServer, the choice that does not claim the local side.
store::Resolution resolution_of(content_store::ConflictAction a) {
  switch (a) {
    case content_store::ConflictAction::Overwrite:
      return store::Resolution::KeepMine;
    case content_store::ConflictAction::Copy:
      return store::Resolution::KeepBoth;
    case content_store::ConflictAction::Server:
      break;
  }
  return store::Resolution::KeepServer;
}

bool ends_with_bin(std::string_view name) {
  // Without this guard `size() - 4` would wrap around for a short name and `substr` would throw.
  // The bare name ".bin" passes and counts as a match.
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  return kernel::text::iequals_ascii(tail, ".bin");
}

// A display name of one source: the first usable member, trimmed.
std::optional<std::string> name_in(const Json& source) {
  if (!source.is_object()) return std::nullopt;
  // The order is the preference: a blank or non-text member does not end the search, it lets the
  // next key have its turn. "fileName" comes last because it may hold a generated name.
  for (std::string_view key : {"originalFileName", "name", "title", "fileName"}) {
    auto text = kernel::json::get_str(source, key);
    if (!text || blank(*text)) continue;
    std::string_view trimmed = kernel::text::trim_white(*text);
    if (key == "fileName") {
      // Names the node gives stored files, not names a person gave.
      if (ends_with_bin(trimmed)) continue;
      // For "report.docx" `rfind` gives 6 and the stem is "report". Without a dot it gives npos,
      // and `min` then takes the whole name, so a bare UUID is recognised as well as one with an
      // extension.
      std::string_view stem = trimmed.substr(0, std::min(trimmed.size(), trimmed.rfind('.')));
      if (kernel::parse_uuid(stem)) continue;
    }
    return std::string(trimmed);
  }
  return std::nullopt;
}

// Runs on the blocking pool. Failing to read the list fails the whole call, but trouble with a
// single row does not: a row whose id is not a UUID is left out, since the result carries a parsed
// id, and an unreadable entity or blob costs just that detail.
content_store::ConflictsResult list_conflicts(sync::disk::Disk disk) {
  auto rows = disk.store()->conflicts().list(false);
  if (!rows) {
    log::warn(kSyncStoreLog, "конфликты не прочитаны", {{"e", rows.error().message()}});
    return std::unexpected(content_store::ContentError::failed(rows.error().message()));
  }
  std::vector<content_store::Conflict> out;
  for (const store::Conflict& c : *rows) {
    if (!is_attachment(c.entity_type)) continue;
    auto id = kernel::parse_uuid(c.entity_id);
    if (!id) continue;
    std::optional<Json> entity_data;
    // The entity is looked up when neither side of the conflict yields a usable name, which spares
    // a store read for the other rows. If the lookup fails too, `conflict_display_name` ends at
    // the id.
    if (!(c.server_data && name_in(*c.server_data)) && !(c.local_data && name_in(*c.local_data))) {
      if (auto e = disk.store()->entities().entity(kAttachment, c.entity_id); e && *e) entity_data = (*e)->data;
    }
    content_store::Conflict item;
    item.attachment_id = *id;
    item.display_name = conflict_display_name(c, entity_data);
    item.server_version = c.server_version;
    // The size of the blob on disk is preferred, as it measures the actual bytes. The error-code
    // overload keeps a vanished file from throwing and lets the "size" recorded in the local data
    // step in below.
    if (c.local_blob) {
      std::error_code ec;
      auto size = std::filesystem::file_size(disk.blobs().path(*c.local_blob), ec);
      if (!ec) item.local_copy_size = size;
    }
    if (!item.local_copy_size && c.local_data && c.local_data->is_object()) {
      if (const Json* size = kernel::json::find(*c.local_data, "size"); size && size->is_number_integer()) {
        item.local_copy_size = kernel::json::as_u64(*size);
      }
    }
    item.detected_at = rfc3339_ms(c.created_at);
    out.push_back(std::move(item));
  }
  return out;
}

// Reads the conflicts afresh rather than relying on an earlier listing, so a conflict no longer
// listed is answered with `gone`. The type is compared ignoring case, the id exactly, and the
// first match is taken. `found` points into `rows`, which must therefore stay alive and unchanged
// until the end.
content_store::ResolveResult resolve_now(sync::disk::Disk disk, const std::string& id,
                                         content_store::ConflictAction action) {
  auto rows = disk.store()->conflicts().list(false);
  if (!rows) return std::unexpected(content_store::ContentError::failed(rows.error().message()));
  const store::Conflict* found = nullptr;
  for (const store::Conflict& c : *rows) {
    if (is_attachment(c.entity_type) && c.entity_id == id) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(content_store::ContentError::gone());
  store::Resolution choice = resolution_of(action);
  auto offers = [&](store::Resolution r) {
    return std::find(found->choices.begin(), found->choices.end(), r) != found->choices.end();
  };
  // One substitution is allowed: with the choices {KeepServer, KeepBoth}, Overwrite maps to
  // KeepMine, which is not offered, and becomes KeepBoth. A Copy or Server choice that is not
  // offered is refused without touching the store.
  if (!offers(choice)) {
    if (choice == store::Resolution::KeepMine && offers(store::Resolution::KeepBoth)) {
      choice = store::Resolution::KeepBoth;
    } else {
      log::warn(kSyncStoreLog, kChoiceRefused,
                {{"id", id},
                 {"kind", std::string(store::kind_debug(found->kind))},
                 {"choice", std::string(store::resolution_text(choice))}});
      return std::unexpected(content_store::ContentError::failed(std::string(kChoiceRefused)));
    }
  }
  auto done = disk.store()->conflicts().resolve_conflict_ex(found->id, choice, q7::sync::conflict::copy_policy());
  if (!done) {
    log::warn(kSyncStoreLog, "конфликт не решён", {{"id", id}, {"e", done.error().message()}});
    return std::unexpected(content_store::ContentError::failed(done.error().message()));
  }
  // Logs the choice actually applied, which after the substitution above differs from the one
  // asked for.
  log::info(kSyncStoreLog, "конфликт решён", {{"id", id}, {"choice", std::string(store::resolution_text(choice))}});
  content_store::Resolved out;
  // The copy's id is present when the resolution made a copy and its id parses; the name is passed
  // on independently of that.
  if (done->copy) out.copy_attachment_id = kernel::parse_uuid(*done->copy);
  out.copy_name = done->copy_name;
  return out;
}

}  // namespace

// Server data is tried before local data and the entity last. The loop goes over pointers so that
// no JSON is copied, and the entity id is the last resort when no source has a usable name.
std::string conflict_display_name(const store::Conflict& c, const std::optional<Json>& entity_data) {
  for (const std::optional<Json>* source : {&c.server_data, &c.local_data, &entity_data}) {
    if (*source) {
      if (auto name = name_in(**source)) return *name;
    }
  }
  return c.entity_id;
}

// Both the user and the server must match, because the same user id on another server is a
// different account. No session, or a session without an account id, counts as not signed in.
bool SyncStore::signed_in_here() const {
  if (!session_) return false;
  auto user = session_->account_id();
  if (!user || *user != account_.user_id) return false;
  if (auto server = server_text(*session_)) return node::same_server(*server, account_.server);
  // No node address: only a serverless account is signed in without one.
  return !account_.server.starts_with("http://") && !account_.server.starts_with("https://");
}

// A failed read and an unknown id both give none, so callers cannot tell them apart. The entity is
// moved out of the local result, sparing a copy of its JSON.
std::optional<store::Entity> SyncStore::attachment(std::string_view id) const {
  auto e = disk_.store()->entities().entity(kAttachment, id);
  if (!e || !*e) return std::nullopt;
  return std::move(**e);
}

std::optional<std::filesystem::path> SyncStore::content_path(std::string_view id) {
  auto path = disk_.content_path(id);
  if (!path) return std::nullopt;
  return *path;
}

std::optional<std::filesystem::path> SyncStore::replaced_copy(std::string_view id) {
  auto path = disk_.stored_content_path(id);
  if (!path) return std::nullopt;
  return *path;
}

// Unlike `name_in`, this puts "fileName" before "name", filters no generated names and returns the
// text untrimmed. For {"name": " Plan.docx", "fileName": "x.bin"} it gives "x.bin", where
// `name_in` gives "Plan.docx".
std::optional<std::string> SyncStore::file_name(std::string_view id) {
  auto e = attachment(id);
  if (!e || !e->data.is_object()) return std::nullopt;
  for (std::string_view key : {"originalFileName", "fileName", "name"}) {
    auto text = kernel::json::get_str(e->data, key);
    if (text && !blank(*text)) return std::string(*text);
  }
  return std::nullopt;
}

std::optional<Json> SyncStore::details(std::string_view id) {
  auto e = attachment(id);
  if (!e) return std::nullopt;
  // Works on a copy, so the additions below never reach the stored entity. The id is set
  // unconditionally, while version and file size are filled in just where the data lacks them.
  Json out = e->data.is_object() ? e->data : Json::object();
  out["id"] = std::string(id);
  if (e->version && !out.contains("version")) out["version"] = *e->version;
  if (!out.contains("fileSize")) {
    // The size comes from the local content; with no content or an unreadable file the key stays
    // absent instead of claiming 0.
    if (auto path = content_path(id)) {
      std::error_code ec;
      auto size = std::filesystem::file_size(*path, ec);
      if (!ec) out["fileSize"] = static_cast<std::uint64_t>(size);
    }
  }
  for (std::string_view key : {"createdAt", "updatedAt"}) {
    Json* v = kernel::json::find(out, key);
    // Integer times are Unix milliseconds and are rewritten in place as text: 1500 becomes
    // "1970-01-01T00:00:01.5Z". Values that are already text are left alone.
    if (v == nullptr || !v->is_number_integer()) continue;
    if (auto ms = kernel::json::as_i64(*v)) *v = rfc3339_ms(*ms);
  }
  return out;
}

// None means the attachment is not known here, which is distinct from false, known but not yet on
// the server.
std::optional<bool> SyncStore::on_server(std::string_view id) {
  auto e = attachment(id);
  if (!e) return std::nullopt;
  if (!e->version) return false;
  // A version alone is not enough: a Create still in the queue, even a failed one, makes the
  // answer false, so version 3 with a failed Create gives false. If the queue cannot be read, the
  // version decides and the answer is true.
  auto ops = disk_.store()->queue().ops({store::OpState::Pending, store::OpState::Inflight, store::OpState::Failed});
  if (!ops) return true;
  for (const store::Op& op : *ops) {
    if (op.entity_id == id && op.operation == store::Operation::Create) return false;
  }
  return true;
}

// This is the base recorded for the content, asked of the disk, not the version of the entity row
// that `entity_version` reads.
std::optional<std::int64_t> SyncStore::content_version(std::string_view id) {
  auto base = disk_.content_base(id);
  if (!base) return std::nullopt;
  return *base;
}

// None covers both an unknown attachment and one that has no version yet.
std::optional<std::int64_t> SyncStore::entity_version(std::string_view id) {
  auto e = attachment(id);
  if (!e) return std::nullopt;
  return e->version;
}

kernel::Task<content_store::SaveResult> SyncStore::save_content(std::string id, std::filesystem::path file,
                                                                std::optional<std::int64_t> base) {
  return queue_file(std::move(id), std::move(file), base, std::nullopt);
}

kernel::Task<content_store::SaveResult> SyncStore::save_hashed(std::string id, std::filesystem::path file,
                                                               std::optional<std::int64_t> base,
                                                               content_store::FileDigest digest) {
  return queue_file(std::move(id), std::move(file), base, std::move(digest));
}

// The common path of both saves; the digest is what differs. The arguments are taken by value
// because the coroutine outlives the call expression, and it holds just a pointer to this object,
// which must stay alive until the task ends.
kernel::Task<content_store::SaveResult> SyncStore::queue_file(
    std::string id, std::filesystem::path file, std::optional<std::int64_t> base,
    std::optional<content_store::FileDigest> digest) {
  if (!signed_in_here()) co_return std::unexpected(std::string(kNoQueueText));
  std::optional<sync::blobs::Blob> hashed;
  // Hands over the digest the caller already has; without one `hashed` stays empty. The hash is
  // moved out, so `digest` must not be used afterwards.
  if (digest) hashed = sync::blobs::Blob{std::move(digest->sha256), digest->size, {}};
  // The lambda is mutable so that the digest can be moved on into the store, which makes the job
  // good for a single run.
  auto job = [disk = disk_, id = std::move(id), file = std::move(file), base,
              hashed = std::move(hashed)]() mutable -> content_store::SaveResult {
    auto queued = disk.save_hashed_content(kAttachment, id, file, std::move(hashed), base);
    if (!queued) return std::unexpected(queued.error().message());
    return queued->op_id;
  };
  try {
    content_store::SaveResult queued = co_await kernel::blocking(std::move(job));
    // Comes after the job has finished, so whoever is woken finds the operation already queued; a
    // failed save wakes nobody.
    if (queued) woken();
    co_return queued;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

kernel::Task<content_store::CreateResult> SyncStore::create_file(std::string parent_id,
                                                                 std::string parent_type,
                                                                 std::string file_name,
                                                                 std::filesystem::path file) {
  if (!signed_in_here())
    co_return std::unexpected(content_store::ContentError::failed(std::string(kNoQueueText)));
  auto job = [disk = disk_, parent_id = std::move(parent_id), parent_type = std::move(parent_type),
              file_name = std::move(file_name),
              file = std::move(file)]() mutable -> content_store::CreateResult {
    auto made = disk.create_file(parent_id, parent_type, file_name, std::nullopt, file);
    if (!made) return std::unexpected(content_store::ContentError::failed(made.error().message()));
    // The id is parsed inside the job because the result carries a UUID, not text; one that does
    // not parse is reported as an error.
    auto id = kernel::parse_uuid(made->attachment_id);
    if (!id) return std::unexpected(content_store::ContentError::failed("не UUID: " + made->attachment_id));
    return *id;
  };
  try {
    content_store::CreateResult made = co_await kernel::blocking(std::move(job));
    if (made) woken();
    co_return made;
  } catch (const std::exception& e) {
    co_return std::unexpected(content_store::ContentError::failed(e.what()));
  }
}

// A pure read, hence no `woken()` afterwards.
kernel::Task<content_store::ConflictsResult> SyncStore::conflicts() {
  auto job = [disk = disk_] { return list_conflicts(disk); };
  try {
    co_return co_await kernel::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(content_store::ContentError::failed(e.what()));
  }
}

kernel::Task<content_store::ResolveResult> SyncStore::resolve_conflict(std::string id,
                                                                       content_store::ConflictAction action) {
  auto job = [disk = disk_, id = std::move(id), action] { return resolve_now(disk, id, action); };
  try {
    content_store::ResolveResult done = co_await kernel::blocking(std::move(job));
    // A resolved conflict changes the store, so it wakes as a save does; a refused or vanished one
    // does not.
    if (done) woken();
    co_return done;
  } catch (const std::exception& e) {
    co_return std::unexpected(content_store::ContentError::failed(e.what()));
  }
}

}  // namespace q7::docs::sync_store
