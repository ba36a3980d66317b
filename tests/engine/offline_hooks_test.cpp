// The sync service's offline hooks end to end, with the sync API the program uses: requests built as
// the proxy builds them reach the dispatchers on the blocking pool, a page is read from the detail
// cache and a folder is created and recorded. The service runs for an account without a node, so no
// engine talks to the simulated node while the hooks answer.
#include "engine_fixture.h"
#include "kernel/contracts.h"
#include "kernel/runtime.h"
#include "sync/dispatch/offline_api.h"
#include "sync/engine/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <future>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

class OfflineHooks : public NodeFixture {
 protected:
  OfflineHooks() {
    rt_.start();
    auto disk = disk::Disk::open(dir_.path() / "acct");
    if (!disk) throw std::runtime_error(disk.error().message());
    disk_.emplace(std::move(*disk));
  }
  ~OfflineHooks() override {
    if (service_) service_->stop();
    for (auto until = std::chrono::steady_clock::now() + kHangGuard;
         kernel::live_tasks() != tasks_at_start_ && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rt_.stop();
    rt_.join();
  }

  template <class T>
  T on_rt(kernel::Task<T> task) {
    std::optional<T> out;
    std::promise<void> done;
    auto future = done.get_future();
    auto body = [](kernel::Task<T> t, std::optional<T>& out) -> kernel::Task<void> { out.emplace(co_await std::move(t)); };
    boost::asio::co_spawn(boost::asio::make_strand(rt_.executor()), body(std::move(task), out),
                          [&done](std::exception_ptr e) { e ? done.set_exception(e) : done.set_value(); });
    future.get();
    return std::move(*out);
  }

  // The service of an account without a node: no engine runs beside the hooks.
  engine::SyncService& start() {
    session_->node.reset();
    kernel::KernelCtx ctx{dir_.path(), session_, net_.subscribe(), http_};
    auto started = on_rt(engine::SyncService::start(rt_.executor(), ctx, *disk_, std::nullopt,
                                                    [](const Json&) { return false; },
                                                    std::make_shared<dispatch::OfflineApi>()));
    if (!started) throw std::runtime_error(started.error().message());
    service_.emplace(std::move(*started));
    return *service_;
  }

  store::Store& store() { return *disk_->store(); }
  void seed() {
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("FOLDER", "f", Json{{"name", "Папка"}}, "w", "w", 1)});
    auto ok = store().with_tx([&](store::Tx& tx) { return store().set_role_tx(tx, "w", "EDITOR"); });
    ASSERT_TRUE(ok.has_value());
    ASSERT_TRUE(store().put_detail("PAGE", "p1", 3, Json{{"id", "p1"}, {"title", "План"}}).has_value());
  }

  // What the proxy hands the hooks: the window from the request's header, the target as sent.
  static kernel::RequestCtx window_ctx(const kernel::Headers& headers) {
    return kernel::RequestCtx{kernel::window_from(headers)};
  }

  const std::size_t tasks_at_start_ = kernel::live_tasks();
  kernel::Runtime rt_{2};
  TempDir dir_;
  std::optional<disk::Disk> disk_;
  kernel::Watch<kernel::NetState> net_{kernel::NetState::Offline};
  std::optional<engine::SyncService> service_;
};

TEST_F(OfflineHooks, APageIsReadFromTheDetailCacheForTheWindow) {
  seed();
  auto& service = start();
  const kernel::Headers request{{"x-ostrel-window", "win-7"}, {"accept", "application/json"}};
  const kernel::RequestCtx ctx = window_ctx(request);
  ASSERT_EQ(ctx.window, std::optional<std::string>("win-7"));

  auto answer = on_rt(service.offline_read(ctx, "GET", "/v1/pages/p1?withContent=true", kernel::Headers{}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
  EXPECT_EQ(std::get<std::string>(answer->body), R"({"id":"p1","title":"План"})");
  EXPECT_TRUE(store().served("win-7", "PAGE", "p1").value().has_value());
  EXPECT_FALSE(store().served(std::nullopt, "PAGE", "p1").value().has_value());

  auto missing = on_rt(service.offline_read(ctx, "GET", "/v1/pages/p2", kernel::Headers{}));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(std::get<std::string>(missing->body),
            R"({"code":"ERR_NOT_FOUND","local":true,"message":"PAGE p2: подробностей нет в копии","success":false})");
  EXPECT_FALSE(on_rt(service.offline_read(ctx, "GET", "/v1/me", kernel::Headers{})).has_value());
}

TEST_F(OfflineHooks, AFolderIsCreatedAndRecordedWithItsOperation) {
  seed();
  auto& service = start();
  const kernel::Headers request{{"x-ostrel-window", "win-7"},
                                {"content-type", "application/json"},
                                {"idempotency-key", "5b1c2d3e-0000-4000-8000-000000000001"}};
  auto answer = on_rt(service.offline_write(window_ctx(request), "POST", "/v1/folders", request,
                                            R"({"name":"Отчёты","parentId":"f"})"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  auto body = kernel::json::parse(std::get<std::string>(answer->body));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["offline"], true);
  EXPECT_EQ((*body)["rootId"], "w");

  // Without a node the operation is recorded as already done, with the folder's row.
  const std::string id = (*body)["folderId"];
  auto folder = store().entity("FOLDER", id);
  ASSERT_TRUE(folder.has_value());
  ASSERT_TRUE(folder->has_value());
  EXPECT_EQ((*folder)->data["name"], "Отчёты");
  auto conn = main_conn(store());
  EXPECT_EQ(raw_one<std::int64_t>(conn.conn(), "SELECT count(*) FROM ops WHERE entity_type='FOLDER' AND operation='CREATE'"),
            1);

  // A path no row holds is left to the proxy's own fallbacks.
  EXPECT_FALSE(on_rt(service.offline_write(window_ctx(request), "POST", "/v1/unknown", request, "{}")).has_value());
}

TEST(OfflineApiWake, AnAnsweredWriteLeavesTheEngineOneWake) {
  TempDir dir;
  auto disk = disk::Disk::open(dir.path() / "acct");
  ASSERT_TRUE(disk.has_value());
  put_all(*disk->store(), {entity("FOLDER", "loose", Json{{"name", "L"}})});
  kernel::Watch<engine::Status> status{engine::Status{}};
  const engine::SyncHandle h{*disk, std::make_shared<kernel::Notify>(), status.subscribe()};
  dispatch::OfflineApi api;
  auto body = [&]() -> kernel::Task<bool> {
    auto answer = co_await api.offline_write(h, kernel::RequestCtx{}, "POST", "/v1/folders", kernel::Headers{},
                                             R"({"name":"N","parentId":"loose"})");
    if (!answer || answer->status != 200) co_return false;
    co_await h.kick->notified();  // the permit the write left: returns at once
    co_return true;
  };
  EXPECT_TRUE(q7::test::run_sync(body()));
}

}  // namespace
}  // namespace q7::sync::test
