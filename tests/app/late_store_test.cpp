// The late-bound content store of the documents: reads never wait, writes wait for an attachment
// (bounded), calls end on the store they began with, and a save made while the signed-in account
// changes enters neither account's queue.
#include "app/late_store.h"

#include "docs/sync_store.h"
#include "kernel/bearer.h"
#include "support/async.h"
#include "sync/disk_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace q7::desktop::wiring {
namespace {

using docs::content_store::ConflictAction;
using kernel::json::Json;
using q7::test::run_sync;
namespace fs = std::filesystem;

// The exact error text a write gets when no store takes it. The tests compare it in full, so a
// change of wording in the late store has to be made here too.
constexpr std::string_view kNoQueue = "очередь Диска ещё не подключена";
const std::string kId = "0a0b0c0d-0000-4000-8000-00000000000a";

// A store that answers every read with a mark and every write with its name.
class MarkStore final : public docs::content_store::ContentStore {
 public:
  // The name is the mark: a test tells which of several attached stores answered by looking for it
  // in the result.
  explicit MarkStore(std::string name) : name_(std::move(name)) {}
  std::optional<fs::path> content_path(std::string_view) override { return fs::path(name_); }
  std::optional<std::string> file_name(std::string_view) override { return name_; }
  std::optional<Json> details(std::string_view) override { return Json(name_); }
  std::optional<bool> on_server(std::string_view) override { return true; }
  std::optional<std::int64_t> content_version(std::string_view) override { return 1; }
  std::optional<std::int64_t> entity_version(std::string_view) override { return 2; }
  kernel::Task<docs::content_store::SaveResult> save_content(std::string, fs::path,
                                                             std::optional<std::int64_t>) override {
    // The arguments are ignored and the call succeeds without suspending, so any waiting seen in a
    // test comes from LateStore.
    co_return name_;
  }
  kernel::Task<docs::content_store::CreateResult> create_file(std::string, std::string, std::string,
                                                              fs::path) override {
    co_return name_;
  }
  kernel::Task<docs::content_store::ConflictsResult> conflicts() override {
    co_return std::vector<docs::content_store::Conflict>{
        docs::content_store::Conflict{name_, name_, {}, {}, ""}};
  }
  kernel::Task<docs::content_store::ResolveResult> resolve_conflict(std::string, ConflictAction) override {
    co_return docs::content_store::Resolved{name_, name_};
  }

 private:
  std::string name_;
};

TEST(LateStore, DetachedReadsAnswerNoneAndWritesGetThePlaceholderAfterTheWait) {
  // The 20 ms limit keeps the test short, because the writes below find no store and have to sit
  // out their wait.
  LateStore late(std::chrono::milliseconds(20));
  EXPECT_EQ(late.content_path(kId), std::nullopt);
  EXPECT_EQ(late.file_name(kId), std::nullopt);
  EXPECT_EQ(late.details(kId), std::nullopt);
  EXPECT_EQ(late.on_server(kId), std::nullopt);
  EXPECT_EQ(late.content_version(kId), std::nullopt);
  EXPECT_EQ(late.entity_version(kId), std::nullopt);
  // Each kind of call reports the missing store in its own form: a save gives the bare text, a
  // creation the same text inside an error object, the list of conflicts is a success with nothing
  // in it, and resolving a conflict fails with the kind Gone.
  EXPECT_EQ(run_sync(late.save_content(kId, "/f", 1)).error(), kNoQueue);
  EXPECT_EQ(run_sync(late.create_file("p", "FOLDER", "n", "/f")).error().text, kNoQueue);
  EXPECT_TRUE(run_sync(late.conflicts())->empty());
  EXPECT_EQ(run_sync(late.resolve_conflict(kId, ConflictAction::Copy)).error().kind,
            docs::content_store::ContentError::Kind::Gone);
}

TEST(LateStore, AttachedStoreAnswersAtOnceAndClearPutsThePlaceholderBack) {
  // A write wait far longer than any test: an attached store must not make anyone wait.
  LateStore late(std::chrono::hours(1));
  late.set(std::make_shared<MarkStore>("first"));
  // The second set() comes without a clear() in between and replaces the first store, so every
  // answer below has to carry "second".
  late.set(std::make_shared<MarkStore>("second"));
  EXPECT_EQ(late.file_name(kId), "second");
  EXPECT_EQ(late.on_server(kId), true);
  EXPECT_EQ(*run_sync(late.save_content(kId, "/f", 1)), "second");
  EXPECT_EQ(*run_sync(late.create_file("p", "FOLDER", "n", "/f")), "second");
  EXPECT_EQ(run_sync(late.conflicts())->size(), 1u);
  EXPECT_EQ(run_sync(late.resolve_conflict(kId, ConflictAction::Copy))->copy_name, "second");
  late.clear();
  // Reads go back to none at once. No write is tried after clear(), as it would wait for up to the
  // hour set above.
  EXPECT_EQ(late.file_name(kId), std::nullopt);
}

TEST(LateStore, AWaitingWriteGoesOnAsSoonAsAStoreIsAttached) {
  LateStore late(std::chrono::hours(1));
  boost::asio::io_context io;
  std::optional<docs::content_store::SaveResult> result;
  // The coroutine refers to late and result by reference. Both live in the test body, which does
  // not end before io.run() returns.
  boost::asio::co_spawn(
      io, [&]() -> kernel::Task<void> { result = co_await late.save_content(kId, "/f", 1); }, boost::asio::detached);
  // poll() runs what is ready and returns without blocking, so the save gets as far as its wait.
  // Calling run() here would block, because the store is attached only afterwards, on this same
  // thread.
  io.poll();
  EXPECT_FALSE(result.has_value());  // waiting
  late.set(std::make_shared<MarkStore>("attached"));
  // If set() did not wake the writer, the test would hang here on the one-hour limit instead of
  // finishing at once.
  io.run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(**result, "attached");
}

// A session whose signed-in account the test switches.
class SwitchSession final : public kernel::Session {
 public:
  // Public and changed directly by the test, which lets the session move to another account while
  // the attached store stays the same.
  std::string account = "u1";
  std::optional<boost::urls::url> node_url() const override {
    return boost::urls::url(*boost::urls::parse_uri("https://node.example"));
  }
  // No bearer is ever given. The tests look only at the local queues, so nothing has to be sent.
  kernel::Task<std::optional<kernel::Bearer>> bearer() override { co_return std::nullopt; }
  std::optional<std::string> account_id() const override { return account; }
};

class LateStoreSwitch : public ::testing::Test {
 protected:
  // Opens a disk in the given folder and fills it with what a save needs to find: the attachment
  // kId in "w" and a role there. Both accounts get the same content, so a save is refused or
  // accepted because of the account and not because the file is unknown to one of them.
  static sync::disk::Disk open(const fs::path& dir) {
    auto disk = sync::disk::Disk::open(dir);
    EXPECT_TRUE(disk.has_value());
    auto& store = *disk->store();
    // The last argument, 3, is the number the saves below pass along with the edit.
    sync::test::put_all(store, {sync::test::entity("ATTACHMENT", kId, Json{{"fileName", "a.txt"}}, "w", "w", 3)});
    auto role = store.with_tx([&](sync::store::Tx& tx) { return store.entities().set_role_tx(tx, "w", "MEMBER"); });
    EXPECT_TRUE(role.has_value());
    return std::move(*disk);
  }
  // Belongs to the fixture, so it outlives the Disk objects that a test body opens inside it.
  sync::test::TempDir dir_;
};

TEST_F(LateStoreSwitch, ASaveDuringASwitchEntersNeitherQueue) {
  sync::disk::Disk first = open(dir_ / "u1");
  sync::disk::Disk second = open(dir_ / "u2");
  auto session = std::make_shared<SwitchSession>();
  LateStore late(std::chrono::milliseconds(20));
  late.set(std::make_shared<docs::sync_store::SyncStore>(first, docs::sync_store::Account{"u1", "https://node.example"},
                                                         session));
  const fs::path edit = dir_ / "edit.txt";
  {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // save finds the whole text in the file.
    std::ofstream(edit) << "edited";
  }
  // The session names the new account while the late store still forwards to the old one.
  session->account = "u2";
  auto during = run_sync(late.save_content(kId, edit, 3));
  ASSERT_FALSE(during.has_value());
  // The caller gets the same text as when no store is attached, although the store of u1 is still
  // set.
  EXPECT_EQ(during.error(), kNoQueue);
  // Both queues are checked, since refusing the save for u1 must not turn into a silent save for
  // u2.
  EXPECT_TRUE(first.store()->queue().ops()->empty());
  EXPECT_TRUE(second.store()->queue().ops()->empty());

  // Once the wiring has attached the new account's store, the edit is saved there.
  late.clear();
  late.set(std::make_shared<docs::sync_store::SyncStore>(second, docs::sync_store::Account{"u2", "https://node.example"},
                                                         session));
  // The same edit with the same arguments now succeeds. Only the attached store has changed, and
  // it names the same account as the session.
  auto after = run_sync(late.save_content(kId, edit, 3));
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_TRUE(first.store()->queue().ops()->empty());
  EXPECT_EQ(second.store()->queue().ops()->size(), 1u);
}

}  // namespace
}  // namespace q7::desktop::wiring
