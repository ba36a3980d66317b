// Applying the node's pages over local work: rebase or conflict, deletions, and lost access.
#include "engine/engine_fixture.h"

namespace q7::sync::test {
namespace {

using conflict::ConflictKind;
using store::Operation;

// Builds an entity as a page from the node would carry it. The parent comes from the data's
// parentId, so a test gives it once and the two cannot disagree.
store::Entity node_entity(std::string type, std::string id, std::int64_t version, Json data, bool deleted = false) {
  store::Entity e;
  e.entity_type = std::move(type);
  e.id = std::move(id);
  e.version = version;
  // Copied into a string of its own before the next line moves the data away; a view into that
  // data must not outlive it.
  e.parent_id = kernel::json::get_str(data, "parentId").transform([](auto v) { return std::string(v); });
  e.data = std::move(data);
  e.deleted = deleted;
  return e;
}

// Feeds pages to an engine over the real store and reads back the conflicts that result. Tests
// queue local work between two pages, so the second page meets it.
class EngineApply : public EngineFixture {
 protected:
  // Each call takes the next cursor, so the pages of a test arrive as successive steps of one
  // stream. A failed assertion ends this helper but not the calling test.
  void page(std::vector<store::Entity> entities) {
    node::ChangePage p;
    p.entities = std::move(entities);
    p.cursor = ++cursor_;
    auto ok = q7::test::run_sync(engine_->apply_page(p));
    ASSERT_TRUE(ok) << ok.error().message();
  }
  std::vector<std::string> conflicts() {
    std::vector<std::string> out;
    // A failed read gives the entry "error", which matches no expected list and is not empty, so
    // it cannot pass for a store without conflicts.
    auto all = store().conflicts().list(false);
    if (!all) return {"error"};
    for (const auto& c : *all) out.push_back(c.entity_id + " " + std::string(store::kind_text(c.kind)));
    return out;
  }
  // Made while the fixture is being constructed, before SetUp runs, so it cannot count on anything
  // prepared there.
  std::unique_ptr<engine::Engine> engine_ = make_engine();
  std::int64_t cursor_ = 0;
};

// One local edit over the node's version 1, then the node's version 2.
struct RebaseCase {
  std::string name;
  std::string type;
  // The node's fields at version 1, the common ground against which the local edit and version 2
  // are both compared.
  Json v1;
  Operation op;
  // The fields the user changed, not a whole entity; an empty object for Content and Delete, which
  // change no fields.
  Json local;
  Json v2;
  bool deleted = false;
  // Left empty when the operation should survive and be rebased without a conflict.
  std::optional<ConflictKind> kind;
};

class EngineRebase : public EngineApply, public ::testing::WithParamInterface<RebaseCase> {};

// Version 1 arrives with nothing queued and becomes the base, one operation is queued on it, and
// version 2 then meets that operation.
TEST_P(EngineRebase, RebasesOrConflicts) {
  const RebaseCase& c = GetParam();
  page({node_entity(c.type, "e1", 1, c.v1)});
  // The base version is 1, matching the page just applied. A content change also names its bytes
  // by a hash of 64 characters; no such file is stored, as these cases never upload it.
  ASSERT_TRUE(store().queue().enqueue({c.op, c.type, "e1", c.local, 1,
                               c.op == Operation::Content ? std::optional<std::string>(std::string(64, 'a')) : std::nullopt}));
  page({node_entity(c.type, "e1", 2, c.v2, c.deleted)});
  auto ops = store().queue().ops();
  ASSERT_TRUE(ops);
  // Whatever the outcome, the user's operation stays in the queue: a conflict parks it and a
  // rebase moves its base, but neither drops it.
  ASSERT_EQ(ops->size(), 1u);
  if (c.kind) {
    EXPECT_EQ(conflicts(), std::vector<std::string>{"e1 " + std::string(store::kind_text(*c.kind))});
    EXPECT_EQ(ops->front().state, store::OpState::Conflict);
  } else {
    EXPECT_TRUE(conflicts().empty());
    // A rebase moves the base from 1 to 2. The exception is a local delete of something the node
    // has deleted too: no conflict, and the base stays at 1.
    EXPECT_EQ(ops->front().base_version, std::optional<std::int64_t>(c.deleted ? 1 : 2));
  }
  auto row = store().entities().entity(c.type, "e1");
  // The row must outlast even a deletion on the node, because an operation of the user still
  // refers to it.
  ASSERT_TRUE(row && *row);
  // Holds in a conflict as well: with "mine" against "theirs", the row keeps showing "mine" and
  // stays marked as edited locally until the user chooses.
  if (!c.deleted && c.op == Operation::Update) {
    for (const auto& [k, v] : c.local.items()) EXPECT_EQ((*row)->data[k], v) << k;  // local edits on top
    EXPECT_TRUE((*row)->local_dirty);
  }
}

// An update clashes when a field it sets has changed on the node to another value. With title "a"
// at version 1 and "mine" locally, a changed note is no clash, "theirs" in the title is, and both
// sides writing "b" is not. Content is stricter: it passes only if the content fields are present
// and unchanged and some other field explains the new version. A bare step from 1 to 2 might be
// new bytes, so it is a conflict.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineRebase,
    ::testing::Values(
        RebaseCase{"OtherFieldChanged", "PAGE", {{"title", "a"}, {"note", "x"}}, Operation::Update,
                   {{"title", "mine"}}, {{"title", "a"}, {"note", "y"}}},
        RebaseCase{"SameFieldChanged", "PAGE", {{"title", "a"}}, Operation::Update, {{"title", "mine"}},
                   {{"title", "theirs"}}, false, ConflictKind::BothEdited},
        RebaseCase{"SameFieldSameValue", "PAGE", {{"title", "a"}}, Operation::Update, {{"title", "b"}},
                   {{"title", "b"}}},
        RebaseCase{"FieldRemovedOnNode", "PAGE", {{"title", "a"}, {"note", "x"}}, Operation::Update,
                   {{"note", "mine"}}, {{"title", "a"}}, false, ConflictKind::BothEdited},
        RebaseCase{"MetaKeyNeverClashes", "PAGE", {{"updatedAt", 1}}, Operation::Update, {{"updatedAt", 5}},
                   {{"updatedAt", 9}}},
        RebaseCase{"CommentNewTextIsText", "COMMENT", {{"text", "a"}}, Operation::Update, {{"newText", "mine"}},
                   {{"text", "theirs"}}, false, ConflictKind::BothEdited},
        RebaseCase{"ContentOtherFieldChanged", "ATTACHMENT", {{"fileSize", 3}, {"name", "a"}}, Operation::Content,
                   Json::object(), {{"fileSize", 3}, {"name", "b"}}},
        RebaseCase{"ContentSizeChanged", "ATTACHMENT", {{"fileSize", 3}}, Operation::Content, Json::object(),
                   {{"fileSize", 4}}, false, ConflictKind::BothEdited},
        RebaseCase{"ContentNothingVisible", "ATTACHMENT", {{"fileSize", 3}}, Operation::Content, Json::object(),
                   {{"fileSize", 3}}, false, ConflictKind::BothEdited},
        RebaseCase{"ContentNoContentFields", "ATTACHMENT", {{"name", "a"}}, Operation::Content, Json::object(),
                   {{"name", "b"}}, false, ConflictKind::BothEdited},
        RebaseCase{"DeleteOverNewerVersion", "PAGE", {{"title", "a"}}, Operation::Delete, Json::object(),
                   {{"title", "b"}}, false, ConflictKind::EditedOnServer},
        RebaseCase{"UpdateDeletedOnNode", "PAGE", {{"title", "a"}}, Operation::Update, {{"title", "b"}},
                   {{"title", "a"}}, true, ConflictKind::DeletedOnServer},
        RebaseCase{"DeleteDeletedOnNode", "PAGE", {{"title", "a"}}, Operation::Delete, Json::object(),
                   {{"title", "a"}}, true}),
    [](const auto& info) { return info.param.name; });

// The file's first unsent operation is an upload whose bytes the node's copy holds at a newer
// version. Only an upload that was sent can have put them there; someone else's identical bytes make
// no upload of ours done. What is queued behind a settled upload is still checked against the node's
// fields, the upload's own content fields taken as agreed: another user's rename in a later version
// is theirs, not ours; so is a field they added or took away.
enum class TheirEdit { Rename, AddField, RemoveField };
struct SettledUploadCase {
  std::string name;
  // 0 means the upload never left this device, 1 that it was tried once and may have reached the
  // node although no answer was recorded.
  std::int64_t head_attempts;
  // The operation queued after the upload, which has to be checked anew once the upload is
  // settled.
  Operation behind;
  std::int64_t node_version;  // 2: the upload's own version; 3: another user edited the file after it
  std::optional<std::string> conflict;  // the conflict found, on the upload ("head") or behind it
  TheirEdit their = TheirEdit::Rename;  // that other user's edit at version 3
};

class EngineSettledUpload : public EngineApply, public ::testing::WithParamInterface<SettledUploadCase> {};

// Queues an upload and one operation behind it, brings the upload to "sent" or "never sent", then
// applies a node copy that already holds the upload's bytes.
TEST_P(EngineSettledUpload, SettlesOnlyASentUploadAndChecksWhatIsBehindIt) {
  const SettledUploadCase& c = GetParam();
  // Three made-up hashes keep the contents apart: b for the old bytes, a for the upload at the
  // head, c for a second upload behind it.
  const std::string old_hash(64, 'b');
  const std::string mine(64, 'a');
  Json v1 = {{"fileName", "a.txt"}, {"fileSize", 3}, {"contentHash", old_hash}, {"sha256", old_hash}};
  // A field can be taken away only if it was there at version 1, so this one case starts with a
  // description.
  if (c.their == TheirEdit::RemoveField) v1["description"] = "notes";
  page({node_entity("ATTACHMENT", "e1", 1, v1)});

  auto head = store().queue().enqueue({Operation::Content, "ATTACHMENT", "e1", Json::object(), 1, mine});
  ASSERT_TRUE(head) << head.error().message();
  // Claimed, so that what follows is queued behind it, not folded into it.
  ASSERT_TRUE(store().queue().claim(head->seq));
  // A delete needs neither data nor bytes. A rename sets fileName, the same field another user
  // changes in some cases, so the two can clash.
  store::Change next{c.behind, "ATTACHMENT", "e1", Json::object(), 1};
  if (c.behind == Operation::Content) next.blob = std::string(64, 'c');
  if (c.behind == Operation::Update) next.data = Json{{"fileName", "mine.txt"}};
  auto behind = store().queue().enqueue(next);
  ASSERT_TRUE(behind) << behind.error().message();
  // Both branches leave the claimed upload waiting again; they differ in the count of attempts,
  // the one sign of whether it was ever sent.
  if (c.head_attempts == 0) {
    // Given up and tried again by hand: back to pending, never sent.
    ASSERT_TRUE(store().queue().mark_failed(head->seq, "x"));
    ASSERT_TRUE(store().queue().retry_failed(head->seq));
  } else {
    // A retry after a failed send counts the attempt, which raises it from 0 to 1. The assertion
    // on attempts further down confirms that both paths gave the count the case asks for.
    ASSERT_TRUE(store().queue().mark_retry(head->seq, "x", 0));
  }

  // The node's copy differs from version 1 in the size, 3 to 4, and in both hash fields, which now
  // equal the upload's. This is identical for sent and unsent uploads, so the bytes alone cannot
  // decide.
  Json node = v1;
  node["fileSize"] = 4;
  node["contentHash"] = mine;
  node["sha256"] = mine;
  // At version 2 the content fields are the whole difference; version 3 adds the other user's edit
  // on top.
  if (c.node_version == 3) {
    switch (c.their) {
      case TheirEdit::Rename:
        node["fileName"] = "theirs.txt";
        break;
      case TheirEdit::AddField:
        node["description"] = "their notes";
        break;
      case TheirEdit::RemoveField:
        node.erase("description");
        break;
    }
  }
  page({node_entity("ATTACHMENT", "e1", c.node_version, node)});

  // The states are named one by one so that an upload settled as Done is still returned and the
  // count of two holds.
  auto ops = store().queue().ops({store::OpState::Pending, store::OpState::Inflight, store::OpState::Done,
                                   store::OpState::Conflict, store::OpState::Failed});
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  // Operations come back in queue order, so the upload is first and the one behind it second.
  const store::Op& up = ops->at(0);
  const store::Op& after = ops->at(1);
  ASSERT_EQ(up.attempts, c.head_attempts);
  auto open = store().conflicts().list(false);
  ASSERT_TRUE(open);
  std::vector<std::string> found;
  for (const auto& conflict : *open) {
    // Tags each conflict by the operation it was recorded on, so a right kind on the wrong
    // operation still fails.
    found.push_back((conflict.op_seq == up.seq ? "head " : "behind ") + std::string(store::kind_text(conflict.kind)));
  }
  EXPECT_EQ(found, c.conflict ? std::vector<std::string>{*c.conflict} : std::vector<std::string>{});
  // Matching bytes settle an upload that was sent; one that was not becomes a conflict, as the
  // bytes must be someone else's.
  EXPECT_EQ(up.state, c.head_attempts > 0 ? store::OpState::Done : store::OpState::Conflict);
  if (!c.conflict) {
    // The operation behind goes on waiting, now based on the version that came in, 2 or 3, so that
    // sending it does not look like an edit of an outdated copy.
    EXPECT_EQ(after.state, store::OpState::Pending);
    EXPECT_EQ(after.base_version, std::optional<std::int64_t>(c.node_version)) << "built on the node's version";
  } else if (c.conflict->starts_with("behind")) {
    EXPECT_EQ(after.state, store::OpState::Conflict);
  }
}

// Behind an unsent upload the second operation makes no difference: the upload itself conflicts.
// Behind a sent one it depends on what else changed. New content survives their rename, since the
// bytes are untouched. Our rename clashes, because fileName went from "a.txt" to "theirs.txt"
// while we want "mine.txt". A delete survives the upload's own version 2 but clashes with a
// rename, an added field or a removed one, as it would throw away work the user has not seen.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineSettledUpload,
    ::testing::Values(
        SettledUploadCase{"NeverSentContentOwnVersion", 0, Operation::Content, 2, "head both_edited"},
        SettledUploadCase{"NeverSentRenameOwnVersion", 0, Operation::Update, 2, "head both_edited"},
        SettledUploadCase{"NeverSentDeleteOwnVersion", 0, Operation::Delete, 2, "head both_edited"},
        SettledUploadCase{"NeverSentContentTheirRename", 0, Operation::Content, 3, "head both_edited"},
        SettledUploadCase{"NeverSentRenameTheirRename", 0, Operation::Update, 3, "head both_edited"},
        SettledUploadCase{"NeverSentDeleteTheirRename", 0, Operation::Delete, 3, "head both_edited"},
        SettledUploadCase{"SentContentOwnVersion", 1, Operation::Content, 2},
        SettledUploadCase{"SentRenameOwnVersion", 1, Operation::Update, 2},
        SettledUploadCase{"SentDeleteOwnVersion", 1, Operation::Delete, 2},
        SettledUploadCase{"SentContentTheirRename", 1, Operation::Content, 3},
        SettledUploadCase{"SentRenameTheirRename", 1, Operation::Update, 3, "behind both_edited"},
        SettledUploadCase{"SentDeleteTheirRename", 1, Operation::Delete, 3, "behind edited_on_server"},
        SettledUploadCase{"SentDeleteTheyAddAField", 1, Operation::Delete, 3, "behind edited_on_server",
                          TheirEdit::AddField},
        SettledUploadCase{"SentDeleteTheyRemoveAField", 1, Operation::Delete, 3, "behind edited_on_server",
                          TheirEdit::RemoveField}),
    [](const auto& info) { return info.param.name; });

// The node's copies of a page are written in the page's order with whatever else the page does: a
// deletion or a lost role takes what came before it in the page, not what comes after.
TEST_F(EngineApply, ThePagesOrderHoldsBetweenCopiesDeletionsAndRoles) {
  // Tells the store who is signed in, so the role below counts as this user's own and losing it
  // closes the workspace.
  ASSERT_TRUE(store().set_meta("user_id", "u1"));
  // One role under one id in two versions: the first grants access and the second, marked as
  // deleted, takes it away.
  const auto role = [](std::int64_t version, bool deleted) {
    return node_entity("ROLE", "r1", version,
                       {{"userId", "u1"}, {"workspaceItemId", "w1"}, {"roleType", "OWNER"}, {"parentId", "w1"}}, deleted);
  };
  page({node_entity("WORKSPACE", "w1", 1, {{"name", "w"}}), role(1, false)});
  // The lost role removes "before-loss", stored just before it, but not "after-loss". "gone" is
  // stored and then deleted, "back" is deleted and then stored at version 2. Writing the copies
  // first and the deletions afterwards would lose "after-loss" and "back"; the other way round
  // would leave "before-loss" and "gone".
  page({node_entity("PAGE", "before-loss", 1, {{"title", "a"}, {"parentId", "w1"}}), role(2, true),
        node_entity("PAGE", "after-loss", 1, {{"title", "b"}, {"parentId", "w1"}}),
        node_entity("PAGE", "gone", 1, {{"title", "c"}}), node_entity("PAGE", "gone", 2, {{"title", "c"}}, true),
        node_entity("PAGE", "back", 1, {{"title", "d"}}, true), node_entity("PAGE", "back", 2, {{"title", "d"}})});
  for (const auto& [id, stored] : std::vector<std::pair<std::string, bool>>{
           {"before-loss", false}, {"after-loss", true}, {"gone", false}, {"back", true}}) {
    auto row = store().entities().entity("PAGE", id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->has_value(), stored) << id;
  }
}

TEST_F(EngineApply, DeletedEntityTakesItsContentsAndFiles) {
  page({node_entity("ATTACHMENT", "a1", 1, {{"name", "f"}})});
  // Kept outside the block, as the hash is needed after the handle is gone.
  std::string hash;
  {
    // A file being stored is kept from collection while its handle lives, until its row exists.
    auto blob = disk_->blobs().put_bytes("file bytes");
    ASSERT_TRUE(blob);
    hash = blob->sha256;
    // Links the 10 bytes of "file bytes" to version 1 of the attachment. From here on this row
    // keeps the file, so the handle may go at the end of the block.
    ASSERT_TRUE(store().with_tx([&](store::Tx& tx) { return store().caches().put_content_tx(tx, "a1", "1", hash, 10, false); }));
  }
  // Checked with the handle already released: had the file vanished here, the last check would
  // pass without the deletion doing anything.
  ASSERT_TRUE(disk_->blobs().has(hash));
  page({node_entity("ATTACHMENT", "a1", 2, {{"name", "f"}}, true)});
  auto row = store().entities().entity("ATTACHMENT", "a1");
  ASSERT_TRUE(row);
  EXPECT_FALSE(*row);
  // A failed count becomes -1, so it cannot be taken for the expected zero.
  EXPECT_EQ(store().caches().file_copies().value_or(-1), 0);
  // The row alone is not enough: with its last reference gone, the file must leave the disk as
  // well.
  EXPECT_FALSE(disk_->blobs().has(hash));
}

// Takes the user's role from owner to guest to none, checking at each step which queued operations
// stop and which rows remain.
TEST_F(EngineApply, LostAccessClosesDataAndStopsOperations) {
  ASSERT_TRUE(store().set_meta("user_id", "u1"));
  page({node_entity("WORKSPACE", "w1", 1, {{"name", "w"}}),
        node_entity("PAGE", "p1", 1, {{"title", "a"}, {"parentId", "w1"}}),
        node_entity("PAGE", "p2", 1, {{"title", "untouched"}, {"parentId", "w1"}}),
        node_entity("ROLE", "r1", 1, {{"userId", "u1"}, {"workspaceItemId", "w1"}, {"roleType", "OWNER"}, {"parentId", "w1"}})});
  // An edit of an existing page and a new comment under it, because a guest may still do the
  // second but not the first. The other page has no local work and is the one that may be removed
  // at the end.
  ASSERT_TRUE(store().queue().enqueue({Operation::Update, "PAGE", "p1", Json{{"title", "mine"}}, 1}));
  ASSERT_TRUE(store().queue().enqueue({Operation::Create, "COMMENT", "c1", Json{{"text", "hi"}, {"parentId", "p1"}}}));
  EXPECT_TRUE(conflicts().empty());

  // Guest: edits stop, comments stay.
  page({node_entity("ROLE", "r1", 2, {{"userId", "U1"}, {"workspaceItemId", "w1"}, {"roleType", "GUEST"}, {"parentId", "w1"}})});
  // The new role names the user as "U1" while the store holds "u1"; it is applied, so letter case
  // does not matter when matching the user.
  EXPECT_EQ(store().entities().role("w1").value_or(std::nullopt), std::optional<std::string>("GUEST"));
  EXPECT_EQ(conflicts(), std::vector<std::string>{"p1 access_lost"});
  auto ops = store().queue().ops();
  ASSERT_TRUE(ops && ops->size() == 2);
  // The edit is stopped with a reason the user can read, while the comment behind it stays pending
  // although it belongs to the same page.
  EXPECT_EQ(ops->at(0).state, store::OpState::Conflict);
  EXPECT_EQ(ops->at(0).last_error, std::optional<std::string>("доступ закрыт"));
  EXPECT_EQ(ops->at(1).state, store::OpState::Pending);

  // Another user's role changes nothing.
  page({node_entity("ROLE", "r2", 1, {{"userId", "u2"}, {"workspaceItemId", "w1"}, {"roleType", "READER"}, {"parentId", "w1"}})});
  // r2 is a role in the same workspace but for u2; taking it by workspace alone would have turned
  // this user into a reader.
  EXPECT_EQ(store().entities().role("w1").value_or(std::nullopt), std::optional<std::string>("GUEST"));

  // The role is gone with no inherited one: everything stops, unedited rows go.
  page({node_entity("ROLE", "r1", 3, {{"userId", "u1"}, {"workspaceItemId", "w1"}, {"parentId", "w1"}}, true)});
  // The comment now stops too, and the page's earlier conflict is listed once: losing access a
  // second time does not record it again.
  EXPECT_EQ(conflicts(), (std::vector<std::string>{"p1 access_lost", "c1 access_lost"}));
  auto untouched = store().entities().entity("PAGE", "p2");
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched);
  // The edited page stays although access is gone, since removing its row would take the user's
  // unsent title with it.
  auto edited = store().entities().entity("PAGE", "p1");
  ASSERT_TRUE(edited && *edited);
}

}  // namespace
}  // namespace q7::sync::test
