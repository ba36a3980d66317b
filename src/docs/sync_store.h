// The content store over one account's local data (`Disk`): reads of attachment records and
// contents, saves and new files queued through the account's queue, and the conflicts of
// attachments with their resolution. Every entity it touches is an ATTACHMENT.
//
// It belongs to one account (user id and server, given by the wiring) and asks the session which
// account is signed in: while another one is, saves and new files are refused as the placeholder
// refuses them, so an edit made right after an account switch stays unsaved (and is saved later into
// the right account) instead of entering this account's queue.
#pragma once
#include "docs/content_store.h"
#include "kernel/contracts.h"
#include "sync/disk/disk.h"

#include <functional>
#include <memory>
#include <string>

namespace q7::docs::sync_store {

struct Account {
  std::string user_id;
  std::string server;  // the account's server address as stored
};

class SyncStore final : public content_store::ContentStore {
 public:
  SyncStore(sync::disk::Disk disk, Account account, std::shared_ptr<kernel::Session> session)
      : disk_(std::move(disk)), account_(std::move(account)), session_(std::move(session)) {}

  std::optional<std::filesystem::path> content_path(std::string_view id) override;
  std::optional<std::filesystem::path> replaced_copy(std::string_view id) override;
  std::optional<std::string> file_name(std::string_view id) override;
  std::optional<kernel::json::Json> details(std::string_view id) override;
  std::optional<bool> on_server(std::string_view id) override;
  std::optional<std::int64_t> content_version(std::string_view id) override;
  std::optional<std::int64_t> entity_version(std::string_view id) override;
  kernel::Task<content_store::SaveResult> save_content(std::string id, std::filesystem::path file,
                                                       std::optional<std::int64_t> base) override;
  kernel::Task<content_store::SaveResult> save_hashed(std::string id, std::filesystem::path file,
                                                      std::optional<std::int64_t> base,
                                                      content_store::FileDigest digest) override;
  kernel::Task<content_store::CreateResult> create_file(std::string parent_id, std::string parent_type,
                                                        std::string file_name,
                                                        std::filesystem::path file) override;
  kernel::Task<content_store::ConflictsResult> conflicts() override;
  kernel::Task<content_store::ResolveResult> resolve_conflict(std::string id,
                                                              content_store::ConflictAction action) override;

  // Queues the file as the attachment's content, taken as it is when its digest is known.
  kernel::Task<content_store::SaveResult> queue_file(std::string id, std::filesystem::path file,
                                                     std::optional<std::int64_t> base,
                                                     std::optional<content_store::FileDigest> digest);

  // The signed-in account is this store's own.
  bool signed_in_here() const;
  // Called after each change this store queued (the sync service's wake-up, so it is sent at once).
  void on_queued(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  std::optional<sync::store::Entity> attachment(std::string_view id) const;
  void woken() const {
    if (wake_) wake_();
  }
  std::function<void()> wake_;

  sync::disk::Disk disk_;
  Account account_;
  std::shared_ptr<kernel::Session> session_;
};

// The name a conflict shows: the first usable name of the server data, the local data, then the
// local entity's data; the entity id when none has one.
std::string conflict_display_name(const sync::store::Conflict& c, const std::optional<kernel::json::Json>& entity_data);

}  // namespace q7::docs::sync_store
