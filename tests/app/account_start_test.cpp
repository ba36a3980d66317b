// The account start and its registrations, the late-bound content store, the prefetch filter and the
// hand-over of the staging store, in-process against the simulated node.
#include "app/account_watch.h"
#include "app/app_state.h"
#include "app/shutdown.h"
#include "app/wiring.h"
#include "docs/sync_store.h"

#include "node_client/client.h"
#include "kernel/runtime.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/async.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/accounts/server_folder.h"
#include "sync/service/service.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <sqlite3.h>

#include <unistd.h>

#include <fstream>
#include <future>

namespace q7::desktop::wiring {
namespace {

namespace fs = std::filesystem;
namespace json = kernel::json;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

fs::path fresh_dir(std::string_view what) {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path p = fs::temp_directory_path() / ("q7-" + std::string(what) + "-" + info->name() + "-" +
                                            std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// --- The prefetch filter --------------------------------------------------------------------------

TEST(PrefetchFilter, OnlyAKnownSizeOfAtMostFiftyMebibytes) {
  const struct {
    const char* data;
    bool yes;
  } cases[] = {
      {R"({"fileSize":0})", true},         {R"({"fileSize":52428800})", true},
      {R"({"fileSize":52428801})", false}, {R"({"fileSize":-1})", false},
      {R"({"fileSize":1.5})", false},      {R"({"fileSize":1e3})", false},
      {R"({"fileSize":"100"})", false},    {R"({"fileSize":null})", false},
      {R"({"name":"a"})", false},          {R"([{"fileSize":1}])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefetch_content(*json::parse(c.data)), c.yes) << c.data;
  }
}

// --- The staging store ----------------------------------------------------------------------------

class StagingTest : public ::testing::Test {
 protected:
  StagingTest() : dir_(fresh_dir("staging")) {
    db_ = *session::db::Db::open(dir_ / "desktop.db");
    sessions_ = session::SessionManager::create(db_, std::make_shared<session::secrets::MemoryStore>(),
                                                kernel::Http::lazy([] { return nullptr; }));
    session::Tokens tokens{"t", std::nullopt, 3600, "u1"};
    EXPECT_TRUE(sessions_->store_tokens_from(kServer, "ann@example.com", tokens, std::nullopt));
  }
  ~StagingTest() override { fs::remove_all(dir_); }

  fs::path staging() const { return staging_dir(dir_); }
  fs::path target() const { return sync::accounts::account_dir_for(sync_base(dir_), "u1", std::string(kServer)).value(); }

  // A store with one queued page change (and the given owner recorded, when any).
  void queue_one(const fs::path& folder, std::string_view page, std::optional<std::string> owner) {
    auto disk = sync::disk::Disk::open(folder);
    ASSERT_TRUE(disk);
    if (owner) {
      ASSERT_TRUE(disk->store()->set_meta("user_id", *owner));
    }
    sync::store::Change change;
    change.operation = sync::store::Operation::Update;
    change.entity_type = "PAGE";
    change.entity_id = std::string(page);
    change.data = json::Json{{"title", "x"}};
    change.op_id = "op-" + std::string(page);
    ASSERT_TRUE(disk->store()->queue().enqueue(std::move(change)));
  }
  std::vector<std::string> queued(const fs::path& folder) {
    auto disk = sync::disk::Disk::open(folder);
    EXPECT_TRUE(disk);
    std::vector<std::string> ids;
    for (const auto& op : disk->store()->queue().ops().value_or(std::vector<sync::store::Op>{})) ids.push_back(op.op_id);
    return ids;
  }

  static constexpr std::string_view kServer = "https://node.example";
  fs::path dir_;
  std::shared_ptr<session::db::Db> db_;
  std::shared_ptr<session::SessionManager> sessions_;
};

TEST_F(StagingTest, RenamedIntoAMissingAccountFolderOnlyForItsOwner) {
  const struct {
    std::optional<std::string> owner;
    bool adopted;
  } cases[] = {{std::nullopt, true}, {" U1 ", false}, {"u1", true}, {"U1", true}, {"u2", false}};
  for (const auto& c : cases) {
    fs::remove_all(sync_base(dir_));
    queue_one(staging(), "p1", c.owner);
    adopt_staging(sessions_->db()->active_account(), dir_);
    SCOPED_TRACE(c.owner.value_or("none"));
    EXPECT_EQ(fs::exists(staging()), !c.adopted);
    EXPECT_EQ(fs::exists(target()), c.adopted);
    if (c.adopted) {
      EXPECT_EQ(queued(target()), std::vector<std::string>{"op-p1"});
    }
  }
}

TEST_F(StagingTest, MergedIntoAnExistingAccountStoreOnlyForItsOwner) {
  queue_one(target(), "own", std::string("u1"));
  queue_one(staging(), "p1", std::string("u2"));
  adopt_staging(sessions_->db()->active_account(), dir_);
  EXPECT_TRUE(fs::exists(staging())) << "another user's queue stays where it is";
  EXPECT_EQ(queued(target()), std::vector<std::string>{"op-own"});

  fs::remove_all(staging());
  queue_one(staging(), "p1", std::nullopt);
  adopt_staging(sessions_->db()->active_account(), dir_);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(queued(target()), (std::vector<std::string>{"op-own", "op-p1"}));
}

TEST_F(StagingTest, NothingMovesWithoutASignedInUser) {
  queue_one(staging(), "p1", std::nullopt);
  sessions_->logout(std::string(kServer));
  adopt_staging(sessions_->db()->active_account(), dir_);
  EXPECT_TRUE(fs::exists(staging()));
}

// --- Account start --------------------------------------------------------------------------------

class AccountStartTest : public ::testing::Test {
 protected:
  AccountStartTest() : dir_(fresh_dir("start")), auth_(node_), sync_(node_) {
    sync_.put("WORKSPACE", "w1", {{"name", "W"}});
    sync_.put("PAGE", "p1", {{"title", "Hello"}, {"workspaceId", "w1"}});
    db_ = *session::db::Db::open(dir_ / "desktop.db");
    http_ = kernel::Http::lazy([] {
      kernel::HttpClientSettings s;
      s.user_agent = kernel::user_agent();
      return node_client::create(std::move(s));
    });
    sessions_ = session::SessionManager::create(db_, std::make_shared<session::secrets::MemoryStore>(), http_);
    App::Init init;
    init.data_dir = dir_;
    init.sessions = sessions_;
    init.net = netstate::NetMonitor::create();
    init.net.set(kernel::NetState::Online);
    init.http = http_;
    app_ = std::make_shared<App>(std::move(init));
    runtime_.start();
    wiring_ = Wiring{app_, runtime_.executor(), std::make_shared<LateStore>()};
  }
  // No transfer on the wire, and none still handing its answer to an executor of the runtime.
  static bool idle(kernel::HttpClient& client) {
    const kernel::HttpClientStats s = client.stats();
    return s.transfers == 0 && s.handing_over == 0;
  }
  ~AccountStartTest() override {
    stop_account(*app_, wiring_.docs.get());
    // The stopped services' transfers end while the runtime still takes their answers: an answer
    // handed over after the runtime is gone would post to freed memory.
    if (auto client = http_.client()) (void)eventually([&] { return idle(*client); });
    runtime_.stop();
    runtime_.join();
    // A transfer a stopping service started after that check still answers by posting to the
    // runtime: stopped, it takes the post and runs nothing, but it must not be gone yet.
    if (auto client = http_.client()) (void)eventually([&] { return idle(*client); });
    fs::remove_all(dir_);
  }

  void sign_in(const std::string& user) {
    auto t = auth_.sign_in(user);
    session::Tokens tokens{t.access_token, t.refresh_token, 3600, user};
    ASSERT_TRUE(sessions_->store_tokens_from(node_.origin(), user + "@example.com", tokens, std::nullopt));
  }
  template <class T>
  T on_runtime(kernel::Task<T> task) {
    std::promise<T> done;
    auto fut = done.get_future();
    boost::asio::co_spawn(runtime_.executor(), std::move(task), [&done](std::exception_ptr e, T v) {
      if (e) done.set_exception(e);
      else done.set_value(std::move(v));
    });
    return fut.get();
  }
  AccountKey key_of(const std::string& user) const {
    return AccountKey{user, sync::accounts::server_key(node_.origin())};
  }
  fs::path folder_of(const std::string& user) const {
    return sync::accounts::account_dir_for(sync_base(dir_), user, node_.origin()).value();
  }
  // The late-bound content store holds an account's store now, not the placeholder.
  bool attached() const { return !dynamic_cast<docs::content_store::NoQueue*>(wiring_.docs->get().get()); }
  // The store it holds is this user's, who is the one signed in.
  bool attached_to(const std::string& user) const {
    auto* store = dynamic_cast<docs::sync_store::SyncStore*>(wiring_.docs->get().get());
    auto active = db_->active_account();
    return store && store->signed_in_here() && active && active->user_id == user;
  }

  fs::path dir_;
  // Before the HTTP client: a transfer still open when the test ends answers by posting to the
  // runtime, which must still be there when the client goes.
  kernel::Runtime runtime_{2};
  test::SimNode node_;
  test::SimAuth auth_;
  test::SimSync sync_;
  std::shared_ptr<session::db::Db> db_;
  kernel::Http http_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<App> app_;
  Wiring wiring_;
};

TEST_F(AccountStartTest, ASwitchLeavesOnlyTheNewAccountRegistered) {
  sign_in("u1");
  EXPECT_EQ(on_runtime(start_sync(wiring_, key_of("u1"))), key_of("u1"));
  ASSERT_EQ(app_->offline_handlers().size(), 1u);
  auto first_handler = app_->offline_handlers().front();
  auto first = app_->sync_slot().service;
  ASSERT_TRUE(first);
  EXPECT_TRUE(attached_to("u1"));
  // The network changes while the service runs: its follower takes it.
  app_->net.set(kernel::NetState::Degraded);
  app_->net.set(kernel::NetState::Online);

  sign_in("u2");
  // Until the new start, the old handler refuses the new user's requests.
  kernel::RequestCtx ctx;
  EXPECT_FALSE(on_runtime(first_handler->offline_write(ctx, "PATCH", kernel::Target("/v1/pages/p1"), {}, R"({"title":"x"})")));

  EXPECT_EQ(on_runtime(start_sync(wiring_, key_of("u2"))), key_of("u2"));
  ASSERT_EQ(app_->offline_handlers().size(), 1u);
  EXPECT_NE(app_->offline_handlers().front(), first_handler);
  EXPECT_NE(app_->sync_slot().service, first);
  EXPECT_EQ(first->task_count(), 0u) << "the old service's tasks were stopped";
  EXPECT_TRUE(attached_to("u2"));
  EXPECT_TRUE(eventually([&] {
    auto disk = sync::disk::Disk::open(folder_of("u2"));
    return disk && disk->store()->entities().entity("PAGE", "p1").value_or(std::nullopt).has_value();
  })) << "the new account's snapshot arrives";
}

// Every road of the handler registered for an account, called after another account signed in: a
// request that reached the old handler before the new start replaced it is declined (a body comes back
// unread), and nothing of it lands in the old account's store. The same calls are answered while that
// account is still the active one, so each decline is the switch's.
TEST_F(AccountStartTest, ARequestThatReachesTheOldAccountsHandlerAfterASwitchIsDeclined) {
  sync_.put("PROJECTTASK", "t1", {{"title", "Task"}, {"workspaceId", "w1"}});
  sync_.put("ATTACHMENT", "a1",
            {{"name", "big.bin"}, {"fileSize", 60 * 1024 * 1024}, {"contentType", "application/x-big"},
             {"workspaceId", "w1"}});
  sign_in("u1");
  ASSERT_EQ(on_runtime(start_sync(wiring_, key_of("u1"))), key_of("u1"));
  ASSERT_EQ(app_->offline_handlers().size(), 1u);
  const auto handler = app_->offline_handlers().front();
  const auto service = app_->sync_slot().service;
  ASSERT_TRUE(service);
  const auto store = service->disk().store();
  ASSERT_TRUE(eventually([&] {
    return store->entities().entity("ATTACHMENT", "a1").value_or(std::nullopt).has_value() &&
           store->entities().entity("PROJECTTASK", "t1").value_or(std::nullopt).has_value();
  })) << "the snapshot arrives";
  // The engine stands still from here, so what changes in the store is the calls' doing.
  app_->net.set(kernel::NetState::Offline);
  ASSERT_TRUE(eventually([&] { return !service->status().get().online; }));
  // A kept copy of the large attachment, an unsent edit of the page and a cached detail of the task.
  auto blob = service->disk().blobs().put_bytes(std::string(1000, 'x'));
  ASSERT_TRUE(blob);
  ASSERT_TRUE(store->with_tx([&](sync::store::Tx& tx) {
    return store->caches().put_content_tx(tx, "a1", std::nullopt, blob->sha256, 1000, true);
  }));
  sync::store::Change edit;
  edit.entity_type = "PAGE";
  edit.entity_id = "p1";
  edit.data = json::Json{{"title", "Mine"}};
  sync::disk::Disk disk = service->disk();
  ASSERT_TRUE(disk.change(std::move(edit)));
  ASSERT_TRUE(store->caches().put_detail("PROJECTTASK", "t1", std::nullopt, json::Json{{"id", "t1"}, {"title", "Task"}}));

  const std::string upload = "--B\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nw1\r\n"
                             "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                             "Content-Type: text/plain\r\n\r\nhi\r\n--B--\r\n";
  kernel::Headers form;
  form.set("content-type", "multipart/form-data; boundary=B");
  form.set("content-length", std::to_string(upload.size()));
  const kernel::RequestCtx ctx{std::string("win-1")};
  // An answer, or the body handed back: the same stream, not read from.
  auto answered = [&](kernel::AnswerOrBody got, const kernel::BodyStreamPtr& sent) {
    if (std::holds_alternative<kernel::HttpResponse>(got)) return true;
    EXPECT_EQ(std::get<kernel::BodyStreamPtr>(got), sent);
    auto chunk = on_runtime(sent->next());
    EXPECT_TRUE(chunk && *chunk && (*chunk)->starts_with("--B")) << "the body comes back unread";
    return false;
  };
  auto task_title = [&] {
    auto t1 = store->entities().entity("PROJECTTASK", "t1");
    return t1 && *t1 ? std::string(json::get_str((**t1).data, "title").value_or("")) : std::string("<none>");
  };
  int written = 0;
  const struct {
    const char* road;
    bool answers_while_active;
    std::function<bool()> call;  // whether the handler answered (or, for a follow-up, acted)
  } roads[] = {
      {"offline read", true,
       [&] { return on_runtime(handler->offline_read(ctx, "GET", kernel::Target("/v1/pages/p1"), {})).has_value(); }},
      {"offline write", true,
       [&] {
         return on_runtime(handler->offline_write(ctx, "PUT", kernel::Target("/v1/pages/p1"), {}, R"({"title":"New"})"))
             .has_value();
       }},
      {"offline upload", true,
       [&] {
         auto body = kernel::stream_from_bytes(upload);
         return answered(on_runtime(handler->offline_upload(ctx, "POST", kernel::Target("/v1/attachments"), form, body)),
                         body);
       }},
      {"online read of a large attachment", true,
       [&] {
         return on_runtime(handler->online_read(ctx, "GET", kernel::Target("/v1/attachments/a1/content?download=true"),
                                                {}))
             .has_value();
       }},
      {"amended read", true,
       [&] {
         return handler->amend_read(ctx, "GET", kernel::Target("/v1/pages/p1"), R"({"id":"p1","title":"Hello"})")
             .has_value();
       }},
      {"guarded online write", true,
       [&] {
         return on_runtime(handler->guard_online_write(ctx, "PUT", kernel::Target("/v1/pages/p1"), R"({"title":"Later"})"))
             .has_value();
       }},
      {"follow-up of an online write", true,
       [&] {
         const std::string title = "Sent " + std::to_string(++written);
         handler->after_online_write(ctx, "PUT", kernel::Target("/v1/project/task/t1"),
                                     json::dump(json::Json{{"title", title}}),
                                     json::dump(json::Json{{"id", "t1"}, {"title", title}}));
         return task_title() == title;
       }},
      // A small upload is the node's on either account: only the body coming back is seen here.
      {"online upload", false,
       [&] {
         auto body = kernel::stream_from_bytes(upload);
         return answered(on_runtime(handler->online_write(ctx, "POST", kernel::Target("/v1/attachments"), form, body)),
                         body);
       }},
  };
  for (const auto& r : roads) EXPECT_EQ(r.call(), r.answers_while_active) << "while u1 is active: " << r.road;

  sign_in("u2");
  const auto queued = store->queue().ops();
  ASSERT_TRUE(queued);
  const std::string title = task_title();
  for (const auto& r : roads) EXPECT_FALSE(r.call()) << "after the switch: " << r.road;
  EXPECT_EQ(store->queue().ops()->size(), queued->size()) << "nothing queued in the old account's store";
  EXPECT_EQ(task_title(), title);
}

TEST_F(AccountStartTest, AFailedStartLeavesNothingRegistered) {
  sign_in("u1");
  ASSERT_TRUE(on_runtime(start_sync(wiring_, key_of("u1"))));
  ASSERT_EQ(app_->offline_handlers().size(), 1u);
  sign_in("u2");
  // A file where the account's folder should be: its store cannot open.
  fs::create_directories(folder_of("u2").parent_path());
  std::ofstream(folder_of("u2")) << "not a folder";
  EXPECT_EQ(on_runtime(start_sync(wiring_, key_of("u2"))), key_of("u2"));
  EXPECT_TRUE(app_->offline_handlers().empty());
  EXPECT_FALSE(app_->sync_slot().service);
  EXPECT_FALSE(attached());
}

// A start tried again because another connection held the store: the program begins to stop during
// the pause, and the store is free when the pause ends. The tries end there; no service starts.
TEST_F(AccountStartTest, TheRetryOfABusyStartEndsWithTheProgram) {
  sign_in("u1");
  {
    auto disk = sync::disk::Disk::open(folder_of("u1"));
    ASSERT_TRUE(disk);
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((folder_of("u1") / "sync.db").c_str(), &holder), SQLITE_OK);
  for (const char* sql : {"PRAGMA locking_mode=EXCLUSIVE", "BEGIN EXCLUSIVE",
                          "INSERT OR REPLACE INTO meta(key, value) VALUES('held', '1')", "COMMIT"}) {
    ASSERT_EQ(sqlite3_exec(holder, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  std::promise<Identity> done;
  auto started = done.get_future();
  boost::asio::co_spawn(runtime_.executor(), start_sync(wiring_, key_of("u1")), [&done](std::exception_ptr e, Identity v) {
    if (e) done.set_exception(e);
    else done.set_value(std::move(v));
  });
  ASSERT_TRUE(eventually([&] { return app_->sync_slot().failure.has_value(); })) << "the first try failed";
  struct Reset {
    ~Reset() { stop_flag() = false; }
  } reset;
  stop_flag() = true;
  sqlite3_close(holder);
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(started.get(), key_of("u1"));
  EXPECT_FALSE(app_->sync_slot().service) << "no service started while the program ends";
  EXPECT_TRUE(app_->offline_handlers().empty());
  EXPECT_FALSE(attached());
}

TEST_F(AccountStartTest, TheWatcherActsOnADifferenceFromTheStartItWasGiven) {
  sign_in("u1");
  const Identity started = on_runtime(start_sync(wiring_, key_of("u1")));
  // Another account signed in after the start read the active account.
  sign_in("u2");
  watch_account(wiring_, started);
  poke_account();
  EXPECT_TRUE(eventually([&] { return attached_to("u2") && app_->offline_handlers().size() == 1; }));

  sessions_->logout(node_.origin());
  poke_account();
  EXPECT_TRUE(eventually([&] { return !app_->sync_slot().service && app_->offline_handlers().empty(); }))
      << "signing out stops everything";
  EXPECT_FALSE(attached());
}

// The steps before a start (the migrated store handed over, the earlier cache copied) acted on one
// account, and another one is active by the time the start reads it: starting that one would skip
// its steps for good. The start touches nothing, and the watcher prepares and starts the new one.
TEST_F(AccountStartTest, AStartForAnotherAccountThanThePreparedOneWaitsForTheWatcher) {
  const struct {
    std::string name;
    Identity prepared;
  } cases[] = {{"prepared while nobody was signed in", std::nullopt},
               {"prepared for u2", AccountKey{"u2", "x"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions_->logout(node_.origin());
    stop_account(*app_, wiring_.docs.get());
    sign_in("u1");
    EXPECT_EQ(on_runtime(start_sync(wiring_, c.prepared)), c.prepared);
    EXPECT_FALSE(app_->sync_slot().service);
    EXPECT_TRUE(app_->offline_handlers().empty());
    EXPECT_FALSE(attached());
  }
  watch_account(wiring_, std::nullopt);
  poke_account();
  EXPECT_TRUE(eventually([&] { return attached_to("u1") && app_->offline_handlers().size() == 1; }));

  // The service is let finish its first snapshot and is then stopped through the watcher, so no
  // store work of it is still under way when the test's runtime goes.
  EXPECT_TRUE(eventually([&] {
    auto disk = sync::disk::Disk::open(folder_of("u1"));
    return disk && disk->store()->entities().entity("PAGE", "p1").value_or(std::nullopt).has_value();
  }));
  sessions_->logout(node_.origin());
  poke_account();
  EXPECT_TRUE(eventually([&] { return !app_->sync_slot().service && app_->offline_handlers().empty(); }));
}

}  // namespace
}  // namespace q7::desktop::wiring
