// The sync service's offline hooks end to end, with the sync API the program uses: requests built as
// the proxy builds them reach the dispatchers on the blocking pool, a page is read from the detail
// cache and a folder is created and recorded. The service runs for an account without a node, so no
// engine talks to the simulated node while the hooks answer.
#include "kernel/contracts.h"
#include "service_fixture.h"
#include "sync/api/hooks.h"

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

class OfflineHooks : public ServiceFixture {
 protected:
  OfflineHooks() {
    net_.set(kernel::NetState::Offline);
  }

  void seed() {
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("FOLDER", "f", Json{{"name", "Папка"}}, "w", "w", 1)});
    auto ok = store().with_tx([&](store::Tx& tx) { return store().entities().set_role_tx(tx, "w", "EDITOR"); });
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(store().caches().put_detail("PAGE", "p1", 3, Json{{"id", "p1"}, {"title", "План"}}).has_value());
  }

  // What the proxy hands the hooks: the window from the request's header, the target as sent.
  static kernel::RequestCtx window_ctx(const kernel::Headers& headers) {
    return kernel::RequestCtx{kernel::window_from(headers)};
  }
};

TEST_F(OfflineHooks, APageIsReadFromTheDetailCacheForTheWindow) {
  seed();
  auto service = start_local();
  const kernel::Headers request{{"x-ostrel-window", "win-7"}, {"accept", "application/json"}};
  const kernel::RequestCtx ctx = window_ctx(request);
  ASSERT_EQ(ctx.window, std::optional<std::string>("win-7"));

  auto answer = on_rt(service.offline_read(ctx, "GET", kernel::Target("/v1/pages/p1?withContent=true"), kernel::Headers{}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
  EXPECT_EQ(std::get<std::string>(answer->body), R"({"id":"p1","title":"План"})");
  EXPECT_TRUE(store().caches().served("win-7", "PAGE", "p1").value().has_value());
  EXPECT_FALSE(store().caches().served(std::nullopt, "PAGE", "p1").value().has_value());

  auto missing = on_rt(service.offline_read(ctx, "GET", kernel::Target("/v1/pages/p2"), kernel::Headers{}));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(std::get<std::string>(missing->body),
            R"({"code":"ERR_NOT_FOUND","local":true,"message":"PAGE p2: подробностей нет в копии","success":false})");
  EXPECT_FALSE(on_rt(service.offline_read(ctx, "GET", kernel::Target("/v1/me"), kernel::Headers{})).has_value());
}

TEST_F(OfflineHooks, AFolderIsCreatedAndRecordedWithItsOperation) {
  seed();
  auto service = start_local();
  const kernel::Headers request{{"x-ostrel-window", "win-7"},
                                {"content-type", "application/json"},
                                {"idempotency-key", "5b1c2d3e-0000-4000-8000-000000000001"}};
  auto answer = on_rt(service.offline_write(window_ctx(request), "POST", kernel::Target("/v1/folders"), request,
                                            R"({"name":"Отчёты","parentId":"f"})"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  auto body = kernel::json::parse(std::get<std::string>(answer->body));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["offline"], true);
  EXPECT_EQ((*body)["rootId"], "w");

  // Without a node the operation is recorded as already done, with the folder's row.
  const std::string id = (*body)["folderId"];
  auto folder = store().entities().entity("FOLDER", id);
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(folder->has_value());
  EXPECT_EQ((*folder)->data["name"], "Отчёты");
  auto conn = main_conn(store());
  EXPECT_EQ(raw_one<std::int64_t>(conn.conn(), "SELECT count(*) FROM ops WHERE entity_type='FOLDER' AND operation='CREATE'"),
            1);

  // A path no row holds is left to the proxy's own fallbacks.
  EXPECT_FALSE(on_rt(service.offline_write(window_ctx(request), "POST", kernel::Target("/v1/unknown"), request, "{}")).has_value());
}

TEST(OfflineWriteHook, AnAnsweredWriteLeavesTheEngineOneWake) {
  TempDir dir;
  auto disk = disk::Disk::open(dir.path() / "acct");
  ASSERT_TRUE(disk.has_value());
  put_all(*disk->store(), {entity("FOLDER", "loose", Json{{"name", "L"}})});
  kernel::Watch<engine::Status> status{engine::Status{}};
  const api::SyncHandle h{*disk, std::make_shared<kernel::Notify>(), status.subscribe()};
  api::Hooks hooks(api::HookParts{.handle = h});
  // Named, not temporaries of the co_await operand, which g++ 12 may destroy twice.
  const kernel::RequestCtx ctx;
  const kernel::Target target("/v1/folders");
  const kernel::Headers headers;
  auto body = [&]() -> kernel::Task<bool> {
    auto answer = co_await hooks.offline_write(ctx, "POST", target, headers, R"({"name":"N","parentId":"loose"})");
    if (!answer || answer->status != 200) co_return false;
    co_await h.kick->notified();  // the permit the write left: returns at once
    co_return true;
  };
  EXPECT_TRUE(q7::test::run_sync(body()));
}

}  // namespace
}  // namespace q7::sync::test
