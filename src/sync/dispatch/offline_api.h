// The sync API as the sync service's hooks call it (engine::SyncApi): offline reads and writes go to
// the two dispatchers (dispatch.h), the replies are the sync API's own (replies.h), and node answers are
// amended with what is not sent yet (items/amend.h); sprints and flows created here read back through
// `items::created_read`. A read or write that no row of the dispatchers' tables takes is declined, so
// the proxy answers it as it answers any call it cannot reach the node with.
#pragma once
#include "sync/engine/sync_api.h"

namespace q7::sync::dispatch {

class OfflineApi final : public engine::SyncApi {
 public:
  std::optional<kernel::HttpResponse> offline_read(const engine::SyncHandle& h, const store::ReadScope& scope,
                                                   const kernel::RequestCtx& ctx, std::string_view method,
                                                   std::string_view uri, const kernel::Headers& headers) override;
  std::optional<kernel::HttpResponse> created_read(const engine::SyncHandle& h, const store::ReadScope& scope,
                                                   const kernel::RequestCtx& ctx, std::string_view method,
                                                   std::string_view uri, const kernel::Headers& headers) override;
  // Runs the write dispatcher on the blocking pool and wakes the engine once for an answered write.
  kernel::Task<std::optional<kernel::HttpResponse>> offline_write(const engine::SyncHandle& h,
                                                                  const kernel::RequestCtx& ctx,
                                                                  std::string_view method, std::string_view uri,
                                                                  const kernel::Headers& headers,
                                                                  std::string body) override;
  Result<kernel::HttpResponse> upload_blob(const engine::SyncHandle& h, std::string_view uri,
                                           const engine::TextFields& fields,
                                           const engine::ReceivedFile& file) override;
  Result<kernel::HttpResponse> replay(const engine::SyncHandle& h, const kernel::RequestCtx& ctx,
                                      std::string_view entity_type, std::string_view id, std::string_view method,
                                      std::string_view uri, std::string_view body) override;
  std::optional<std::string> amend_read(const engine::SyncHandle& h, const kernel::RequestCtx& ctx,
                                        std::string_view uri, std::string_view body) override;
  std::string resolve_parent_type(const engine::SyncHandle& h, std::string_view parent_id) override;
  kernel::HttpResponse err(const Error& e) override;
  kernel::HttpResponse offline_err(const engine::SyncHandle& h, const Error& e) override;
  Result<kernel::HttpResponse> file_response(const std::filesystem::path& path,
                                             const store::Entity& entity) override;
  kernel::HttpResponse local_json(const kernel::json::Json& value) override;
  kernel::json::Json dates_iso(const store::Entity& entity) override;
};

}  // namespace q7::sync::dispatch
