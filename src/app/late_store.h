// The late-bound content store of the documents: the document router is built once at start-up,
// before any account's local store is open, and keeps this store for the life of the program. It
// forwards every operation to the account store attached now, or to the placeholder while none is.
// A write that arrives before an attachment waits for one (3 s at most) instead of failing at once; a
// read never waits. Each forwarded call ends on the store it began with.
#pragma once
#include "docs/content_store.h"
#include "kernel/coro_sync.h"

#include <chrono>
#include <memory>
#include <shared_mutex>

namespace q7::desktop::wiring {

// How long a write waits for an account store to be attached.
inline constexpr std::chrono::milliseconds kLateStoreWait{3000};

class LateStore final : public docs::content_store::ContentStore {
 public:
  explicit LateStore(std::chrono::milliseconds write_wait = kLateStoreWait);

  // Attaches an account store (replacing any), then raises the ready flag.
  void set(std::shared_ptr<docs::content_store::ContentStore> store);
  // Lowers the ready flag, then puts the placeholder back.
  void clear();
  // The store attached now (the placeholder while none is).
  std::shared_ptr<docs::content_store::ContentStore> get() const;
  // The store for a write: at once while one is attached, else after it is attached or the wait ran
  // out (then normally the placeholder).
  kernel::Task<std::shared_ptr<docs::content_store::ContentStore>> get_for_write();

  std::optional<std::filesystem::path> content_path(std::string_view id) override { return get()->content_path(id); }
  std::optional<std::filesystem::path> replaced_copy(std::string_view id) override { return get()->replaced_copy(id); }
  std::optional<std::string> file_name(std::string_view id) override { return get()->file_name(id); }
  std::optional<kernel::json::Json> details(std::string_view id) override { return get()->details(id); }
  std::optional<bool> on_server(std::string_view id) override { return get()->on_server(id); }
  std::optional<std::int64_t> content_version(std::string_view id) override { return get()->content_version(id); }
  std::optional<std::int64_t> entity_version(std::string_view id) override { return get()->entity_version(id); }
  kernel::Task<docs::content_store::SaveResult> save_content(std::string id, std::filesystem::path file,
                                                             std::optional<std::int64_t> base) override;
  kernel::Task<docs::content_store::SaveResult> save_hashed(std::string id, std::filesystem::path file,
                                                            std::optional<std::int64_t> base,
                                                            docs::content_store::FileDigest digest) override;
  kernel::Task<docs::content_store::CreateResult> create_file(std::string parent_id, std::string parent_type,
                                                              std::string file_name,
                                                              std::filesystem::path file) override;
  kernel::Task<docs::content_store::ConflictsResult> conflicts() override;
  kernel::Task<docs::content_store::ResolveResult> resolve_conflict(
      std::string id, docs::content_store::ConflictAction action) override;

 private:
  const std::chrono::milliseconds write_wait_;
  kernel::Watch<bool> ready_{false};
  mutable std::shared_mutex mutex_;
  std::shared_ptr<docs::content_store::ContentStore> current_;
};

}  // namespace q7::desktop::wiring
