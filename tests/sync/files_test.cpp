// Whole entities made on this computer: new attachments with the owner role and permission their
// author gets, and the serverless account's local workspace and user.
#include "sync/store/store.h"
#include "disk_fixture.h"
#include "sync/disk/content_types.h"

#include <gtest/gtest.h>

namespace q7::sync::test {
namespace {

using store::Operation;

// The type depends only on what follows the last dot, compared without regard to letter case; an
// unknown or empty extension gives application/octet-stream.
TEST(FilesContentType, ByTheLastExtensionInAnyCase) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // "archive.tar.gz" is judged by "gz" alone. A name without a dot is taken whole as the
  // extension, so "pdf" is recognised and "README" is not. "trailing." leaves an empty extension.
  const Case cases[] = {
      {"Report.PDF", "application/pdf"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"pdf", "application/pdf"},
      {"notes.TxT", "text/plain"},
      {"table.csv", "text/csv"},
      {"a.b.PNG", "image/png"},
      {"photo.jpg", "image/jpeg"},
      {"photo.JPEG", "image/jpeg"},
      {"Письмо.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"budget.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(disk::content_type_for(c.name), c.type) << c.name;
}

class FilesNew : public DiskTest {
 protected:
  void SetUp() override {
    // Must run first, as the lines below already use the store.
    DiskTest::SetUp();
    // The folder f lies in workspace w, so a test can give the workspace itself or have it found
    // from the folder.
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "Пространство"}}, std::nullopt, "w"),
                      entity("FOLDER", "f", Json{{"name", "Документы"}}, "w", "w")});
  }
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and an
  // empty Blob lets the test run on.
  blobs::Blob blob(std::string_view bytes) {
    auto b = disk().blobs().put_bytes(bytes);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    return b ? *b : blobs::Blob{};
  }
};

// One call queues four operations: the attachment, its owner's role and permission, and the
// content. The test checks each queued row, then what the store answers about the new item.
TEST_F(FilesNew, ANewAttachmentComesWithItsOwnersRoleAndPermission) {
  // The blanks around the id must be gone in the access rows, which expect "u-42".
  set_user("  u-42 ");
  const auto content = blob("%PDF");
  // The parent type is given in lower case and stored as "FOLDER". No content type is given, so it
  // comes from the extension ".PDF".
  auto made = disk().create_file_blob("f", "folder", "Отчёт.PDF", std::nullopt, content, "w");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const auto& id = made->attachment_id;

  const auto ops = queued();
  // An assertion and not an expectation, because the lines below index ops up to 3. The order
  // counts as well: the attachment is created before the rows and the content that refer to it.
  ASSERT_EQ(queued_kinds(), (std::vector<std::string>{"ATTACHMENT CREATE", "ROLE CREATE", "PERMISSION CREATE",
                                                      "ATTACHMENT CONTENT"}));
  // The caller gets the id of the creating operation, not that of the content upload.
  EXPECT_EQ(ops[0].op_id, made->op_id);
  for (const auto& op : ops) EXPECT_EQ(op.workspace_id, "w") << op.entity_type;
  EXPECT_EQ(ops[0].entity_id, id);
  EXPECT_EQ(ops[3].entity_id, id);
  EXPECT_EQ(ops[3].blob, content.sha256);
  // The size is the four bytes of "%PDF".
  EXPECT_EQ(ops[3].data, (Json{{"fileName", "Отчёт.PDF"}, {"sha256", content.sha256}, {"size", 4}}));

  const Json& data = ops[0].data.value();
  // The clock's value is not known to the test, so it is taken from the row itself. Comparing with
  // it below still proves that all the rows share one moment.
  const auto now = data["createdAt"];
  ASSERT_TRUE(now.is_number_integer());
  EXPECT_EQ(data, (Json{{"id", id},
                        {"originalFileName", "Отчёт.PDF"},
                        {"fileName", "Отчёт.PDF"},
                        {"contentType", "application/pdf"},
                        {"fileSize", 4},
                        {"parentId", "f"},
                        {"parentType", "FOLDER"},
                        {"createdAt", now},
                        {"updatedAt", now}}));

  // Both access rows carry the author and the new item; each adds what it grants.
  auto access_row = [&](const store::Op& op, Json grants) {
    // The row's id is its own, that of the role or permission; the attachment appears as
    // workspaceItemId.
    Json row = {{"id", op.entity_id}, {"workspaceItemId", id}, {"userId", "u-42"},
                {"groupId", nullptr}, {"version", 0},          {"deleted", false},
                {"deletedAt", 0},     {"createdAt", now},      {"updatedAt", now}};
    row.update(grants);
    return row;
  };
  EXPECT_EQ(ops[1].data.value(), access_row(ops[1], {{"roleType", "mO"}}));
  EXPECT_EQ(ops[2].data.value(), access_row(ops[2], {{"accessRight", "EDIT"},
                                                     {"accessType", "PRIVATE"},
                                                     {"methodChain", Json::array({"NONE"})}}));

  // Both access rows hang under the new attachment, which the author owns.
  EXPECT_EQ(store().entities().entity("ROLE", ops[1].entity_id).value()->parent_id, id);
  EXPECT_EQ(store().entities().entity("PERMISSION", ops[2].entity_id).value()->parent_id, id);
  // The store returns the role as its stored code "mO"; role_at turns the same row into
  // Role::Owner.
  EXPECT_EQ(store().entities().role(id).value(), "mO");
  EXPECT_EQ(disk().role_at(id, std::nullopt).value(), perm::Role(perm::Role::Owner));
  auto stored = store().entities().entity("ATTACHMENT", id).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->parent_id, "f");
  EXPECT_EQ(stored->workspace_id, "w");
  // The content is read straight from the blob store, at the path that belongs to its hash.
  EXPECT_EQ(disk().content_path(id).value(), disk().blobs().path(content.sha256));
}

TEST_F(FilesNew, WithoutAKnownUserNoAccessRowsAreMade) {
  // The first pass never sets a user, the second sets one made only of blanks; both must count as
  // unknown.
  for (std::string_view user : {"", " \t"}) {
    if (!user.empty()) set_user(user);
    // Empties the queue, so the second pass does not see the operations of the first.
    exec("DELETE FROM ops");
    auto made = disk().create_file_blob("f", "FOLDER", "a.txt", "text/markdown", blob("x"), std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(queued_kinds(), (std::vector<std::string>{"ATTACHMENT CREATE", "ATTACHMENT CONTENT"}));
    // A given content type is kept as it is.
    EXPECT_EQ(queued()[0].data.value()["contentType"], "text/markdown");
    // Without a user there is no role row, so the store has no role to give for the new
    // attachment.
    EXPECT_EQ(store().entities().role(made->attachment_id).value(), std::nullopt);
  }
}

// Walks through three answers for the same file: a role that is too weak, a parent that does not
// exist, and an owner who may create.
TEST_F(FilesNew, CreatingAFileChecksTheRightAtTheParentFirst) {
  set_user("u1");
  const auto path = file("plan.xlsx", "cells");

  // The role is set on the workspace and must reach folder f through the chain of parents.
  set_role_tx("w", "reader");
  EXPECT_EQ(refusal(disk().create_file("f", "FOLDER", "plan.xlsx", std::nullopt, path)),
            "роль не позволяет это действие");
  EXPECT_TRUE(queued().empty());
  // Nothing was copied into the blob store either, so the right is checked before the file's
  // content is taken in.
  EXPECT_EQ(blob_files(disk().blobs().root()), 0u);
  // An unknown parent gives a different refusal from a weak role: no access at all, rather than an
  // action the role forbids.
  EXPECT_EQ(refusal(disk().create_file("nowhere", "FOLDER", "plan.xlsx", std::nullopt, path)), "нет доступа");

  set_role_tx("w", "OWNER");
  auto made = disk().create_file("f", "FOLDER", "plan.xlsx", std::nullopt, path);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // The workspace was found through the parent's chain.
  for (const auto& op : queued()) EXPECT_EQ(op.workspace_id, "w") << op.entity_type;
  EXPECT_EQ(queued()[0].data.value()["contentType"],
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // One blob in all: the two refused attempts left none behind.
  EXPECT_EQ(blob_files(disk().blobs().root()), 1u);
}

// With local_only set the same four operations are written, but at once in state 'done', so none
// of them waits in the queue. The caller still gets an operation id, and the owner's role takes
// effect as usual.
TEST_F(FilesNew, OnAServerlessAccountEverythingIsRecordedAsDone) {
  set_user("u1");
  ASSERT_TRUE(store().set_local_only(true).has_value());
  auto made = disk().create_file_blob("f", "FOLDER", "a.txt", std::nullopt, blob("x"), "w");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_FALSE(made->op_id.empty());
  EXPECT_TRUE(queued().empty());
  // The attachment, its role, its permission and its content.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ops WHERE state='done'"), 4);
  EXPECT_EQ(store().entities().role(made->attachment_id).value(), "mO");
}

// --- The serverless workspace and user ------------------------------------------------------------

class FilesLocal : public DiskTest {
 protected:
  std::int64_t count(std::string_view sql) { return one<std::int64_t>(sql); }
};

TEST_F(FilesLocal, TheWorkspaceIsMadeOnceWithItsSystemFolders) {
  auto my_disk = disk().ensure_local_workspace("local-ws", "Этот компьютер");
  ASSERT_TRUE(my_disk.has_value()) << my_disk.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE entity_type='WORKSPACE'"), 1);
  // Five folders directly under the workspace and four more under "_system.disk".
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE entity_type='FOLDER'"), 9);
  // The workspace and its folders are neither marked as changed nor recorded as operations, so
  // nothing about them is left to send.
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE local_dirty=1"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 0);
  EXPECT_EQ(store().entities().role("local-ws").value(), "mO");

  auto ws = store().entities().entity("WORKSPACE", "local-ws").value();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->workspace_id, "local-ws");
  EXPECT_EQ(ws->parent_id, std::nullopt);
  const Json& data = ws->data;
  // Here the time is a string, unlike the integer in a new attachment's row. It is read back from
  // the row, since the test cannot know it beforehand.
  const auto created = data["createdAt"];
  ASSERT_TRUE(created.is_string());
  EXPECT_EQ(created.get<std::string>().size(), 24u);  // 2024-01-02T03:04:05.006Z
  EXPECT_EQ(data, (Json{{"id", "local-ws"},
                        {"type", "WORKSPACE"},
                        {"name", "Этот компьютер"},
                        {"parentId", nullptr},
                        {"rootId", "local-ws"},
                        {"createdAt", created},
                        {"updatedAt", created},
                        {"deleted", false},
                        {"deletedAt", "1970-01-01T00:00:00.000Z"},
                        {"inheritAccess", true},
                        {"inheritRoles", true},
                        {"public", false},
                        {"publicRootId", nullptr},
                        {"accessMethods", nullptr},
                        {"createdBy", nullptr},
                        {"updatedBy", nullptr},
                        {"version", nullptr}}));

  // The folders hang where the interface looks for them.
  auto top = store().entities().children("FOLDER", "local-ws").value();
  // Compared as a list, so the order in which children returns the folders is checked along with
  // their names.
  std::vector<std::string> top_names;
  for (const auto& f : top) top_names.push_back(f.data["name"].get<std::string>());
  EXPECT_EQ(top_names, (std::vector<std::string>{"_system.disk", "_system.flows", "_system.forms",
                                                 "_system.pages", "_system.projects"}));
  // The id that ensure_local_workspace returns is that of "_system.myDisk", which lies one level
  // down, inside "_system.disk".
  auto my = store().entities().entity("FOLDER", *my_disk).value();
  ASSERT_TRUE(my);
  EXPECT_EQ(my->data["name"], "_system.myDisk");
  EXPECT_EQ(my->workspace_id, "local-ws");
  EXPECT_EQ(my->data["rootId"], "local-ws");
  auto disk_folder = store().entities().entity("FOLDER", my->parent_id.value()).value();
  EXPECT_EQ(disk_folder->data["name"], "_system.disk");
  EXPECT_EQ(disk_folder->data["parentId"], "local-ws");
  EXPECT_EQ(store().entities().children("FOLDER", disk_folder->id).value().size(), 4u);

  // Twice in a row gives the same workspace; only its name follows the new one.
  auto again = disk().ensure_local_workspace("local-ws", "Мой Mac");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // The same folder id and the same counts show that the second call found the existing rows and
  // added none.
  EXPECT_EQ(*again, *my_disk);
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE entity_type='FOLDER'"), 9);
  EXPECT_EQ(count("SELECT count(*) FROM perms"), 1);
  auto renamed = store().entities().entity("WORKSPACE", "local-ws").value();
  // A copy of the first data with only the name changed, so the rename must leave even updatedAt
  // as it was.
  Json expected = data;
  expected["name"] = "Мой Mac";
  EXPECT_EQ(renamed->data, expected);
}

// A deleted system folder does not count as present. The next call makes a new one and leaves the
// deleted row where it is, hence one live row and two in all.
TEST_F(FilesLocal, ADeletedSystemFolderIsMadeAnew) {
  auto first = disk().ensure_local_workspace("ws", "Этот компьютер");
  ASSERT_TRUE(first.has_value());
  // Marks the row directly in the database, with no operation and no change to the folders around
  // it.
  exec("UPDATE entities SET deleted=1 WHERE name_lc='_system.trash'");
  ASSERT_TRUE(disk().ensure_local_workspace("ws", "Этот компьютер").has_value());
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE name_lc='_system.trash' AND deleted=0"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE name_lc='_system.trash'"), 2);
}

// The stored data is a JSON array, which has no members to keep, so the workspace is built from
// scratch instead of being renamed.
TEST_F(FilesLocal, AStoredWorkspaceThatIsNotAnObjectIsMadeAfresh) {
  put_all(store(), {entity("WORKSPACE", "ws", Json::array({1, 2}), std::nullopt, "ws")});
  ASSERT_TRUE(disk().ensure_local_workspace("ws", "Этот компьютер").has_value());
  auto ws = store().entities().entity("WORKSPACE", "ws").value();
  EXPECT_EQ(ws->data["name"], "Этот компьютер");
  EXPECT_EQ(ws->data["type"], "WORKSPACE");
}

// The first call creates the user and the second updates the same row. The given name goes into
// both name and displayName.
TEST_F(FilesLocal, TheLocalUserIsKeptAndRenamed) {
  ASSERT_TRUE(disk().ensure_local_user("me", "Аня", "anya@example.org").has_value());
  auto user = store().entities().entity("USER", "me").value();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->data, (Json{{"id", "me"},
                              {"type", "USER"},
                              {"name", "Аня"},
                              {"displayName", "Аня"},
                              {"email", "anya@example.org"}}));
  // The user belongs to no workspace.
  EXPECT_EQ(user->workspace_id, std::nullopt);

  // No email is given this time, which keeps the stored address instead of clearing it.
  ASSERT_TRUE(disk().ensure_local_user("me", "Анна", std::nullopt).has_value());
  user = store().entities().entity("USER", "me").value();
  EXPECT_EQ(user->data, (Json{{"id", "me"},
                              {"type", "USER"},
                              {"name", "Анна"},
                              {"displayName", "Анна"},
                              {"email", "anya@example.org"}}));
  // Still one row after two calls, and no operation was recorded for either.
  EXPECT_EQ(count("SELECT count(*) FROM entities"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 0);
}

}  // namespace
}  // namespace q7::sync::test
