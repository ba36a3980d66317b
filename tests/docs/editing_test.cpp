// Editing attachments over a real account store and the simulated node: checkout from the node or
// the local copy with the failures a checkout answers, saving an editor's file (queued, unchanged,
// refused), release, the change notice, and the sweep under a test clock.
#include "docs/constants.h"
#include "docs/content_store.h"
#include "docs/docs.h"
#include "docs/sync_store.h"
#include "docs_fixture.h"
#include "kernel/digest.h"
#include "support/async.h"
#include "support/node_faults.h"
#include "support/sim_docs.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/disk_fixture.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace q7::docs::test {
namespace {

using kernel::HttpResponse;
using kernel::json::Json;
using q7::test::run_sync;

const std::string kEditingA = "0a0b0c0d-0000-4000-8000-0000000000a1";
const std::string kB = "0a0b0c0d-0000-4000-8000-0000000000b2";

// Each test gets its own simulated node, a disk store for account "u1" and a Docs over both.
// attachment() tells only the local store about a file and on_node() tells only the node, so a
// test decides which side knows what before it calls checkout() or changed().
class EditingTest : public sync::test::DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    session_->sign_in(node_.origin(), "u1");
    set_role_tx("w", "MEMBER");
    // The store is bound to the account and server signed in above, the same pair that sessions
    // carry as origin + "#u1".
    store_ = std::make_shared<sync_store::SyncStore>(disk(), sync_store::Account{"u1", node_.origin()}, session_);
    rebuild(store_);
  }
  // Swaps the content store and builds a new Docs over the same data folder. Sessions already
  // written to the file are read again, while hooks set on the former Docs, such as after_snapshot
  // or clock, are gone.
  void rebuild(std::shared_ptr<content_store::ContentStore> store) {
    content_ = std::move(store);
    docs_ = make_docs(ctx(), content_);
  }
  kernel::KernelCtx ctx() { return test_ctx(dir_ / "data", session_, net_); }
  // A second Docs over the same folder knows just what reached the sessions file, so tests use it
  // to look past the memory of docs_.
  std::shared_ptr<Docs> fresh_docs() { return make_docs(ctx(), content_); }
  // An attachment the local store knows, in workspace "w".
  void attachment(const std::string& id, Json data, std::optional<std::int64_t> version) {
    sync::test::put_all(store(), {sync::test::entity("ATTACHMENT", id, std::move(data), "w", "w", version)});
  }
  // The same attachment on the node, with content.
  std::int64_t on_node(const std::string& id, std::string bytes, Json data = Json::object()) {
    sync_.put("ATTACHMENT", id, std::move(data));
    // The version returned here is what a checkout from the node should record as the base of
    // later edits.
    return sync_.set_content(id, std::move(bytes));
  }
  static std::string text(const HttpResponse& r) {
    // The body is a variant; one that holds no string reads as empty text, which lets failed
    // assertions print it without throwing.
    auto* s = std::get_if<std::string>(&r.body);
    return s ? *s : std::string();
  }
  // Text that does not parse becomes JSON null, so a comparison with the expected object fails
  // instead of throwing.
  static Json json_of(const HttpResponse& r) { return kernel::json::parse(text(r)).value_or(Json(nullptr)); }
  HttpResponse checkout(const std::string& id) { return run_sync(docs::checkout(docs_, id, std::nullopt)); }
  HttpResponse changed(const std::string& id) { return run_sync(docs::changed(docs_, id, std::nullopt)); }
  // Check the status first: a refused checkout answers with an error code alone and has no path.
  fs::path path_of(const HttpResponse& r) { return fs::path(json_of(r).value("path", std::string())); }
  // Other operations in the account's queue are left out, so the counts in the tests speak of
  // saved contents alone.
  std::vector<sync::store::Op> contents_queued() {
    std::vector<sync::store::Op> out;
    for (auto& op : queued()) {
      if (op.operation == sync::store::Operation::Content) out.push_back(op);
    }
    return out;
  }

  // Declared before the two helpers below, which are built on it: members are constructed in this
  // order and destroyed in reverse.
  q7::test::SimNode node_;
  q7::test::SimSync sync_{node_};
  q7::test::SimDocs sim_docs_{node_};
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  // Contexts subscribe to this value, so setting it in a test also reaches a Docs that was built
  // earlier.
  kernel::Watch<kernel::NetState> net_{kernel::NetState::Online};
  std::shared_ptr<sync_store::SyncStore> store_;
  std::shared_ptr<content_store::ContentStore> content_;
  std::shared_ptr<Docs> docs_;
};

TEST_F(EditingTest, CheckoutFromTheNodeSaveQueuesOnceWithTheBaseThenReleaseAndReuse) {
  const std::int64_t v = on_node(kEditingA, "first text", {{"originalFileName", "Отчёт.docx"}, {"contentType", "x/doc"}});
  attachment(kEditingA, {{"fileName", "a.bin"}}, v);

  HttpResponse out = checkout(kEditingA);
  ASSERT_EQ(out.status, 200) << text(out);
  const fs::path file = path_of(out);
  // The name is the node's originalFileName, not the "a.bin" of the local store, and the file lies
  // in a folder named after the attachment.
  EXPECT_EQ(file, docs_->checkouts / kEditingA / "Отчёт.docx");
  EXPECT_EQ(json_of(out)["contentType"], "x/doc");
  EXPECT_EQ(json_of(out)["size"], 10);
  EXPECT_EQ(read_file(file), "first text");
  EXPECT_EQ(entries(file.parent_path()), std::vector<std::string>{"Отчёт.docx"}) << "no temporary sibling left";

  write_file(file, "edited text");
  HttpResponse saved = changed(kEditingA);
  ASSERT_EQ(saved.status, 200) << text(saved);
  EXPECT_EQ(json_of(saved), (Json{{"attachmentId", kEditingA}, {"queued", true}, {"size", 11}}));
  auto ops = contents_queued();
  ASSERT_EQ(ops.size(), 1u);
  // The queued save carries the version the editor started from, not a newer one looked up at save
  // time.
  EXPECT_EQ(ops[0].base_version, v);

  // The same bytes again: nothing more is queued, the answer is the same.
  EXPECT_EQ(changed(kEditingA).status, 200);
  EXPECT_EQ(contents_queued().size(), 1u);
  EXPECT_FALSE(docs_->sessions.get(kEditingA)->has_unsaved_changes());

  EXPECT_EQ(run_sync(release(docs_, kEditingA)).status, 204);
  // A released session leaves the list, but its record and file stay, which is what lets the
  // second checkout below reuse them.
  EXPECT_EQ(text(run_sync(sessions(docs_))), "[]");
  EXPECT_EQ(run_sync(release(docs_, kB)).status, 404);

  HttpResponse again = checkout(kEditingA);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(path_of(again), file);
  EXPECT_EQ(json_of(again)["contentType"], nullptr) << "a reused session";
  // The node still holds "first text", so finding the edit here shows that reuse does not download
  // over the user's work.
  EXPECT_EQ(read_file(file), "edited text") << "the file is not written again";
  // Reopening clears the release time; otherwise the sweep would count the age of a file that is
  // in use again.
  EXPECT_FALSE(docs_->sessions.get(kEditingA)->released_at.has_value());
  EXPECT_TRUE(entries(docs_->incoming).empty());
}

TEST_F(EditingTest, CheckoutFromTheLocalCopyWhileOffline) {
  attachment(kEditingA, {{"fileName", "notes.txt"}}, 4);
  write_file(dir_ / "seed", "local bytes");
  // The local copy is stored as version 4, and the session's base version below must come from it,
  // since the node was never given this attachment.
  ASSERT_TRUE(run_sync(store_->save_content(kEditingA, dir_ / "seed", 4)).has_value());
  net_.set(kernel::NetState::Offline);
  HttpResponse out = checkout(kEditingA);
  ASSERT_EQ(out.status, 200) << text(out);
  EXPECT_EQ(read_file(path_of(out)), "local bytes");
  EXPECT_EQ(docs_->sessions.get(kEditingA)->base_version, 4);
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(EditingTest, CheckoutFailures) {
  on_node(kB, "gone soon");
  // The node knew this attachment and then lost it, which answers 410, while kEditingA was never
  // put there and answers 404.
  sync_.remove("ATTACHMENT", kB);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string id;
    std::uint16_t status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no server", [&] { session_->sign_out(); }, kEditingA, 409, "NO_SERVER"},
      {"offline", [&] { net_.set(kernel::NetState::Offline); }, kEditingA, 409, "OFFLINE_NO_LOCAL_COPY"},
      {"unknown to the node", [] {}, kEditingA, 404, "ATTACHMENT_NOT_FOUND"},
      {"content gone", [] {}, kB, 410, "ERR_ATTACHMENT_CONTENT_GONE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier rows sign out or go offline, so both states are restored before the row makes its
    // own change.
    session_->sign_in(node_.origin(), "u1");
    net_.set(kernel::NetState::Online);
    c.arrange();
    HttpResponse out = checkout(c.id);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(json_of(out), (Json{{"error", c.code}}));
    EXPECT_EQ(docs_->sessions.get(c.id), std::nullopt) << "no session stored";
  }
}

// The table of node answers that are not the whole file: none opens an editor session, none leaves a
// file where the editor would open it, with or without the node's details of the file.
TEST_F(EditingTest, AnAnswerThatIsNotTheWholeFileOpensNoSession) {
  const std::string bytes = "the whole document";
  const std::int64_t v = on_node(kEditingA, bytes, {{"originalFileName", "a.docx"}});
  attachment(kEditingA, {{"fileName", "a.docx"}}, v);
  const std::string content = "/v1/attachments/" + kEditingA + "/content";
  const std::string details = "/v1/attachments/" + kEditingA + "/details";
  for (const bool with_details : {true, false}) {
    for (const auto& row : q7::test::node_fault_rows()) {
      SCOPED_TRACE(std::string(row.what) + (with_details ? ", with details" : ", without details"));
      // The fault is scripted anew for each row; by the final checkout the scripts no longer apply
      // and the node sends the whole text.
      node_.script({"GET", content, q7::test::faulty(row.fault, q7::test::SimResponse::text(200, bytes)), 1});
      if (!with_details) {
        // Neither from the node nor from the answers kept of it.
        node_.script({"GET", details, q7::test::SimResponse::text(500, "down"), 1});
        fs::remove_all(docs_->node.cache_dir());
      }
      HttpResponse out = checkout(kEditingA);
      EXPECT_EQ(out.status, 409) << text(out);
      EXPECT_EQ(json_of(out), (Json{{"error", "CONTENT_UNAVAILABLE"}}));
      EXPECT_EQ(docs_->sessions.get(kEditingA), std::nullopt) << "no session stored";
      // entries() gives an empty list for a missing folder too, so this holds whether or not the
      // checkout got as far as creating it.
      EXPECT_TRUE(entries(docs_->checkouts / kEditingA).empty()) << "no file left for an editor";
      // A broken answer is a fault of that one file and must not switch the application to
      // offline.
      EXPECT_EQ(net_.get(), kernel::NetState::Online);
    }
  }
  // The whole answer opens the session.
  HttpResponse out = checkout(kEditingA);
  // The same attachment opens after all those failures, so none of them left anything behind that
  // blocks a retry.
  ASSERT_EQ(out.status, 200) << text(out);
  EXPECT_EQ(read_file(path_of(out)), bytes);
}

TEST_F(EditingTest, AnotherAccountsSessionBlocksOnlyWhileItHoldsAnEdit) {
  const std::int64_t v = on_node(kEditingA, "node text");
  attachment(kEditingA, {{"fileName", "a.txt"}}, v);
  const fs::path theirs = docs_->checkouts / kEditingA / "old.txt";
  write_file(theirs, "their edit");
  // The record belongs to "u2" and has no saved fingerprint, so the file on disk counts as an
  // unsaved edit.
  EditorSession other{kEditingA, node_.origin(), theirs,       "2026-01-01T00:00:00Z",
                      1,         std::nullopt,   std::nullopt, node_.origin() + "#u2"};
  ASSERT_TRUE(docs_->sessions.put(other).has_value());

  HttpResponse blocked = checkout(kEditingA);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(json_of(blocked), (Json{{"error", "OTHER_ACCOUNT_EDITING"}}));
  EXPECT_EQ(read_file(theirs), "their edit");
  EXPECT_EQ(changed(kEditingA).status, 409) << "a change notice of another account's session";
  EXPECT_EQ(run_sync(release(docs_, kEditingA)).status, 204) << "released without saving";
  EXPECT_EQ(read_file(theirs), "their edit");

  // With the fingerprint equal to the file there is no edit left to lose, and the next checkout
  // may take the attachment over. Storing the record again also undoes the release above, so it is
  // the fingerprint that makes the difference.
  other.saved = fingerprint(theirs);
  ASSERT_TRUE(docs_->sessions.put(other).has_value());
  HttpResponse taken = checkout(kEditingA);
  ASSERT_EQ(taken.status, 200) << text(taken);
  EXPECT_FALSE(fs::exists(theirs)) << "the other account's unedited file goes";
  EXPECT_EQ(docs_->sessions.get(kEditingA)->account, node_.origin() + "#u1");
  // The other account's text must never enter this account's queue, neither by its change notice
  // nor by the takeover.
  EXPECT_TRUE(contents_queued().empty());
}

TEST_F(EditingTest, SaveOutcomes) {
  attachment(kEditingA, {{"fileName", "a.txt"}}, 2);
  const fs::path file = docs_->checkouts / kEditingA / "a.txt";
  struct Case {
    std::string name;
    std::string bytes;
    bool growing;
    bool store_attached;
    SaveOutcome expected;
  };
  // The expected outcome lists kind, size, status and error code. A refusal reports size 0 even
  // when the file has bytes, and the queued row reports the 4 bytes of "abcd".
  const std::vector<Case> cases = {
      {"empty", "", false, true, {SaveOutcome::Kind::Failed, 0, 409, "LOCAL_FILE_EMPTY"}},
      {"still growing", "abc", true, true, {SaveOutcome::Kind::Failed, 0, 409, "FILE_STILL_CHANGING"}},
      {"no account store", "abc", false, false, {SaveOutcome::Kind::Failed, 0, 409, "QUEUE_FAILED"}},
      {"queued", "abcd", false, true, {SaveOutcome::Kind::Queued, 4, 0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilding for each row also drops the after_snapshot hook of the growing row, which would
    // otherwise spoil the rows after it.
    if (c.store_attached) rebuild(store_);
    else
      rebuild(std::make_shared<content_store::NoQueue>());
    write_file(file, c.bytes);
    if (c.growing) {
      // The hook runs inside the save, once the file's state has been noted. It grows the file
      // from 3 to 12 bytes, so the save finds a different file at the end and refuses to queue a
      // half-written one.
      docs_->after_snapshot = [](const EditorSession& s) { write_file(s.path, "abc and more"); };
    }
    EditorSession s{kEditingA, node_.origin(), file,         "2026-01-01T00:00:00Z",
                    2,         std::nullopt,   std::nullopt, node_.origin() + "#u1"};
    // The session is passed in without being stored first, so whatever is found in memory or on
    // disk below was put there by the save itself.
    SaveOutcome got = run_sync(save_session(docs_, s));
    EXPECT_EQ(got, c.expected);
    auto stored = docs_->sessions.get(kEditingA);
    EXPECT_EQ(stored.has_value() && stored->saved.has_value(), got.kind != SaveOutcome::Kind::Failed);
    // The file says "saved" exactly when the queue took the save (a refused one never reaches it),
    // and no staged text is left beside it.
    auto on_disk = Sessions::load(docs_->sessions.file()).get(kEditingA);
    EXPECT_EQ(on_disk.has_value() && on_disk->saved.has_value(), got.kind != SaveOutcome::Kind::Failed);
    for (const std::string& name : entries(docs_->sessions.file().parent_path())) {
      // A leading dot marks a temporary file beside sessions.json.
      EXPECT_FALSE(name.starts_with(".")) << name;
    }
    EXPECT_TRUE(entries(docs_->incoming).empty());
    (void)docs_->sessions.remove(kEditingA);
  }
  // Of the four rows only the last one reached the queue.
  EXPECT_EQ(contents_queued().size(), 1u);
}

// A save reads the editor's file once: the content queued is stored under the SHA-256 of exactly its
// bytes (across several hash blocks too), and a file equal to the local copy it came from is found
// unchanged on the way, while one that differs anywhere, even in its last byte, is not.
TEST_F(EditingTest, ASaveIsStoredUnderTheHashOfItsBytesAndComparedWithTheLocalCopyOnTheWay) {
  attachment(kEditingA, {{"fileName", "a.bin"}}, 4);
  const fs::path file = docs_->checkouts / kEditingA / "a.bin";
  // Two full hash blocks and a partial third, so the hash has to be carried across block borders
  // and finished on an incomplete block.
  const std::string big = q7::test::pattern_bytes(0, 2 * kHashBlock + 12345);
  std::string flipped = big;
  // This byte lies in the second block, and flipping one bit keeps the size, so only comparing
  // contents can find the change.
  flipped[kHashBlock + 7] ^= 1;
  // Exactly one block, and a true beginning of the file saved before it: every byte read matches
  // the local copy and only the length differs.
  const std::string prefix = flipped.substr(0, kHashBlock);
  std::string last = prefix;
  last.back() ^= 1;
  struct Case {
    std::string name;
    const std::string& bytes;
    SaveOutcome::Kind kind;
  };
  // The order matters: each row is compared with the local copy that the row before it left in the
  // store.
  const Case cases[] = {
      {"first save", big, SaveOutcome::Kind::Queued},
      {"the same bytes again", big, SaveOutcome::Kind::Unchanged},
      {"one byte changed in the second block", flipped, SaveOutcome::Kind::Queued},
      {"a shorter file", prefix, SaveOutcome::Kind::Queued},
      {"the last byte changed", last, SaveOutcome::Kind::Queued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.bytes);
    // The saved fingerprint is empty in every row, so "unchanged" can come only from comparing the
    // bytes, not from size and time.
    EditorSession s{kEditingA, node_.origin(), file,         "2026-01-01T00:00:00Z",
                    4,         std::nullopt,   std::nullopt, node_.origin() + "#u1"};
    SaveOutcome got = run_sync(save_session(docs_, s));
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.size, c.bytes.size());
    const std::string sha = kernel::sha256_hex(c.bytes);
    auto stored = store_->content_path(kEditingA);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->filename().string(), sha);
    EXPECT_EQ(read_file(*stored), c.bytes);
    ASSERT_FALSE(contents_queued().empty());
    // In the unchanged row the last operation is still that of the first save, whose hash is the
    // same.
    EXPECT_EQ(contents_queued().back().blob, sha);
    EXPECT_TRUE(entries(docs_->incoming).empty());
    (void)docs_->sessions.remove(kEditingA);
  }
}

TEST_F(EditingTest, ChangeNoticeWithoutASessionSavesTheCheckedOutFile) {
  attachment(kEditingA, {{"fileName", "a.txt"}}, 6);
  // With neither a session nor a checked-out file there is nothing to save.
  EXPECT_EQ(json_of(changed(kEditingA)), (Json{{"error", "ATTACHMENT_NOT_FOUND"}}));
  write_file(docs_->checkouts / kEditingA / "a.txt", "left behind");
  HttpResponse out = changed(kEditingA);
  ASSERT_EQ(out.status, 200) << text(out);
  // The notice made a session for the file it found, so later notices and the release have a
  // record to work on.
  auto s = docs_->sessions.get(kEditingA);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(contents_queued().size(), 1u);
}

TEST_F(EditingTest, SweepForgetsByAgeAndMissingFilesUnderATestClock) {
  constexpr std::uint64_t kNow = 1'800'000'000'000;
  // A fixed time makes the age limit exact to the millisecond.
  docs_->clock = [] { return kNow; };
  const fs::path dir = docs_->checkouts;
  auto session = [&](std::string id, std::optional<std::uint64_t> released, bool file, std::string account) {
    const fs::path p = dir / id / "f.txt";
    if (file) write_file(p, "same");
    // Where the file exists its fingerprint is stored as saved, so the session holds no edit and
    // only age, owner or a missing file can decide.
    EditorSession s{id, node_.origin(), p,        "2026-01-01T00:00:00Z",
                    1,  fingerprint(p), released, node_.origin() + "#" + account};
    ASSERT_TRUE(docs_->sessions.put(s).has_value());
  };
  const std::string old_one = "0a0b0c0d-0000-4000-8000-000000000001";
  const std::string week = "0a0b0c0d-0000-4000-8000-000000000002";
  const std::string gone = "0a0b0c0d-0000-4000-8000-000000000003";
  const std::string theirs = "0a0b0c0d-0000-4000-8000-000000000004";
  const std::string open = "0a0b0c0d-0000-4000-8000-000000000005";
  const std::string unseen = "0a0b0c0d-0000-4000-8000-000000000006";
  const std::string folder = "0a0b0c0d-0000-4000-8000-000000000007";
  // One millisecond past the limit is forgotten, while exactly at the limit, as in the next line,
  // is still kept.
  session(old_one, kNow - kForgetReleasedAfterMs - 1, true, "u1");
  session(week, kNow - kForgetReleasedAfterMs, true, "u1");
  // Never released, yet forgotten, because its file is known to be missing.
  session(gone, std::nullopt, false, "u1");
  // Both old enough and without a file, but it belongs to "u2", and a sweep for "u1" leaves it
  // alone.
  session(theirs, kNow - kForgetReleasedAfterMs - 1, false, "u2");
  session(open, std::nullopt, true, "u1");
  // A file that cannot be looked at (its folder a link to itself) may hold an edit: kept. A folder
  // where the file was is known not to be one: forgotten.
  session(unseen, std::nullopt, false, "u1");
  fs::create_directories(dir);
  // The link's target is relative to its own folder, so it points to itself, and looking at the
  // file below it fails with an error instead of "not found".
  fs::create_symlink(unseen, dir / unseen);
  session(folder, std::nullopt, false, "u1");
  fs::create_directories(dir / folder / "f.txt");

  HttpResponse out = run_sync(sweep_route(docs_));
  // The three are old_one, gone and folder.
  EXPECT_EQ(json_of(out), (Json{{"forgotten", 3}, {"saved", 0}}));
  std::vector<std::string> left;
  for (const auto& s : docs_->sessions.all()) left.push_back(s.attachment_id);
  EXPECT_EQ(left, (std::vector<std::string>{week, theirs, open, unseen}));
  EXPECT_TRUE(fs::exists(dir / old_one / "f.txt")) << "the file stays";
}

TEST_F(EditingTest, TheBackgroundSweepPassesOnceAtOnceAndOnlyInsideARuntime) {
  const fs::path checkouts = dir_ / "data" / "docs" / "checkouts";
  // No file exists at this path, so a single sweep is enough to forget the session.
  EditorSession gone{kEditingA,    node_.origin(), checkouts / kEditingA / "x.txt", "2026-01-01T00:00:00Z", 1,
                     std::nullopt, std::nullopt,   node_.origin() + "#u1"};
  ASSERT_TRUE(docs_->sessions.put(gone).has_value());

  // Outside a runtime: no pass; the route still sweeps.
  kernel::Router plain = router(ctx(), content_);
  (void)plain;
  // Read through a new Docs, because a sweep by the router would show in the file and not in the
  // memory of docs_.
  EXPECT_TRUE(fresh_docs()->sessions.get(kEditingA).has_value());

  boost::asio::io_context io;
  kernel::Router swept = router(ctx(), content_, io.get_executor());
  // poll() runs what is ready and never waits, so the loop gives the first pass a bounded number
  // of turns and fails if that pass sits behind a long delay.
  for (int i = 0; i < 100 && fresh_docs()->sessions.get(kEditingA).has_value(); ++i) io.poll();
  EXPECT_FALSE(fresh_docs()->sessions.get(kEditingA).has_value()) << "the first pass forgot the session";
}

}  // namespace
}  // namespace q7::docs::test
