// The two offline dispatchers over a real account store: answers from the detail cache (and the
// served answer recorded per window), the fixed answers, the folder creation with each of its
// refusals, the search read answer, and which answers wake the engine.
#include "disk_fixture.h"
#include "faulty_vfs.h"
#include "support/async.h"
#include "sync/api/dispatch.h"
#include "sync/api/hooks.h"
#include "sync/store/limits.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

class OfflineDispatch : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    seed();
  }
  void seed() {
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("FOLDER", "f", Json{{"name", "Папка"}}, "w", "w"),
                      entity("PAGE", "p1", Json{{"title", "План"}}, "f", "w", 3)});
    set_role_tx("w", "EDITOR");
    set_user("u1");
    ASSERT_TRUE(store().caches().put_detail("PAGE", "p1", 3, Json{{"id", "p1"}, {"title", "План"}}).has_value());
    ASSERT_TRUE(store().caches().put_detail("PROJECT", "pr", 1, Json{{"id", "pr"}}).has_value());
    ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", "t1", 1, Json{{"id", "t1"}}).has_value());
    ASSERT_TRUE(store().caches().put_detail("PAGE", "nil", 1, Json(nullptr)).has_value());
  }

  api::SyncHandle handle() {
    return api::SyncHandle{disk(), std::make_shared<kernel::Notify>(), status_.subscribe()};
  }
  std::optional<HttpResponse> read(std::string_view uri, std::optional<std::string> window = std::nullopt,
                                   std::string_view method = "GET") {
    auto h = handle();
    const kernel::RequestCtx ctx{std::move(window)};
    return store().reading([&](const store::ReadScope& scope) { return api::offline_read(h, scope, ctx, method, kernel::Target(uri)); });
  }
  std::optional<api::WriteAnswer> write(std::string_view method, std::string_view uri, std::string body,
                                        kernel::Headers headers = {}) {
    return api::offline_write(handle(), kernel::RequestCtx{}, method, kernel::Target(uri), headers, std::move(body));
  }
  std::int64_t served_rows() {
    EXPECT_TRUE(store().write_served_marks());
    return one<std::int64_t>("SELECT count(*) FROM served");
  }

  kernel::Watch<engine::Status> status_{engine::Status{}};
};

TEST_F(OfflineDispatch, CachedDetailsAnswerAndAreRecordedAsServedPerWindow) {
  const struct {
    std::string uri;
    std::string type, id;
  } cases[] = {
      {"/v1/pages/p1", "PAGE", "p1"},
      {"/v1/project/pr", "PROJECT", "pr"},
      {"/v1/project/task/t1?x=1", "PROJECTTASK", "t1"},
  };
  for (const auto& c : cases) {
    auto answer = read(c.uri, "win-1");
    ASSERT_TRUE(answer.has_value()) << c.uri;
    EXPECT_EQ(answer->status, 200) << c.uri;
    EXPECT_EQ(header(*answer, "x-ostrel-data-source"), "local");
    EXPECT_EQ(body_json(*answer)["id"], c.id);
    auto seen = store().caches().served("win-1", c.type, c.id);
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->has_value()) << c.uri;
    EXPECT_FALSE(store().caches().served("win-2", c.type, c.id).value().has_value()) << c.uri;
  }
  EXPECT_EQ(served_rows(), 3);
}

// A detail is answered as the text it was kept as (the node's own bytes, never built as a document on
// the way); a kept text that is null or not JSON is no detail, answered as one the copy does not hold.
TEST_F(OfflineDispatch, ACachedDetailIsAnsweredAsItsStoredText) {
  const struct {
    std::string id;
    std::string text;
    int status;
  } cases[] = {
      {"p-kept", R"({ "id": "p-kept",  "title": "as the node sent it", "blocks": [ {"t":"p"} ] })", 200},
      {"p-null", "null", 503},
      {"p-bad", R"({"id":"p-bad")", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(store().with_tx(
        [&](store::Tx& tx) { return store().caches().put_detail_text_tx(tx, "PAGE", c.id, std::nullopt, c.text); }));
    auto answer = read("/v1/pages/" + c.id, "win-1");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(std::get<std::string>(answer->body), c.text);
      EXPECT_EQ(header(*answer, "x-ostrel-data-source"), "local");
      EXPECT_TRUE(store().caches().served("win-1", "PAGE", c.id).value().has_value());
    }
  }
}

// A first sync holds the main connection a page transaction at a time: a page opened meanwhile is
// answered from the copy, and its served answer recorded, without waiting for it.
TEST_F(OfflineDispatch, ADetailReadDoesNotWaitForAWriteTransaction) {
  HeldWriteTransaction held(store());
  auto answered = std::async(std::launch::async, [&] {
    auto answer = read("/v1/pages/p1", "win-1");
    return answer && answer->status == 200 && store().caches().served("win-1", "PAGE", "p1").value().has_value();
  });
  const bool in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.release();
  ASSERT_TRUE(in_time) << "the read waited for the write transaction";
  EXPECT_TRUE(answered.get());
  EXPECT_EQ(served_rows(), 1);
}

TEST_F(OfflineDispatch, MissesAnswerByAccountKindAndWriteNoServedRow) {
  const struct {
    std::string uri, message;
  } cases[] = {
      {"/v1/pages/ABC", "PAGE ABC: подробностей нет в копии"},
      {"/v1/pages/nil", "PAGE nil: подробностей нет в копии"},
      {"/v1/project/X", "PROJECT X: подробностей нет в копии"},
      {"/v1/project/task/zz", "PROJECTTASK zz: подробностей нет в копии"},
  };
  for (bool local : {false, true}) {
    ASSERT_TRUE(store().set_local_only(local).has_value());
    for (const auto& c : cases) {
      auto answer = read(c.uri, "win-1");
      ASSERT_TRUE(answer.has_value()) << c.uri;
      EXPECT_EQ(answer->status, local ? 404 : 503) << c.uri;
      EXPECT_EQ(body_json(*answer)["code"], local ? "ERR_NOT_FOUND" : "OFFLINE_NOT_CACHED");
      EXPECT_EQ(body_json(*answer)["message"], c.message);
      EXPECT_EQ(header(*answer, "x-ostrel-data-source"), "<none>");
    }
  }
  EXPECT_EQ(served_rows(), 0);
}

TEST_F(OfflineDispatch, FixedAnswersAndNothing) {
  auto incidents = read("/v1/disk-guard/incidents");
  ASSERT_TRUE(incidents.has_value());
  EXPECT_EQ(incidents->status, 200);
  EXPECT_EQ(std::get<std::string>(incidents->body), "[]");
  EXPECT_EQ(header(*incidents, "x-ostrel-data-source"), "local");

  for (std::string_view uri : {"/v1/pages/search", "/v1/pages/ui", "/v1//pages/x", "/v1/pages/x/", "/v1/project/task",
                               "/v1/project/task/list", "/v1/forms/not-a-uuid", "/v2/pages/p1"}) {
    EXPECT_FALSE(read(uri).has_value()) << uri;
  }
  EXPECT_FALSE(read("/v1/pages/p1", std::nullopt, "POST").has_value());
  EXPECT_FALSE(read("/v1/disk-guard/incidents", std::nullopt, "HEAD").has_value());
}

TEST_F(OfflineDispatch, ADetailIsAnsweredFromAStoreOpenedReadOnly) {
  // A newer program's copy opens read-only: the served answer cannot be written, the read still works.
  exec("PRAGMA user_version=999");
  reopen();
  ASSERT_TRUE(store().read_only());
  auto answer = read("/v1/pages/p1", "win-1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(body_json(*answer)["title"], "План");
}

TEST_F(OfflineDispatch, FolderCreationQueuesTheFolderAndWakesTheEngine) {
  auto answer = write("POST", "/v1/folders",
                      R"({"name":"Новая","parentId":"f","icon":null,"color":"red","ignored":1,"parentType":"PAGE"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->wake);
  EXPECT_EQ(answer->response.status, 200);
  EXPECT_EQ(header(answer->response, "x-ostrel-data-source"), "local");
  Json body = body_json(answer->response);
  const std::string id = body["id"];
  EXPECT_EQ(body["folderId"], id);
  EXPECT_EQ(body["offline"], true);
  EXPECT_EQ(body["rootId"], "w");
  EXPECT_EQ(body["parentType"], "FOLDER");
  EXPECT_EQ(body["type"], "FOLDER");
  EXPECT_EQ(body["icon"], Json(nullptr));
  EXPECT_EQ(body["color"], "red");
  EXPECT_FALSE(body.contains("ignored"));
  EXPECT_EQ(body["createdAt"], body["updatedAt"]);

  const auto ops = queued();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].entity_type, "FOLDER");
  EXPECT_EQ(ops[0].entity_id, id);
  EXPECT_EQ(ops[0].operation, store::Operation::Create);
  EXPECT_EQ(ops[0].workspace_id, std::optional<std::string>("w"));
  body.erase("folderId");
  body.erase("offline");
  EXPECT_EQ(ops[0].data, std::optional<Json>(body));
}

TEST_F(OfflineDispatch, FolderUnderAParentOfNoKnownWorkspaceHasNoRootId) {
  // A parent stored here outside any workspace: no role says no, and no workspace is known.
  put_all(store(), {entity("FOLDER", "loose", Json{{"name", "Loose"}})});
  auto answer = write("POST", "/v1/folders", R"({"name":"N","parentId":"loose"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->wake);
  ASSERT_EQ(answer->response.status, 200);
  const Json body = body_json(answer->response);
  EXPECT_FALSE(body.contains("rootId"));
  EXPECT_EQ(body["parentType"], "FOLDER");
  EXPECT_EQ(body["offline"], true);
  EXPECT_EQ(body["folderId"], body["id"]);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].workspace_id, std::nullopt);

  // Nothing at all is known of a parent: its type comes from the body, and no right can be shown.
  auto unknown = write("POST", "/v1/folders", R"({"name":"N","parentId":"elsewhere","parentType":3})");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->response.status, 403);
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(OfflineDispatch, FolderRefusalsQueueNothingAndWakeNothing) {
  const struct {
    std::string body;
    int status;
    std::string code, message;
  } cases[] = {
      {R"({"parentId":"f"})", 400, "DESKTOP_OFFLINE_ERROR", "неверный запрос: нет имени папки"},
      {R"({"name":5,"parentId":"f"})", 400, "DESKTOP_OFFLINE_ERROR", "неверный запрос: нет имени папки"},
      {R"({"name":"N"})", 400, "DESKTOP_OFFLINE_ERROR", "неверный запрос: нет parentId"},
      {R"({"name":"N","parentId":7})", 400, "DESKTOP_OFFLINE_ERROR", "неверный запрос: нет parentId"},
      {"[]", 400, "DESKTOP_OFFLINE_ERROR", "неверный запрос: ждали JSON-объект"},
      {"{", 400, "DESKTOP_OFFLINE_ERROR", ""},  // the reader's own words
  };
  for (const auto& c : cases) {
    auto answer = write("POST", "/v1/folders", c.body);
    ASSERT_TRUE(answer.has_value()) << c.body;
    EXPECT_FALSE(answer->wake) << c.body;
    EXPECT_EQ(answer->response.status, c.status) << c.body;
    const Json body = body_json(answer->response);
    EXPECT_EQ(body["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message);
    }
    EXPECT_EQ(body["offline"], true);
    EXPECT_EQ(body["success"], false);
  }
  set_role_tx("w", "READER");
  auto refused = write("POST", "/v1/folders", R"({"name":"N","parentId":"f"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->wake);
  EXPECT_EQ(refused->response.status, 403);
  EXPECT_EQ(body_json(refused->response)["code"], "ERR403");
  EXPECT_TRUE(queued().empty());
}

TEST_F(OfflineDispatch, SearchIsAReadAnswerThatWakesNothing) {
  auto answer = write("POST", "/v1/search?query=%D0%BF%D0%BB%D0%B0%D0%BD", R"({"size":10})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->wake);
  EXPECT_EQ(answer->response.status, 200);
  const Json body = body_json(answer->response);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u) << body.dump();
  EXPECT_EQ(header(answer->response, "x-ostrel-data-source"), "local");
}

TEST_F(OfflineDispatch, WriteRowsAnswerNothingUnlessTakenHere) {
  const struct {
    std::string method, uri;
  } cases[] = {
      {"POST", "/v1/project"},        {"POST", "/v1/flow"},          {"POST", "/v1/task-tags"},
      {"POST", "/v1/favorites"},      {"POST", "/v1/project/save/sprint"}, {"PATCH", "/v1/flow/x"},
      {"PUT", "/v1/flow/x"},          {"GET", "/v1/folders"},        {"POST", "/v2/folders"},
  };
  for (bool local : {false, true}) {
    ASSERT_TRUE(store().set_local_only(local).has_value());
    for (const auto& c : cases) {
      // A favorite is added, a project created and a flow edited here only for an account without a node.
      if (local && (c.uri == "/v1/favorites" || c.uri == "/v1/project" || (c.method == "PATCH" && c.uri == "/v1/flow/x"))) continue;
      // Flows, tags and sprints are made here only for an account without a node.
      if (local && c.method == "POST" && (c.uri == "/v1/flow" || c.uri == "/v1/task-tags" ||
                                          c.uri == "/v1/project/save/sprint")) {
        continue;
      }
      EXPECT_FALSE(write(c.method, c.uri, "{}").has_value()) << c.method << c.uri;
    }
  }
  EXPECT_TRUE(queued().empty());
}

class OfflineDispatchDiskFull : public OfflineDispatch {
 protected:
  void SetUp() override {
    vfs_.emplace();
    OfflineDispatch::SetUp();
  }
  // The account opened again with the room the test sets (`free_`), for its blobs and its store.
  void reopen_with_room() {
    reopen(blobs::BlobOptions{.free_space = [free = free_](const fs::path&) {
      return std::optional<std::uint64_t>(free->load());
    }});
  }
  // The account opened again after `refuse` made its opening fail with `free_at_open` bytes free; the
  // faults are gone once it is open.
  void reopen_read_only(const std::function<void()>& refuse, std::uint64_t free_at_open) {
    free_->store(free_at_open);
    refuse();
    reopen_with_room();
    vfs_->faults().refuse_read_write = false;
    vfs_->faults().shm_full = false;
    vfs_->faults().writes_full = false;
    ASSERT_TRUE(store().read_only());
  }
  // The file back at this program's schema step and the account opened for writing again.
  void reopen_writable() {
    disk_.reset();
    auto conn = raw_open(dir_ / "acct" / "sync.db");
    raw_exec(conn, fmt::format("PRAGMA user_version={}", store::kSchemaVersion));
    reopen_with_room();
    ASSERT_FALSE(store().read_only());
  }
  static std::string message(const HttpResponse& r) { return body_json(r).value("message", ""); }

  std::optional<FaultyVfs> vfs_;
  std::shared_ptr<std::atomic<std::uint64_t>> free_ = std::make_shared<std::atomic<std::uint64_t>>(kPlenty);
  static constexpr std::uint64_t kPlenty = 1ull << 40;
  static constexpr std::uint64_t kShort = 8ull << 20;
};

TEST_F(OfflineDispatchDiskFull, AFolderOnAFullDiskIsRefusedWith507) {
  vfs_->faults().writes_full = true;
  auto answer = write("POST", "/v1/folders", R"({"name":"N","parentId":"f"})");
  vfs_->faults().writes_full = false;
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->wake);
  EXPECT_EQ(answer->response.status, 507);
  EXPECT_EQ(body_json(answer->response)["code"], "DESKTOP_DISK_FULL");
  // The store only says the disk is full: the answer gives the sizes, the least a write of the store
  // takes and the room there is now.
  const std::string message = body_json(answer->response).value("message", "");
  std::uint64_t need = 0;
  std::uint64_t free = 0;
  ASSERT_EQ(std::sscanf(message.c_str(), "на диске не хватает места: нужно %lu байт, свободно %lu", &need, &free), 2)
      << message;
  EXPECT_EQ(need, 4096u) << message;
  EXPECT_GT(free, 0u) << message;
  EXPECT_TRUE(queued().empty());
}

// A store left read-only answers a write with what it is, the same before and after room is freed (it
// stays read-only until it is opened again): short of space, the room a store takes to be written and
// the room there was when it opened; after the disk said it was full with room to spare, only that;
// written by a newer program, that.
TEST_F(OfflineDispatchDiskFull, AReadOnlyStoreAnswersAWriteWithWhatItIs) {
  const struct {
    std::string name;
    std::function<void()> refuse;
    std::uint64_t free_at_open;
    int status;
    std::string message;
  } cases[] = {
      {"short of space", [&] { vfs_->faults().refuse_read_write = true; }, kShort, 507,
       "на диске не хватает места: нужно 16777216 байт, свободно 8388608"},
      {"full with room to spare",
       [&] {
         exec(fmt::format("PRAGMA user_version={}", store::kSchemaVersion - 1));
         vfs_->faults().shm_full = true;
         vfs_->faults().writes_full = true;
       },
       kPlenty, 507, "на диске не хватает места: нужно 0 байт, свободно 0"},
      {"newer", [&] { exec("PRAGMA user_version=999"); }, kPlenty, 500,
       fmt::format("копия записана более новой версией программы: схема 999, эта версия знает {}",
                   store::kSchemaVersion)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reopen_read_only(c.refuse, c.free_at_open);
    for (const std::uint64_t free_now : {c.free_at_open, kPlenty}) {
      free_->store(free_now);
      auto answer = write("POST", "/v1/folders", R"({"name":"N","parentId":"f"})");
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(answer->wake);
      EXPECT_EQ(answer->response.status, c.status);
      EXPECT_EQ(message(answer->response), c.message) << free_now;
    }
    EXPECT_TRUE(queued().empty());
    reopen_writable();
  }
}

// An upload that fails on the disk needs the file's room only when the file itself could not be kept:
// once it is kept, what failed is its row, on either road (the window's upload and the dispatcher); a
// store left read-only short of space says so even though there is room for the file now.
TEST_F(OfflineDispatchDiskFull, AnUploadNeedsTheFilesRoomOnlyForTheFile) {
  const std::string bytes(10'000, 'x');
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n" +
                           bytes + "\r\n--B--\r\n";
  kernel::Headers headers;
  headers.set("content-type", "multipart/form-data; boundary=B");
  headers.set("content-length", std::to_string(body.size()));
  const kernel::Target target("/v1/attachments?parentId=f");
  const kernel::RequestCtx ctx;

  auto by_hook = [&]() -> HttpResponse {
    api::Hooks hooks(api::HookParts{.handle = handle()});
    auto run = [&]() -> kernel::Task<kernel::AnswerOrBody> {
      co_return co_await hooks.offline_upload(ctx, "POST", target, headers, kernel::stream_from_bytes(body));
    };
    auto answer = q7::test::run_sync(run());
    if (auto* r = std::get_if<HttpResponse>(&answer)) return std::move(*r);
    ADD_FAILURE() << "the upload was declined";
    return {};
  };
  auto by_dispatcher = [&]() -> HttpResponse {
    auto answer = write("POST", target.text(), body, headers);
    if (answer) return std::move(answer->response);
    ADD_FAILURE() << "the upload was declined";
    return {};
  };
  // The window's road refuses a declared length it has no room for before reading the file; the
  // dispatcher's finds it when the blob store refuses the file's bytes.
  const auto sizes = [](std::uint64_t need, std::uint64_t free) {
    return fmt::format("на диске не хватает места: нужно {} байт, свободно {}", need, free);
  };
  const struct {
    std::string name;
    std::function<void()> fail;
    std::string by_hook, by_dispatcher;
  } faults[] = {
      {"file larger than the room", [&] { free_->store(kShort); }, sizes(body.size(), kShort),
       sizes(bytes.size(), kShort)},
      {"row on a full disk", [&] { vfs_->faults().writes_full = true; }, sizes(4096, kPlenty), sizes(4096, kPlenty)},
      {"row of a store short of space",
       [&] {
         reopen_read_only([&] { vfs_->faults().refuse_read_write = true; }, kShort);
         free_->store(kPlenty);
       },
       sizes(16ull << 20, kShort), sizes(16ull << 20, kShort)},
  };
  reopen_with_room();
  for (const bool hook : {true, false}) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(fmt::format("{}: {}", hook ? "hook" : "dispatcher", fault.name));
      fault.fail();
      HttpResponse answer = hook ? by_hook() : by_dispatcher();
      vfs_->faults().writes_full = false;
      free_->store(kPlenty);
      EXPECT_EQ(answer.status, 507);
      EXPECT_EQ(message(answer), hook ? fault.by_hook : fault.by_dispatcher);
      EXPECT_TRUE(queued().empty());
      if (store().read_only()) reopen_writable();
    }
  }
}

}  // namespace
}  // namespace q7::sync::test
