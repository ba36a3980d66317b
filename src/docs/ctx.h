// The program's side of the documents: the content store interface the program fills, the
// placeholder that answers while no account store is attached, the host built from the kernel
// context, and `router_for`, which the start-up calls once.
#pragma once
#include "docs/host.h"
#include "kernel/contracts.h"
#include "kernel/router.h"
#include "kernel/task.h"

#include <memory>

namespace q7::docs::ctx {

// The ten operations on the local content of attachments.
using ContentStore = host::ContentOps;

// Answers while no account store is attached: every read none, writes refused with
// "очередь Диска ещё не подключена", no conflicts, every resolution Gone. Never waits.
class NoQueue final : public ContentStore {
 public:
  std::optional<std::filesystem::path> content_path(std::string_view) override { return std::nullopt; }
  std::optional<std::string> file_name(std::string_view) override { return std::nullopt; }
  std::optional<kernel::json::Json> details(std::string_view) override { return std::nullopt; }
  std::optional<bool> on_server(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> content_version(std::string_view) override { return std::nullopt; }
  std::optional<std::int64_t> entity_version(std::string_view) override { return std::nullopt; }
  kernel::Task<host::SaveResult> save_content(std::string, std::filesystem::path,
                                              std::optional<std::int64_t>) override;
  kernel::Task<host::CreateResult> create_file(std::string, std::string, std::string,
                                               std::filesystem::path) override;
  kernel::Task<host::ConflictsResult> conflicts() override;
  kernel::Task<host::ResolveResult> resolve_conflict(std::string, host::ConflictAction) override;
};

// The program's host: the kernel context and a content store (the program's late-bound one).
class CtxHost final : public host::Host {
 public:
  CtxHost(kernel::KernelCtx ctx, std::shared_ptr<ContentStore> store)
      : ctx_(std::move(ctx)), store_(std::move(store)) {}

  std::optional<std::string> server_url() const override;
  kernel::Task<std::optional<kernel::Bearer>> bearer() override;
  bool online() const override;
  std::filesystem::path data_dir() const override;
  kernel::Http http() const override { return ctx_.http; }
  std::optional<std::string> account_scope() const override;

  std::optional<std::filesystem::path> content_path(std::string_view id) override {
    return store_->content_path(id);
  }
  std::optional<std::filesystem::path> replaced_copy(std::string_view id) override {
    return store_->replaced_copy(id);
  }
  std::optional<std::string> file_name(std::string_view id) override { return store_->file_name(id); }
  std::optional<kernel::json::Json> details(std::string_view id) override { return store_->details(id); }
  std::optional<bool> on_server(std::string_view id) override { return store_->on_server(id); }
  std::optional<std::int64_t> content_version(std::string_view id) override {
    return store_->content_version(id);
  }
  std::optional<std::int64_t> entity_version(std::string_view id) override {
    return store_->entity_version(id);
  }
  kernel::Task<host::SaveResult> save_content(std::string id, std::filesystem::path file,
                                              std::optional<std::int64_t> base) override;
  kernel::Task<host::SaveResult> save_hashed(std::string id, std::filesystem::path file,
                                             std::optional<std::int64_t> base, host::FileDigest digest) override;
  kernel::Task<host::CreateResult> create_file(std::string parent_id, std::string parent_type,
                                               std::string file_name, std::filesystem::path file) override;
  kernel::Task<host::ConflictsResult> conflicts() override;
  kernel::Task<host::ResolveResult> resolve_conflict(std::string id, host::ConflictAction action) override;

 private:
  kernel::KernelCtx ctx_;
  std::shared_ptr<ContentStore> store_;
};

// The session's node address as text without trailing "/"; none without one.
std::optional<std::string> server_text(const kernel::Session& session);

// The document router over a `CtxHost` of the kernel context and the store; called once at start-up.
kernel::Router router_for(kernel::KernelCtx ctx, std::shared_ptr<ContentStore> store);
// The same with the background sweep of editor sessions running on `sweeper`.
kernel::Router router_for(kernel::KernelCtx ctx, std::shared_ptr<ContentStore> store, kernel::Executor sweeper);

}  // namespace q7::docs::ctx
