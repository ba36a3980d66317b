// The least form of the sync API's side of the sync service's hooks, kept for the engine's own tests and
// for what the offline API (sync/dispatch/offline_api.h) does not answer yet: detail reads of
// pages, forms, folders, tasks and attachments answered from the local copy, edits of those entities
// queued as updates, recorded writes queued for replay, uploaded files created as queued attachments,
// and the error and file replies every offline answer shares.
#pragma once
#include "sync/engine/sync_api.h"

namespace q7::sync::engine {



// {"success": false, "code", "message", "offline": true}: disk full 507 "DESKTOP_DISK_FULL", forbidden
// 403 "ERR403", bad request 400, not found 404, anything else 500; the code "DESKTOP_OFFLINE_ERROR"
// unless one is named.
kernel::HttpResponse err(const Error& e);
// Not found: 404 "ERR_NOT_FOUND" with "local": true on a local-only account, else 503
// "OFFLINE_NOT_CACHED"; any other error as `err`.
kernel::HttpResponse offline_err(const SyncHandle& h, const Error& e);
// The stored file as a download of the entity (type, length, file name, no caching, local source).
std::expected<kernel::HttpResponse, Error> file_response(const std::filesystem::path& path,
                                                         const store::Entity& entity);
// The entity's data with every member named "...At" that holds an integer written as ISO-8601 text.
kernel::json::Json dates_iso(const store::Entity& entity);

class StoreApi final : public SyncApi {
 public:
  std::optional<kernel::HttpResponse> offline_read(const SyncHandle& h, const store::ReadScope& scope,
                                                   const kernel::RequestCtx& ctx, std::string_view method,
                                                   std::string_view uri, const kernel::Headers& headers) override;
  std::optional<kernel::HttpResponse> created_read(const SyncHandle& h, const store::ReadScope& scope,
                                                   const kernel::RequestCtx& ctx, std::string_view method,
                                                   std::string_view uri, const kernel::Headers& headers) override;
  kernel::Task<std::optional<kernel::HttpResponse>> offline_write(const SyncHandle& h, const kernel::RequestCtx& ctx,
                                                                  std::string_view method, std::string_view uri,
                                                                  const kernel::Headers& headers,
                                                                  std::string body) override;
  Result<kernel::HttpResponse> upload_blob(const SyncHandle& h, std::string_view uri,
                                           const engine::TextFields& fields,
                                           const engine::ReceivedFile& file) override;
  Result<kernel::HttpResponse> replay(const SyncHandle& h, const kernel::RequestCtx& ctx,
                                      std::string_view entity_type, std::string_view id, std::string_view method,
                                      std::string_view uri, std::string_view body) override;
  std::optional<std::string> amend_read(const SyncHandle& h, const kernel::RequestCtx& ctx, std::string_view uri,
                                        std::string_view body) override;
  std::string resolve_parent_type(const SyncHandle& h, std::string_view parent_id) override;
  kernel::HttpResponse err(const Error& e) override { return engine::err(e); }
  kernel::HttpResponse offline_err(const SyncHandle& h, const Error& e) override { return engine::offline_err(h, e); }
  Result<kernel::HttpResponse> file_response(const std::filesystem::path& path,
                                             const store::Entity& entity) override {
    return engine::file_response(path, entity);
  }
  kernel::HttpResponse local_json(const kernel::json::Json& value) override;
  kernel::json::Json dates_iso(const store::Entity& entity) override { return engine::dates_iso(entity); }
};

}  // namespace q7::sync::engine
