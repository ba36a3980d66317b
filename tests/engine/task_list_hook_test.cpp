// The offline task list through the sync API's write hook, as the sync service calls it: the list is
// read on the blocking pool, answered with the local-data mark, and leaves the engine asleep, while a
// write beside it does wake the engine.
#include "kernel/runtime.h"
#include "sync/api/hooks.h"
#include "sync/store_fixture.h"
#include "support/async.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace q7::sync::test {
namespace {

namespace asio = boost::asio;

TEST(TaskListHook, ListsLocallyWithoutWakingTheEngine) {
  TempDir dir;
  auto disk = disk::Disk::open(dir.path() / "acct");
  ASSERT_TRUE(disk.has_value());
  put_all(*disk->store(), {entity("FOLDER", "loose", Json{{"name", "L"}}),
                           entity("PROJECTTASK", "t1", Json{{"title", "Одна"}, {"parentId", "loose"}}, "loose")});
  kernel::Watch<engine::Status> status{engine::Status{}};
  const api::SyncHandle h{*disk, std::make_shared<kernel::Notify>(), status.subscribe()};
  api::Hooks hooks(api::HookParts{.handle = h});
  // Named, not temporaries of the co_await operands, which g++ 12 may destroy twice.
  const kernel::RequestCtx ctx;
  const kernel::Target list_target("/v1/project/task/list/smart");
  const kernel::Target folder_target("/v1/folders");
  const kernel::Headers headers;

  struct Seen {
    std::optional<kernel::HttpResponse> list;
    bool woken_after_list = true;
    bool woken_after_write = false;
  } seen;
  auto body = [&]() -> kernel::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    bool woken = false;
    auto watch = [&]() -> kernel::Task<void> {
      co_await h.kick->notified();
      woken = true;
    };
    // Lets every coroutine that can go on without waiting do so.
    auto settle = [&]() -> kernel::Task<void> {
      for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
    };
    asio::co_spawn(ex, watch(), asio::detached);
    seen.list = co_await hooks.offline_write(ctx, "POST", list_target, headers, R"({"filters":{"status":""}})");
    co_await settle();
    seen.woken_after_list = woken;
    auto folder = co_await hooks.offline_write(ctx, "POST", folder_target, headers, R"({"name":"N","parentId":"loose"})");
    EXPECT_TRUE(folder.has_value());
    co_await settle();
    seen.woken_after_write = woken;
  };
  q7::test::run_sync(body());

  ASSERT_TRUE(seen.list.has_value());
  EXPECT_EQ(seen.list->status, 200);
  EXPECT_EQ(seen.list->headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
  auto page = kernel::json::parse(std::get<std::string>(seen.list->body));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ((*page)["totalElements"], 1);
  EXPECT_EQ((*page)["content"][0]["title"], "Одна");
  EXPECT_FALSE(seen.woken_after_list);
  EXPECT_TRUE(seen.woken_after_write);
}

}  // namespace
}  // namespace q7::sync::test
