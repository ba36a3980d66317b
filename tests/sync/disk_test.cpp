// The Disk facade: account folders, opening both stores, the role check in front of every change,
// the walk to an entity's workspace, where contents lie and what they are based on, and the clean-up.
#include "disk_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace q7::sync::test {
namespace {

using perm::Action;
using store::Change;
using store::Enqueued;
using store::Operation;

TEST(DiskFolders, KeysNeverLeaveTheAccountsFolder) {
  const fs::path base = "/data/sync";
  struct Case {
    std::string_view key;
    std::string_view name;
  };
  // Letters of the Latin alphabet, digits and hyphens stay, and other characters become one
  // underscore each. "../../etc" has six such characters before "etc", giving "______etc". The
  // Cyrillic key shows that characters are counted, not UTF-8 bytes: four letters and a space give
  // five underscores.
  const Case cases[] = {
      {"local", "local"},   {"0123abcdef-XYZ", "0123abcdef-XYZ"},
      {"..", "__"},         {"../../etc", "______etc"},
      {"a/b", "a_b"},       {"user@host.ru", "user_host_ru"},
      {"Юзер 1", "_____1"},
  };
  for (const auto& c : cases) {
    const auto dir = Disk::account_dir(base, c.key);
    EXPECT_EQ(dir, base / "accounts" / c.name) << c.key;
    // The folder must sit directly under "accounts"; a separator that survived in the name would
    // add a level and change the parent.
    EXPECT_EQ(dir.parent_path(), base / "accounts") << c.key;
  }
}

TEST(DiskOpen, CreatesTheFolderWithDatabaseAndBlobs) {
  TempDir dir;
  const auto folder = Disk::account_dir(dir.path(), "local");
  {
    // The "accounts" folder does not exist yet either, so opening has to create the parents too.
    // The inner scope closes the disk before the files are looked at and opened again.
    auto disk = Disk::open(folder);
    ASSERT_TRUE(disk.has_value()) << disk.error().message();
    EXPECT_EQ(disk->store()->mode(), store::Mode::Normal);
    EXPECT_EQ(disk->blobs().root(), folder / "blobs");
    ASSERT_TRUE(disk->store()->set_meta("user_id", "u1").has_value());
  }
  EXPECT_TRUE(fs::is_regular_file(folder / "sync.db"));
  EXPECT_TRUE(fs::is_directory(folder / "blobs" / "tmp"));
  EXPECT_TRUE(fs::is_directory(folder / "blobs" / "partial"));

  // Opened again, the same data is there.
  auto again = Disk::open_checked(folder);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->store()->meta("user_id").value(), "u1");
}

TEST(DiskOpen, AFolderThatCannotBeMadeIsAnError) {
  TempDir dir;
  // A regular file takes the place of the parent folder, so creating "acct" below it must fail,
  // and the failure comes back as an Io error instead of an exception.
  write_bytes(dir / "taken", "a file where the folder should be");
  auto disk = Disk::open(dir / "taken" / "acct");
  ASSERT_FALSE(disk.has_value());
  EXPECT_EQ(disk.error().kind(), error::Kind::Io);
}

// The integrity check runs only for a checked opening: a NOT NULL column that holds NULLs keeps every
// table readable but fails the quick check.
TEST(DiskOpen, CheckedOpeningSalvagesWhatTheQuickCheckRefuses) {
  TempDir dir;
  const auto folder = dir / "acct";
  {
    auto disk = Disk::open(folder);
    ASSERT_TRUE(disk.has_value());
    // The page is stored without a workspace, so its workspace_id is NULL. That is the value the
    // altered column definition will forbid.
    put_all(*disk->store(), {entity("PAGE", "p1", Json{{"name", "Страница"}})});
    auto& conn = main_conn(*disk->store()).conn();
    raw_exec(conn, "PRAGMA writable_schema=ON");
    // Only the schema text changes; the rows are not rewritten or checked. The stored NULL
    // therefore stays where it is and contradicts its column from the next opening on.
    raw_exec(conn,
             "UPDATE sqlite_master SET sql=replace(sql,'workspace_id TEXT,','workspace_id TEXT NOT NULL,') "
             "WHERE name='entities'");
    raw_exec(conn, "PRAGMA writable_schema=OFF");
  }
  {
    // The plain opening has to come first: the checked one salvages the database, after which
    // there would be no damage left to show that a plain opening passes over it.
    auto plain = Disk::open(folder);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_FALSE(plain->store()->salvage_record());
  }
  auto checked = Disk::open_checked(folder);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  // Must be an ASSERT, because the next line dereferences the record.
  ASSERT_TRUE(checked->store()->salvage_record());
  EXPECT_TRUE(checked->store()->salvage_record()->reason.starts_with("quick_check: "))
      << checked->store()->salvage_record()->reason;
}

// --- Roles ----------------------------------------------------------------------------------------

class DiskRoles : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // The last two arguments are the parent and the workspace. "p-in-edit" and "p-lost-edit" hang
    // under "f-edit", which itself lies in "w-read", so two roles lie on their way up. "p-loose"
    // and "p-lost" have no parent and name a workspace that gets no role.
    put_all(store(), {
                         entity("WORKSPACE", "w-read", Json{{"name", "Чтение"}}, std::nullopt, "w-read"),
                         entity("FOLDER", "f-edit", Json{{"name", "Папка"}}, "w-read", "w-read"),
                         entity("PAGE", "p-in-edit", Json{{"name", "a"}}, "f-edit", "w-read"),
                         entity("PAGE", "p-read", Json{{"name", "b"}}, "w-read", "w-read"),
                         entity("PAGE", "p-loose", Json{{"name", "c"}}, std::nullopt, "w-unknown"),
                         entity("PAGE", "p-lost", Json{{"name", "d"}}, std::nullopt, "w-unknown"),
                         entity("PAGE", "p-lost-edit", Json{{"name", "e"}}, "f-edit", "w-read"),
                     });
    // The folder's editor role contradicts the viewer role of the workspace above it, so the tests
    // can tell which one wins. "w-guest" has a role but no stored entity. The role texts differ in
    // case on purpose of coverage: "VIEWER" and "editor" both have to be understood.
    set_role_tx("w-read", "VIEWER");
    set_role_tx("f-edit", "editor");
    set_role_tx("w-guest", "external");
    // One lost-access report is on a page without any role, the other on a page whose folder gives
    // a role, so that both sides of the rule can be checked.
    exec(
        "INSERT INTO conflicts(entity_type,entity_id,kind,created_at) VALUES"
        "('PAGE','p-lost','access_lost',1),('PAGE','p-lost-edit','access_lost',1)");
  }
};

TEST_F(DiskRoles, TheKnownRoleDecidesElseWhatIsStoredHere) {
  using Id = std::optional<std::string_view>;
  struct Case {
    Id entity;
    Id workspace;
    Action action;
    std::string_view refusal;  // empty: allowed
  };
  // For example, "p-in-edit" reaches "f-edit" first and may be deleted as an editor's page, while
  // "p-read" reaches only "w-read" and stays read-only for a viewer.
  const Case cases[] = {
      // A known role decides by the table; the nearest role up the parents wins.
      {"p-read", std::nullopt, Action::Edit, "роль не позволяет это действие"},
      {"p-read", std::nullopt, Action::Read, ""},
      {"p-in-edit", std::nullopt, Action::Delete, ""},
      {"w-read", std::nullopt, Action::Create, "роль не позволяет это действие"},
      {std::nullopt, "w-guest", Action::Comment, ""},
      {std::nullopt, "w-guest", Action::Create, "роль не позволяет это действие"},
      // An id the store does not know falls back to the workspace's role.
      {"nowhere", "w-guest", Action::Comment, ""},
      // A known role is not overridden by a lost-access conflict.
      {"p-lost-edit", std::nullopt, Action::Edit, ""},
      // No role: the entity must be here and its access not reported lost.
      {"p-loose", "w-unknown", Action::Edit, ""},
      {"p-lost", std::nullopt, Action::Edit, "доступ закрыт"},
      {"nowhere", std::nullopt, Action::Create, "нет доступа"},
      {std::nullopt, "w-unknown", Action::Create, "нет доступа"},
      {std::nullopt, std::nullopt, Action::Delete, ""},
  };
  for (const auto& c : cases) {
    auto result = disk().check_at(c.entity, c.workspace, c.action);
    // refusal() gives an empty text for success and "other error: ..." for an error of another
    // kind, so this one comparison also catches a failure that is not a refusal.
    EXPECT_EQ(refusal(result), c.refusal)
        << c.entity.value_or("-") << " " << c.workspace.value_or("-") << " " << static_cast<int>(c.action);
  }
  auto role = disk().role_at("p-in-edit", std::nullopt);
  ASSERT_TRUE(role.has_value());
  EXPECT_EQ(*role, perm::Role(perm::Role::Editor));
  // Without an entity and a workspace there is no role, and that is a successful empty answer, not
  // an error. It fits the last case above, where such a place allows even a deletion.
  EXPECT_EQ(disk().role_at(std::nullopt, std::nullopt).value(), std::nullopt);
}

TEST_F(DiskRoles, ARefusedChangeWritesNothing) {
  Change create;
  create.operation = Operation::Create;
  create.entity_type = "PAGE";
  create.entity_id = "p-new";
  // The change has no workspace_id, so the parent named by folderId is the only place where the
  // role can be looked up.
  create.data = Json{{"name", "Новая"}, {"folderId", "w-read"}};
  auto refused = disk().change(create);
  EXPECT_EQ(refusal(refused), "роль не позволяет это действие");
  // The inner optional must be empty: the lookup itself succeeds and finds no page. Together with
  // the empty queue this shows that the check runs before either write.
  EXPECT_FALSE(store().entities().entity("PAGE", "p-new").value());
  EXPECT_TRUE(queued().empty());

  // The same creation under the folder the user may edit is checked there and queued.
  create.data = Json{{"name", "Новая"}, {"folderId", "f-edit"}};
  auto made = disk().change(create);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->kind, Enqueued::Kind::New);
  EXPECT_EQ(queued_kinds(), std::vector<std::string>{"PAGE CREATE"});
}

TEST_F(DiskRoles, ChangesAreCheckedWhereTheyAreMade) {
  // Leaving out `ws` gives a change without a workspace id, which is what the update cases need to
  // show where the workspace is taken from.
  auto change = [](Operation op, std::string id, Json data, std::optional<std::string> ws = std::nullopt) {
    Change c;
    c.operation = op;
    c.entity_type = "PAGE";
    c.entity_id = std::move(id);
    c.data = std::move(data);
    c.workspace_id = std::move(ws);
    return c;
  };
  struct Case {
    Change change;
    std::string_view refusal;
  };
  const Case cases[] = {
      // A creation naming no parent and no workspace has nothing to be checked at.
      {change(Operation::Create, "free", Json{{"name", "x"}}), ""},
      // A creation with a workspace but no parent: only the workspace's role counts.
      {change(Operation::Create, "in-ws", Json{{"name", "x"}}, "w-read"), "роль не позволяет это действие"},
      // An update of a stored entity without a workspace id is checked with the stored one.
      {change(Operation::Update, "p-loose", Json{{"name", "y"}}), ""},
      {change(Operation::Update, "p-read", Json{{"name", "y"}}), "роль не позволяет это действие"},
      // An update of an entity that is not stored has no workspace: refused for lack of access.
      {change(Operation::Update, "ghost", Json{{"name", "y"}}), "нет доступа"},
      {change(Operation::Delete, "p-in-edit", Json()), ""},
  };
  for (const auto& c : cases) {
    auto result = disk().change(c.change);
    EXPECT_EQ(refusal(result), c.refusal) << c.change.entity_id;
  }
  // Three of the six changes are allowed: "free", "p-loose" and "p-in-edit", in that order. The
  // refused ones leave no trace in the queue.
  EXPECT_EQ(queued_kinds(), (std::vector<std::string>{"PAGE CREATE", "PAGE UPDATE", "PAGE DELETE"}));
}

TEST_F(DiskRoles, WorkspaceOfWalksUpTheParents) {
  // Most of these have no workspace argument, so the answer has to come from the parents.
  // "shared-id" exists as a ROLE and as a PAGE with different parents, and the page's parent is
  // the one to follow. "self" and the ring never reach a top, so the walk must end by itself.
  put_all(store(), {
                       entity("FOLDER", "top", Json{{"name", "t"}}, "w-read"),
                       entity("PAGE", "deep", Json{{"name", "d"}}, "top"),
                       entity("PAGE", "self", Json{{"name", "s"}}, "self"),
                       entity("PAGE", "ring-a", Json{{"name", "a"}}, "ring-b"),
                       entity("PAGE", "ring-b", Json{{"name", "b"}}, "ring-a"),
                       entity("ROLE", "shared-id", Json::object(), "elsewhere", "w-role"),
                       entity("PAGE", "shared-id", Json::object(), "w-read"),
                   });
  // A chain of 70 folders whose top hangs under the workspace.
  std::vector<store::Entity> chain;
  // c0 hangs under "w-read" and each later folder under the one before it, so folder number i is i
  // + 1 steps below the workspace.
  for (int i = 0; i < 70; ++i) {
    chain.push_back(entity("FOLDER", fmt::format("c{}", i), Json::object(),
                           i == 0 ? std::string("w-read") : fmt::format("c{}", i - 1)));
  }
  put_all(store(), chain);

  EXPECT_EQ(disk().workspace_of("w-read").value(), "w-read");
  EXPECT_EQ(disk().workspace_of("p-in-edit").value(), "w-read");
  EXPECT_EQ(disk().workspace_of("deep").value(), "w-read");
  EXPECT_EQ(disk().workspace_of("shared-id").value(), "w-read");
  // From c62 the walk takes 63 steps and sees 64 entities, counting c62 and the workspace. c69
  // would need 70 steps and gets no answer, so the limit on the walk lies between the two.
  EXPECT_EQ(disk().workspace_of("c62").value(), "w-read");
  EXPECT_EQ(disk().workspace_of("c69").value(), std::nullopt);
  EXPECT_EQ(disk().workspace_of("self").value(), std::nullopt);
  EXPECT_EQ(disk().workspace_of("ring-a").value(), std::nullopt);
  EXPECT_EQ(disk().workspace_of("unknown").value(), std::nullopt);
}

// --- Contents -------------------------------------------------------------------------------------

class DiskContents : public DiskTest {
 protected:
  void put_content_tx(std::string_view id, std::optional<std::string_view> version, std::string_view blob,
                   bool local) {
    auto ok =
        store().with_tx([&](store::Tx& tx) { return store().caches().put_content_tx(tx, id, version, blob, 3, local); });
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
  }
  // A stored blob without its pin: no write is in progress, so only references keep it.
  blobs::Blob put_bytes(std::string_view bytes) {
    // The returned blob owns a pin that protects its file from collection. Clearing it here lets
    // the collection tests decide by references alone.
    auto blob = disk().blobs().put_bytes(bytes);
    EXPECT_TRUE(blob.has_value()) << blob.error().message();
    // ASSERT macros need a function returning void, so a failure is recorded by the EXPECT above
    // and an empty blob is returned instead of reading a missing value.
    if (!blob) return {};
    blob->pin = {};
    return *blob;
  }
};

TEST_F(DiskContents, PathOnlyForAStoredFileAndOpeningMarksItUsedComparingDoesNot) {
  const auto blob = put_bytes("abc");
  put_content_tx("a1", "4", blob.sha256, false);
  put_content_tx("a2", "4", std::string(64, 'e'), false);  // its file was never stored
  // Sets the access time to a value far in the past, so a single touch shows as anything greater
  // than 1 without waiting for the clock.
  exec("UPDATE contents SET last_access_at=1");

  EXPECT_TRUE(disk().has_content("a1").value());
  EXPECT_FALSE(disk().has_content("a2").value());
  EXPECT_FALSE(disk().has_content("none").value());
  auto path = disk().content_path("a1");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, disk().blobs().path(blob.sha256));
  // Asking for the path to open the content moved the time forward; the same query after
  // stored_content_path below has to give 1 again.
  EXPECT_GT(one<std::int64_t>("SELECT last_access_at FROM contents WHERE attachment_id='a1'"), 1);

  // A save compared with the copy it replaces finds the same path and leaves the row as it was.
  exec("UPDATE contents SET last_access_at=1");
  EXPECT_EQ(disk().stored_content_path("a1").value(), disk().blobs().path(blob.sha256));
  EXPECT_EQ(disk().stored_content_path("a2").value(), std::nullopt);
  EXPECT_EQ(disk().stored_content_path("none").value(), std::nullopt);
  EXPECT_EQ(one<std::int64_t>("SELECT last_access_at FROM contents WHERE attachment_id='a1'"), 1);

  // Now the row is there but its file is gone. The row alone must not count as content, and the
  // access time checked below stays 1: a path that cannot be given marks nothing as used.
  fs::remove(disk().blobs().path(blob.sha256));
  EXPECT_EQ(disk().content_path("a1").value(), std::nullopt);
  EXPECT_FALSE(disk().has_content("a1").value());
  EXPECT_EQ(one<std::int64_t>("SELECT last_access_at FROM contents WHERE attachment_id='a1'"), 1);
  EXPECT_EQ(disk().content_path("none").value(), std::nullopt);
}

TEST_F(DiskContents, BaseOfNodeCopiesAndOfLocalChanges) {
  // Versions are stored as text, and a base exists only when the whole text is a number: "+7"
  // gives 7, while "12a" gives nothing rather than 12. A missing version and a missing row also
  // give an empty answer, not an error.
  put_content_tx("v12", "12", "h", false);
  put_content_tx("signed", "+7", "h", false);
  put_content_tx("letters", "12a", "h", false);
  put_content_tx("none", std::nullopt, "h", false);
  EXPECT_EQ(disk().content_base("v12").value(), 12);
  EXPECT_EQ(disk().content_base("signed").value(), 7);
  EXPECT_EQ(disk().content_base("letters").value(), std::nullopt);
  EXPECT_EQ(disk().content_base("none").value(), std::nullopt);
  EXPECT_EQ(disk().content_base("missing").value(), std::nullopt);

  // A local content with two queued uploads: the newer one's base.
  put_all(store(), {entity("ATTACHMENT", "mine", Json{{"name", "f.txt"}}, std::nullopt, std::nullopt, 3)});
  ASSERT_TRUE(disk().queue_content_blob("ATTACHMENT", "mine", put_bytes("one"), 3, std::nullopt).has_value());
  exec("UPDATE ops SET attempts=1");  // claimed once: the next content is not folded into it
  ASSERT_TRUE(disk().queue_content_blob("ATTACHMENT", "mine", put_bytes("two"), 5, std::nullopt).has_value());
  ASSERT_EQ(queued().size(), 2u);
  EXPECT_EQ(disk().content_base("mine").value(), 5);
}

TEST_F(DiskContents, QueuedContentTakesTheBaseTheNodeIsAt) {
  put_all(store(), {entity("ATTACHMENT", "a", Json{{"name", "a.pdf"}}, "f", "w", 4)});
  const auto blob = put_bytes("new content");
  struct Case {
    std::optional<std::int64_t> base;
    std::optional<std::string_view> pushed;
    std::optional<std::int64_t> queued_base;
  };
  // The larger of the given base and the pushed version wins: 5 with "7" gives 7, and 9 with "7"
  // stays 9. A pushed text that is not a number is ignored. Without a given base the entity's
  // stored version 4 is used, even though "7" was pushed.
  const Case cases[] = {
      {5, "7", 7}, {9, "7", 9}, {5, "latest", 5}, {5, std::nullopt, 5}, {std::nullopt, "7", 4},
  };
  for (const auto& c : cases) {
    // Each case needs an empty queue and no pushed version of its predecessor. A leftover
    // unclaimed operation would take in the next content, and the base would no longer belong to
    // this case.
    exec("DELETE FROM ops");
    exec("DELETE FROM meta WHERE key='content_pushed:a'");
    if (c.pushed) {
      ASSERT_TRUE(store().set_meta("content_pushed:a", *c.pushed).has_value());
    }
    auto queued_op = disk().queue_content_blob("ATTACHMENT", "a", blob, c.base, "a.pdf");
    ASSERT_TRUE(queued_op.has_value()) << queued_op.error().message();
    auto ops = queued();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].base_version, c.queued_base) << c.base.value_or(-1) << " " << c.pushed.value_or("-");
    EXPECT_EQ(ops[0].operation, Operation::Content);
    EXPECT_EQ(ops[0].blob, blob.sha256);
    // The call names no workspace; "w" is taken from the stored attachment.
    EXPECT_EQ(ops[0].workspace_id, "w");
    // 11 is the length of "new content" in bytes.
    EXPECT_EQ(ops[0].data, (Json{{"fileName", "a.pdf"}, {"sha256", blob.sha256}, {"size", 11}}));
  }
}

TEST_F(DiskContents, ContentOfAReplacedLocalIdGoesToTheNodesId) {
  put_all(store(), {entity("ATTACHMENT", "srv-1", Json{{"name", "a"}}, std::nullopt, "w", 2)});
  // Maps the local id to the id the node gave. The caller may still hold the old one, and an
  // operation queued under it would name an entity that is not stored.
  exec("INSERT INTO idmap(local_id,server_id) VALUES('local-1','srv-1')");
  ASSERT_TRUE(
      disk().queue_content_blob("ATTACHMENT", "local-1", put_bytes("x"), 2, std::nullopt).has_value());
  auto ops = queued();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].entity_id, "srv-1");
  // Without a file name the fileName key is left out altogether; it is not written as null.
  EXPECT_EQ(ops[0].data, (Json{{"sha256", ops[0].blob.value()}, {"size", 1}}));
}

TEST_F(DiskContents, SavingAChangedFileNeedsTheRightAndTheSpace) {
  put_all(store(), {entity("ATTACHMENT", "a", Json{{"name", "a.txt"}}, "w", "w", 6)});
  const auto edited = file("a.txt", "edited text");

  // The refusal must come before the file is copied: the blob folder is still empty afterwards.
  set_role_tx("w", "GUEST");
  EXPECT_EQ(refusal(disk().save_content("ATTACHMENT", "a", edited, 6)), "роль не позволяет это действие");
  EXPECT_EQ(blob_files(disk().blobs().root()), 0u);

  set_role_tx("w", "MEMBER");
  // The role now allows the edit, so only space can stop it. 1024 free bytes would hold the 11
  // bytes of the file, so the refusal shows that some space is kept in reserve. Reopening uses the
  // same folder, and the entity and role stay in place.
  reopen(
      blobs::BlobOptions{.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1024); }});
  auto full = disk().save_content("ATTACHMENT", "a", edited, 6);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), error::Kind::DiskFull);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(blob_files(disk().blobs().root()), 0u);

  // Back to the default options, without the probe that reports low space; the same call with the
  // same file now succeeds.
  reopen();
  auto saved = disk().save_content("ATTACHMENT", "a", edited, 6);
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  auto ops = queued();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].base_version, 6);
  EXPECT_TRUE(disk().blobs().has(ops[0].blob.value()));
  // The changed file is now the attachment's local content.
  EXPECT_EQ(disk().content_path("a").value(), disk().blobs().path(*ops[0].blob));
}

TEST_F(DiskContents, CollectionSparesEverythingStillReferenced) {
  // Without a grace period, files written a moment ago can be collected at once; otherwise their
  // age could spare them and hide what the references do.
  reopen(blobs::BlobOptions{.free_space = {}, .gc_grace = std::chrono::milliseconds(0)});
  const auto in_contents = put_bytes("in contents");
  const auto in_queue = put_bytes("in the queue");
  const auto in_open_conflict = put_bytes("open conflict");
  const auto in_old_conflict = put_bytes("conflict resolved long ago");
  // Only the size is kept, for the sum of freed bytes. With its pin cleared and no row naming it,
  // this blob has nothing to hold it.
  const std::uint64_t unreferenced = put_bytes("nobody's").size;
  put_content_tx("a", "1", in_contents.sha256, false);
  put_all(store(), {entity("ATTACHMENT", "b", Json{{"name", "b"}}, std::nullopt, std::nullopt, 1)});
  ASSERT_TRUE(disk().queue_content_blob("ATTACHMENT", "b", in_queue, 1, std::nullopt).has_value());
  // The queued content also became b's contents row; drop it to see that the queue alone keeps the blob.
  exec("DELETE FROM contents WHERE attachment_id='b'");
  // 31 days are 2,678,400,000 ms, more than a 32-bit int can hold, so the product has to start
  // with a long long.
  const auto long_ago = store::now_ms() - 31ll * 24 * 60 * 60 * 1000;
  auto& conn = main_conn(store()).conn();
  // Created at time 1 but never resolved: the age of an open conflict does not release its blob.
  ASSERT_TRUE(conn.execute("INSERT INTO conflicts(entity_type,entity_id,kind,local_blob,created_at) "
                           "VALUES('ATTACHMENT','c','both_edited',?1,1)",
                           in_open_conflict.sha256)
                  .has_value());
  // This one is resolved, and long enough ago for its row to be cleaned up. Its blob stands in
  // server_blob, while the open conflict uses local_blob, so both columns are covered.
  ASSERT_TRUE(
      conn.execute("INSERT INTO conflicts(entity_type,entity_id,kind,server_blob,created_at,resolved_at,"
                   "resolution) VALUES('ATTACHMENT','d','both_edited',?1,1,?2,'KeepMine')",
                   in_old_conflict.sha256, long_ago)
          .has_value());

  auto freed = disk().gc();
  ASSERT_TRUE(freed.has_value()) << freed.error().message();
  // 8 bytes of "nobody's" and 26 of the old conflict make 34. One call frees both, so the old
  // conflict's row must not count as a reference in the same run.
  EXPECT_EQ(*freed, unreferenced + in_old_conflict.size);
  EXPECT_TRUE(disk().blobs().has(in_contents.sha256));
  EXPECT_TRUE(disk().blobs().has(in_queue.sha256));
  EXPECT_TRUE(disk().blobs().has(in_open_conflict.sha256));
  EXPECT_FALSE(disk().blobs().has(in_old_conflict.sha256));
  // The resolved conflict's row is gone as well, and the open one remains.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM conflicts"), 1);
}

// A file is stored before the rows naming it commit; a collection in between must not take it.
TEST_F(DiskContents, CollectionSparesAFileWhoseRowsAreNotCommittedYet) {
  reopen(blobs::BlobOptions{.free_space = {}, .gc_grace = std::chrono::milliseconds(0)});
  auto put = disk().blobs().put_bytes("a new file");
  ASSERT_TRUE(put.has_value());
  // The pin moves along with the blob into an optional, so the test can end the write at a chosen
  // moment with reset().
  std::optional<blobs::Blob> stored = std::move(*put);
  // No row names the file yet; the pin is the only thing that keeps it through this collection.
  ASSERT_TRUE(disk().gc().has_value());
  ASSERT_TRUE(disk().blobs().has(stored->sha256));

  // The rows are made while the pin is still held. If it were released first, a collection could
  // run in the gap and take the file.
  auto made = disk().create_file_blob("f", "FOLDER", "new.txt", std::nullopt, *stored, std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Copied out because reset() destroys the blob together with its hash.
  const auto hash = stored->sha256;
  stored.reset();  // the write is over: from now on the rows keep the file
  ASSERT_TRUE(disk().gc().has_value());
  EXPECT_TRUE(disk().blobs().has(hash));
  EXPECT_EQ(disk().content_path(made->attachment_id).value(), disk().blobs().path(hash));
}

TEST_F(DiskContents, CollectionWithNothingReferencedEmptiesTheBlobs) {
  reopen(blobs::BlobOptions{.free_space = {}, .gc_grace = std::chrono::milliseconds(0)});
  // The cast drops the returned blob on purpose: its pin is already cleared and no row is written,
  // so all three files are free to go.
  for (std::string_view bytes : {"one", "two", "three"}) (void)put_bytes(bytes);
  ASSERT_EQ(blob_files(disk().blobs().root()), 3u);
  // 3 + 3 + 5 bytes. An empty set of references is a valid state and means that everything goes,
  // not that the collection is skipped.
  EXPECT_EQ(disk().gc().value(), 11u);
  EXPECT_EQ(blob_files(disk().blobs().root()), 0u);
}

}  // namespace
}  // namespace q7::sync::test
