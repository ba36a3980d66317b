// The content store over a real account store (`Disk`): reads of attachment records and contents,
// the conflicts of attachments with their names and the mapping of the user's choice, and the
// refusal of writes while another account is signed in.
#include "docs/sync_store.h"

#include "docs/constants.h"
#include "docs/content_store.h"
#include "docs_fixture.h"
#include "kernel/uuid.h"
#include "support/async.h"
#include "sync/disk_fixture.h"

#include <gtest/gtest.h>

namespace q7::docs::test {
namespace {

using kernel::json::Json;
using q7::test::run_sync;
using sync::store::ConflictKind;
using sync_store::SyncStore;

// Written without a trailing slash, while SetUp signs in with one added. The writes in these tests
// pass the account check only because the two spellings count as the same node.
constexpr std::string_view kServer = "https://node.example";
// The three ids parse as UUIDs, which an attachment needs for its conflict to be listed; the
// conflicts test adds one id that does not parse to show the difference.
const std::string kSyncStoreA = "0a0b0c0d-0000-4000-8000-00000000000a";
const std::string kSyncStoreB = "0a0b0c0d-0000-4000-8000-00000000000b";
const std::string kC = "0a0b0c0d-0000-4000-8000-00000000000c";

// Puts a SyncStore for user u1 over the fixture's real store. Rows are planted underneath it,
// queue operations by plain SQL and conflicts through the store, and the tests then read them back
// through docs_.
class SyncStoreTest : public sync::test::DiskTest {
 protected:
  // The base set-up runs first because the store and disk it prepares are used by the lines after
  // it. The session is signed in as the same user and node that the SyncStore is bound to, so
  // writes are allowed until a test signs in as someone else.
  void SetUp() override {
    DiskTest::SetUp();
    session_->sign_in(std::string(kServer) + "/", "u1");
    set_role_tx("w", "MEMBER");
    docs_ = std::make_shared<SyncStore>(disk(), sync_store::Account{"u1", std::string(kServer)}, session_);
  }

  // A queued operation written as a row; its sequence number.
  std::int64_t add_op(std::string_view id, std::string_view operation, std::string_view state = "pending",
                      std::optional<std::string> blob = std::nullopt) {
    // The insert goes past the queue's own methods, so a test can have any operation in any state,
    // such as a failed CREATE, without playing out the steps that lead there. The lock is held
    // until the return, so the row id read at the end belongs to this insert.
    auto lock = sync::test::main_conn(store());
    auto done = lock->execute(
        "INSERT INTO ops(op_id,entity_type,entity_id,operation,blob,workspace_id,state,attempts,created_at) "
        "VALUES(?1,'ATTACHMENT',?2,?3,?4,'w',?5,0,1000)",
        sync::store::new_local_id(), id, operation, blob, state);
    EXPECT_TRUE(done.has_value());
    // The row id serves as the sequence number: op() looks the row up by seq with this very value.
    return lock->last_insert_rowid();
  }
  sync::store::Op op(std::int64_t seq) {
    auto read = sync::test::main_conn(store())->query_row("SELECT * FROM ops WHERE seq=?1", sync::store::op_row, seq);
    EXPECT_TRUE(read.has_value());
    // A failed read has already been reported by the expectation; the empty operation just lets
    // the helper return without touching a missing value.
    return read ? *read : sync::store::Op{};
  }
  // A missing server value stands for a conflict that carries no copy from the node. The version
  // defaults to 9, unlike the 3 that attachment() gives the row, so a test can tell which of the
  // two was reported.
  void conflict_on(std::int64_t seq, ConflictKind kind, std::optional<Json> server,
                   std::optional<std::int64_t> version = 9) {
    // The conflict is recorded from the operation as read back from its row, so add_op must come
    // first. A failed assertion leaves this helper but not the test that called it.
    auto id = store().conflicts().record_conflict(op(seq), version, server, std::nullopt, kind);
    ASSERT_TRUE(id.has_value()) << id.error().message();
  }
  // Stores the row in workspace w, the one SetUp gives a role in. Passing no version makes an
  // attachment the node has not confirmed, which on_server() answers with false.
  void attachment(const std::string& id, Json data, std::optional<std::int64_t> version = 3) {
    sync::test::put_all(store(), {sync::test::entity("ATTACHMENT", id, std::move(data), "w", "w", version)});
  }

  // The SyncStore shares this object, so a sign-in or sign-out made later in a test is seen by its
  // next write.
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  std::shared_ptr<SyncStore> docs_;
};

// Reads tolerate odd data: a blank name is passed over, a value of the wrong shape gives no
// fields, and an unknown id gives nothing at all.
TEST_F(SyncStoreTest, FileNamesAndDetails) {
  // The original name is three spaces, so file_name() falls through to fileName and returns it
  // with its leading space kept. The two dates cover a number and a text that is no date.
  attachment(kSyncStoreA, Json{{"originalFileName", "   "}, {"fileName", " a.docx"}, {"createdAt", 0},
                      {"updatedAt", "yesterday"}});
  // An array where an object belongs: file_name() finds nothing, and details() still answers with
  // the id and the row's version.
  attachment(kSyncStoreB, Json::array({1, 2}));
  // The data carries its own version, 77, beside the row's 3, to show which one details() prefers.
  attachment(kC, Json{{"name", "c"}, {"version", 77}, {"fileSize", 5}, {"createdAt", 1500}});
  EXPECT_EQ(docs_->file_name(kSyncStoreA), " a.docx");
  EXPECT_EQ(docs_->file_name(kSyncStoreB), std::nullopt);
  EXPECT_EQ(docs_->file_name("0a0b0c0d-0000-4000-8000-0000000000ff"), std::nullopt);

  // The number 0 is read as milliseconds since 1970 and becomes a date text, while the text
  // "yesterday" passes through unchanged. The version 3 comes from the row, as the data has none.
  // The blank original name is still reported here, though file_name() skips it.
  EXPECT_EQ(docs_->details(kSyncStoreA),
            (Json{{"id", kSyncStoreA}, {"originalFileName", "   "}, {"fileName", " a.docx"}, {"version", 3},
                  {"createdAt", "1970-01-01T00:00:00Z"}, {"updatedAt", "yesterday"}}));
  EXPECT_EQ(docs_->details(kSyncStoreB), (Json{{"id", kSyncStoreB}, {"version", 3}}));
  // The data's 77 wins over the row's 3. 1500 milliseconds become 1.5 seconds, written with no
  // trailing zeros.
  EXPECT_EQ(docs_->details(kC), (Json{{"id", kC}, {"name", "c"}, {"version", 77}, {"fileSize", 5},
                                      {"createdAt", "1970-01-01T00:00:01.5Z"}}));
  EXPECT_EQ(docs_->entity_version(kSyncStoreA), 3);
  EXPECT_EQ(docs_->details("0a0b0c0d-0000-4000-8000-0000000000ff"), std::nullopt);
}

TEST_F(SyncStoreTest, ContentsAndWhetherTheNodeHasTheAttachment) {
  attachment(kSyncStoreA, Json{{"fileName", "a.txt"}});
  attachment(kSyncStoreB, Json{{"fileName", "b.txt"}}, std::nullopt);
  // A row with a name but no stored bytes has neither a path nor a content version.
  EXPECT_EQ(docs_->content_path(kSyncStoreA), std::nullopt);
  EXPECT_EQ(docs_->content_version(kSyncStoreA), std::nullopt);

  const fs::path edited = dir_ / "edit.txt";
  write_file(edited, "new text");
  // The 3 is the version the edit was based on, and content_version() reports it for the new bytes
  // afterwards. The save also queues an operation, which the first DELETE below clears away.
  auto saved = run_sync(docs_->save_content(kSyncStoreA, edited, 3));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_FALSE(saved->empty());
  auto path = docs_->content_path(kSyncStoreA);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(read_file(*path), "new text");
  EXPECT_EQ(docs_->content_version(kSyncStoreA), 3);
  // "new text" is 8 bytes; the row had no fileSize before, so the save itself put it there.
  EXPECT_EQ(docs_->details(kSyncStoreA)->at("fileSize"), 8);

  EXPECT_EQ(docs_->on_server(kSyncStoreA), true);  // a queued content change leaves it on the node
  EXPECT_EQ(docs_->on_server(kSyncStoreB), false);  // no version
  EXPECT_EQ(docs_->on_server("0a0b0c0d-0000-4000-8000-0000000000ff"), std::nullopt);
  // The row still has version 3, yet an unfinished CREATE in the queue outweighs it: the node
  // cannot have an attachment whose creation is still waiting, under way or given up.
  for (std::string_view state : {"pending", "inflight", "failed"}) {
    exec("DELETE FROM ops");
    add_op(kSyncStoreA, "CREATE", state);
    EXPECT_EQ(docs_->on_server(kSyncStoreA), false) << state;
  }
  // A CREATE that is done or in conflict no longer counts against the node, so the answer falls
  // back to the row's version.
  for (std::string_view state : {"done", "conflict"}) {
    exec("DELETE FROM ops");
    add_op(kSyncStoreA, "CREATE", state);
    EXPECT_EQ(docs_->on_server(kSyncStoreA), true) << state;
  }
}

TEST_F(SyncStoreTest, ConflictsOfAttachmentsWithTheirNames) {
  // These five bytes back the content operation on the first attachment, and their size is what
  // its conflict shows for the local copy.
  auto blob = disk().blobs().put_bytes("12345");
  ASSERT_TRUE(blob.has_value());
  attachment(kSyncStoreA, Json{{"fileName", "local.docx"}});
  attachment(kSyncStoreB, Json{{"fileName", "6f9619ff-8b86-4011-b42d-00c04fc964ff.docx"}, {"title", "entity title"}});
  attachment(kC, Json{{"fileName", "x.BIN"}});
  // Two distractors. The first id is no UUID, so its conflict below must be left out of the list.
  // The second is a page that shares the first attachment's id and must not be mistaken for it.
  sync::test::put_all(store(), {sync::test::entity("ATTACHMENT", "not-a-uuid", Json::object(), "w", "w", 1),
                                sync::test::entity("PAGE", kSyncStoreA, Json::object(), "w", "w", 1)});
  // The node's name is taken before the local one and trimmed, so " server.docx " is shown as
  // "server.docx" and not "local.docx".
  conflict_on(add_op(kSyncStoreA, "CONTENT", "conflict", blob->sha256), ConflictKind::BothEdited,
              Json{{"originalFileName", " server.docx "}});
  conflict_on(add_op(kSyncStoreB, "UPDATE", "conflict"), ConflictKind::BothEdited, Json{{"fileName", "y.bin"}});
  // Neither a node copy nor a version, and a local name ending in ".BIN": nothing here is fit to
  // show, so the id stands in for the name.
  conflict_on(add_op(kC, "UPDATE", "conflict"), ConflictKind::DeletedOnServer, std::nullopt, std::nullopt);
  conflict_on(add_op("not-a-uuid", "UPDATE", "conflict"), ConflictKind::BothEdited, std::nullopt);
  exec("UPDATE conflicts SET entity_type='attachment' WHERE entity_id='" + kC + "'");
  // Gives the conflicts one fixed time, so the date in the first entry can be compared exactly.
  exec("UPDATE conflicts SET created_at=0");

  auto listed = run_sync(docs_->conflicts());
  ASSERT_TRUE(listed.has_value()) << listed.error().what();
  const std::vector<content_store::Conflict>& list = *listed;
  // Four conflicts were recorded and three are listed; the one whose id is not a UUID is dropped
  // without failing the rest.
  ASSERT_EQ(list.size(), 3u);
  // In order: the id, the trimmed name from the node, version 9 from conflict_on's default, the 5
  // bytes of the blob, and the time set to zero above.
  EXPECT_EQ(list[0], (content_store::Conflict{kSyncStoreA, "server.docx", 9, 5, "1970-01-01T00:00:00Z"}));
  // The server's ".bin" name and the entity's UUID-named file do not count: the entity's title does.
  EXPECT_EQ(list[1].display_name, "entity title");
  EXPECT_EQ(list[1].local_copy_size, std::nullopt);
  // Lower-case type is listed; no name anywhere gives the id.
  EXPECT_EQ(list[2].attachment_id, kC);
  EXPECT_EQ(list[2].display_name, kC);
  EXPECT_EQ(list[2].server_version, std::nullopt);
}

TEST_F(SyncStoreTest, ChoicesMapToResolutionsAndASecondResolutionFindsNothing) {
  attachment(kSyncStoreA, Json{{"fileName", "a.docx"}});
  attachment(kSyncStoreB, Json{{"fileName", "b.docx"}});
  // The kind decides which choices a conflict offers, so the two kinds here lead to different
  // answers for the same Overwrite.
  conflict_on(add_op(kSyncStoreA, "UPDATE", "conflict"), ConflictKind::DeletedOnServer, std::nullopt);
  conflict_on(add_op(kSyncStoreB, "UPDATE", "conflict"), ConflictKind::AccessLost, std::nullopt);

  // Overwrite on a conflict that offers keep_both and keep_server only: keep both.
  auto kept = run_sync(docs_->resolve_conflict(kSyncStoreA, content_store::ConflictAction::Overwrite));
  ASSERT_TRUE(kept.has_value()) << kept.error().what();
  EXPECT_TRUE(kept->copy_attachment_id.has_value());
  EXPECT_TRUE(kept->copy_name.has_value());
  EXPECT_EQ(one<std::string>("SELECT resolution FROM conflicts WHERE entity_id='" + kSyncStoreA + "'"), "KeepBoth");
  // The first call has closed the conflict, so repeating it must say that it is gone and not make
  // a second copy.
  auto again = run_sync(docs_->resolve_conflict(kSyncStoreA, content_store::ConflictAction::Overwrite));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, content_store::ContentError::Kind::Gone);
  EXPECT_EQ(again.error().what(), "конфликта уже нет");

  // A choice the conflict does not offer.
  for (auto action : {content_store::ConflictAction::Copy, content_store::ConflictAction::Overwrite}) {
    auto refused = run_sync(docs_->resolve_conflict(kSyncStoreB, action));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, content_store::ContentError::Kind::Failed);
    EXPECT_EQ(refused.error().text, "такой выбор для этого конфликта недоступен");
  }
  auto server = run_sync(docs_->resolve_conflict(kSyncStoreB, content_store::ConflictAction::Server));
  ASSERT_TRUE(server.has_value()) << server.error().what();
  // Taking the node's side makes no copy, so the result is empty, unlike the one for keeping both
  // above.
  EXPECT_EQ(*server, content_store::Resolved{});
  EXPECT_TRUE(run_sync(docs_->conflicts())->empty());
}

// A store that cannot be read answers an error, never the empty list that would tell the user no
// conflict waits; once it reads again, the conflict is listed.
TEST_F(SyncStoreTest, AConflictListThatCannotBeReadIsAnErrorNotAnEmptyList) {
  struct Case {
    std::string name;
    std::string break_sql;
    std::string mend_sql;
  };
  // The two ways to fail differ: without the table the query itself fails, while the text 'nine'
  // in server_version lets the query run and fails on reading the row. That second kind could
  // easily be skipped as one bad row, which would hide the conflict.
  const std::vector<Case> cases = {
      {"the table is gone", "ALTER TABLE conflicts RENAME TO conflicts_away",
       "ALTER TABLE conflicts_away RENAME TO conflicts"},
      {"a row does not read", "UPDATE conflicts SET server_version='nine'", "UPDATE conflicts SET server_version=9"},
  };
  attachment(kSyncStoreA, Json{{"fileName", "a.docx"}});
  conflict_on(add_op(kSyncStoreA, "UPDATE", "conflict"), ConflictKind::BothEdited, Json{{"fileName", "a.docx"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.break_sql);
    auto listed = run_sync(docs_->conflicts());
    // The text after the assertion is evaluated only if it fails, that is, when a list did come
    // back, so reading its size is valid there.
    ASSERT_FALSE(listed.has_value()) << listed->size() << " conflicts listed";
    EXPECT_EQ(listed.error().kind, content_store::ContentError::Kind::Failed);
    EXPECT_FALSE(listed.error().text.empty());
    // Undone before the next case, which needs the table under its own name again and a single
    // conflict in it.
    exec(c.mend_sql);
    auto again = run_sync(docs_->conflicts());
    ASSERT_TRUE(again.has_value()) << again.error().what();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().attachment_id, kSyncStoreA);
  }
}

TEST_F(SyncStoreTest, WritesWaitForTheirOwnAccount) {
  // create_file() needs a parent that exists in the store; the last lines of the test show that a
  // missing one is refused.
  sync::test::put_all(store(), {sync::test::entity("FOLDER", "f", Json::object(), "w", "w", 1)});
  attachment(kSyncStoreA, Json{{"fileName", "a.txt"}});
  const fs::path file = dir_ / "new.txt";
  write_file(file, "bytes");

  // Signed in as another account (or signed out): both writes refused as the placeholder refuses.
  for (auto sign : std::vector<std::function<void()>>{[&] { session_->sign_in("https://node.example", "u2"); },
                                                       [&] { session_->sign_in("https://other.example", "u1"); },
                                                       [&] { session_->sign_out(); }}) {
    // The cases are another user on the same node, the same user on another node, and nobody. User
    // and node must both match, so checking one of them would let a case through.
    sign();
    auto saved = run_sync(docs_->save_content(kSyncStoreA, file, 3));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), kNoQueueText);
    auto made = run_sync(docs_->create_file("f", "FOLDER", "n.txt", file));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text, kNoQueueText);
    // A refused write must leave no operation behind, or it could be sent later under the wrong
    // account.
    EXPECT_TRUE(queued().empty());
  }

  // The scheme's letter case and the extra slashes do not make another account, so the write that
  // was just refused now goes through.
  session_->sign_in("HTTPS://node.example//", "u1");
  auto made = run_sync(docs_->create_file("f", "FOLDER", "n.txt", file));
  ASSERT_TRUE(made.has_value()) << made.error().what();
  EXPECT_TRUE(kernel::parse_uuid(*made).has_value());
  EXPECT_EQ(docs_->file_name(*made), "n.txt");
  auto refused = run_sync(docs_->create_file("missing", "FOLDER", "n.txt", file));
  EXPECT_FALSE(refused.has_value());
}

TEST(NoQueue, EveryReadAbsentWritesRefused) {
  content_store::NoQueue q;
  const std::string id = kSyncStoreA;
  EXPECT_EQ(q.content_path(id), std::nullopt);
  EXPECT_EQ(q.file_name(id), std::nullopt);
  EXPECT_EQ(q.details(id), std::nullopt);
  EXPECT_EQ(q.on_server(id), std::nullopt);
  EXPECT_EQ(q.content_version(id), std::nullopt);
  EXPECT_EQ(q.entity_version(id), std::nullopt);
  EXPECT_EQ(run_sync(q.save_content(id, "/x", 1)).error(), "очередь Диска ещё не подключена");
  EXPECT_EQ(run_sync(q.create_file("p", "FOLDER", "n", "/x")).error().text, "очередь Диска ещё не подключена");
  EXPECT_TRUE(run_sync(q.conflicts())->empty());
  EXPECT_EQ(run_sync(q.resolve_conflict(id, content_store::ConflictAction::Copy)).error().kind,
            content_store::ContentError::Kind::Gone);
}

}  // namespace
}  // namespace q7::docs::test
