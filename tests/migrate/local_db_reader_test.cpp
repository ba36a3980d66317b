// Reading a whole earlier entity database: only copies, the local user and its active workspace,
// folders moved under a workspace's own disk folder, tasks moved under their sprint, loops and long
// chains, repeated ids, deleted rows, empty databases.
#include "migrate/local_db/constants.h"
#include "migrate/local_db/reader.h"
#include "support/legacy_entity_fixture.h"
#include "support/legacy_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace q7::migrate::local_db {
namespace {

namespace fs = std::filesystem;

// Runs read over small SQLite files built for each case and examines the LocalSnapshot or the
// error that comes back. Tests fill db-copy/local.sqlite with make, call read_ok where success is
// expected, and pick records with data or by walking entities and details. The directory name
// joins the test's name and the process id, so tests running side by side do not share files. make
// has to come before read_ok, and a test that builds several databases removes the file between
// them.
class LocalDbReader : public ::testing::Test {
 protected:
  LocalDbReader() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("q7-local-db-reader-") + info->name() + "-" + std::to_string(::getpid()));
    // A directory left by an earlier run with the same name and process id would bring its tables
    // along, and creating the schema would then meet them.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "db-copy");
  }
  ~LocalDbReader() override { fs::remove_all(dir_); }

  // The parent folder's name matters: read refuses the same database when it lies outside db-copy.
  fs::path file() const { return dir_ / "db-copy" / "local.sqlite"; }
  // A database with the whole schema and the given rows.
  void make(std::string_view sql, bool schema = true) {
    test::LegacyDb db(file(), false);
    if (schema) db.exec(test::kLegacyEntitySchema);
    db.exec(sql);
  }
  LocalSnapshot read_ok(bool server_cache = false) {
    auto s = read(file(), server_cache);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success. After a failure the test goes on with an empty snapshot.
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : LocalSnapshot{};
  }

  fs::path dir_;
};

Json data(const LocalSnapshot& s, std::string_view type, std::string_view id) {
  // A record that is not found gives a null Json, and indexing that by a key gives null again, so
  // a comparison with a real value fails instead of following a null pointer.
  const Record* d = s.entity(type, id);
  return d ? d->data() : Json();
}

TEST_F(LocalDbReader, OnlyACopyIsRead) {
  make("");
  const fs::path outside = dir_ / "local.sqlite";
  // The copy has the same bytes as the accepted file, so only its place can be the cause of the
  // refusal.
  fs::copy_file(file(), outside);
  auto refused = read(outside, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), MigrateError::Kind::ReadLegacy);
  EXPECT_EQ(refused.error().detail(), outside.string() + ": читаем только копию в db-copy/");

  auto missing = read(dir_ / "db-copy" / "server.sqlite", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), MigrateError::Kind::NoLegacyData);
  // A directory is in the right place but is no database file, so it counts as no data, just like
  // a name that does not exist.
  fs::create_directories(dir_ / "db-copy" / "folder.sqlite");
  EXPECT_EQ(read(dir_ / "db-copy" / "folder.sqlite", true).error().kind(), MigrateError::Kind::NoLegacyData);
}

TEST_F(LocalDbReader, ADamagedCopyIsAReadErrorAndNoSnapshot) {
  // Tables read beside the main ones fail the same way as the main ones.
  std::ofstream(file()) << std::string(8192, 'x');
  // SQLite does not read the file's header on opening, so bytes that are no database come to light
  // at the first query; that late error must still become ReadLegacy.
  auto damaged = read(file(), false);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), MigrateError::Kind::ReadLegacy);
  EXPECT_NE(damaged.error().detail().find("not a database"), std::string::npos) << damaged.error().detail();
}

TEST_F(LocalDbReader, AnEmptyDatabaseGivesAnEmptySnapshot) {
  // Without the schema there is not one table in the file, so this covers missing tables rather
  // than tables without rows.
  make("", false);
  const LocalSnapshot s = read_ok();
  EXPECT_TRUE(s.workspaces.empty());
  EXPECT_TRUE(s.entities.empty());
  EXPECT_TRUE(s.details.empty());
  EXPECT_TRUE(s.files.empty());
  EXPECT_TRUE(s.notes.empty());
  EXPECT_EQ(s.old_user_id, std::nullopt);
}

TEST_F(LocalDbReader, TheLocalUserAndItsActiveWorkspaceFirst) {
  const std::string login = std::string(kLegacyPlaceholderLogin);
  std::string upper;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char c : login) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string email;
    bool local;
  } cases[] = {{login, true}, {"  " + upper + "\t", true}, {"someone@example.com", false}, {"x" + login, false}};
  // The login is matched with outer white space and letter case set aside, but as a whole: "x" in
  // front of it makes another user, and then neither the old id nor the active workspace is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    // Each case starts from a new file, since the schema and the ids of the case before would
    // collide with this one's.
    fs::remove(file());
    make("INSERT INTO workspaces(id, name) VALUES('w1','Один'),('w2','Два'),('w3',NULL);"
         "INSERT INTO users(id, email, active_workspace_id) VALUES('old-user','" + c.email + "','w2');");
    const LocalSnapshot s = read_ok();
    std::vector<std::string> ids;
    for (const auto& w : s.workspaces) ids.push_back(w.id);
    if (c.local) {
      EXPECT_EQ(s.old_user_id, "old-user");
      // The user's active workspace w2 moves to the front; w1 and w3 keep their order behind it.
      EXPECT_EQ(ids, (std::vector<std::string>{"w2", "w1", "w3"}));
    } else {
      EXPECT_EQ(s.old_user_id, std::nullopt);
      EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w2", "w3"}));
    }
    // w3 is last in both orders, and its NULL name is read as empty text.
    EXPECT_EQ(s.workspaces.back().name, "");
  }
}

// w1 has two disk folders, of which the first is taken, and w2 has none. The rest cover a plain
// top folder, one without a name, another system folder and a folder inside a folder.
constexpr std::string_view kDisk = R"sql(
INSERT INTO workspaces(id, name) VALUES('w1', 'Один'), ('w2', 'Два');
INSERT INTO folders(id, name, parentId) VALUES
  ('disk', '_system.myDisk', 'w1'), ('disk-2', '_system.myDisk', 'w1'), ('top', 'Папка', 'w1'),
  ('sys', '_system.trash', 'w1'), ('inner', 'Внутри', 'top'), ('other', 'Чужая', 'w2'), ('nameless', NULL, 'w1');
)sql";

TEST_F(LocalDbReader, TopFoldersMoveUnderTheDiskFolderOnlyInTheServerlessDatabase) {
  make(kDisk);
  const LocalSnapshot s = read_ok();
  for (const char* id : {"top", "nameless"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(data(s, "FOLDER", id)["parentId"], "disk");
    // parentType has to change together with parentId: 7 once the folder hangs under the disk
    // folder, 1 while it hangs under the workspace.
    EXPECT_EQ(data(s, "FOLDER", id)["parentType"], 7);
    EXPECT_EQ(data(s, "FOLDER", id)["workspaceId"], "w1");
  }
  // Folders that stay put: both disk folders and the other system folder, inner because its parent
  // is a folder already, and other because its workspace has no disk folder.
  EXPECT_EQ(data(s, "FOLDER", "disk")["parentId"], "w1");
  EXPECT_EQ(data(s, "FOLDER", "disk-2")["parentId"], "w1");
  EXPECT_EQ(data(s, "FOLDER", "sys")["parentId"], "w1");
  EXPECT_EQ(data(s, "FOLDER", "inner")["parentId"], "top");
  EXPECT_EQ(data(s, "FOLDER", "other")["parentId"], "w2");
  EXPECT_EQ(data(s, "FOLDER", "other")["parentType"], 1);

  // The same file read as a server cache keeps top directly under w1, so the move depends on the
  // flag and not on the rows.
  const LocalSnapshot cache = read_ok(true);
  EXPECT_EQ(data(cache, "FOLDER", "top")["parentId"], "w1");
  EXPECT_EQ(data(cache, "FOLDER", "top")["parentType"], 1);
}

TEST_F(LocalDbReader, TasksUnderAProjectMoveUnderTheirSprint) {
  make(R"sql(
INSERT INTO workspaces(id, name) VALUES('w1', 'Один');
INSERT INTO projects(id, name, parentId) VALUES('pr', 'Проект', 'w1');
INSERT INTO sprints(id, name, parentId) VALUES('sp', 'Спринт', 'pr');
INSERT INTO tasks(id, title, parent_id, sprint_id, is_deleted) VALUES
  ('t1', 'В спринте', 'pr', 'sp', 0), ('t2', 'Подзадача', 't1', 'sp', 0), ('t3', 'Без спринта', 'pr', 'nope', 0),
  ('t4', 'Удалена', 't1', NULL, 1);
)sql");
  // t1 names an existing sprint and moves from pr to sp. t2 has the same sprint but hangs under a
  // task, so it stays there; t3 names a sprint that does not exist and stays under the project.
  const LocalSnapshot s = read_ok();
  EXPECT_EQ(data(s, "PROJECTTASK", "t1")["parentId"], "sp");
  EXPECT_EQ(data(s, "PROJECTTASK", "t1")["parentType"], 4);
  EXPECT_EQ(data(s, "PROJECTTASK", "t2")["parentId"], "t1");
  EXPECT_EQ(data(s, "PROJECTTASK", "t2")["parentType"], 5);
  EXPECT_EQ(data(s, "PROJECTTASK", "t3")["parentId"], "pr");
  // A deleted task stays an entity and still counts as a child.
  EXPECT_EQ(data(s, "PROJECTTASK", "t4")["deleted"], true);
  for (const Record& d : s.details) {
    if (d.type == "PROJECTTASK" && d.id == "t1") {
      // t2 and t4 both name t1 as their parent, which makes 2.
      EXPECT_EQ(d.data()["subTasksCount"], 2);
    }
    if (d.type == "PROJECTTASK" && d.id == "t2") {
      // One task, t1, lies above t2.
      EXPECT_EQ(d.data()["depth"], 1);
    }
  }
}

TEST_F(LocalDbReader, LoopsAndLongChainsEndBounded) {
  // a and b name each other as parent, so a walk upwards from either never meets a workspace; b
  // also bears the disk folder's name, so the search for disk folders enters the loop too.
  std::string sql = "INSERT INTO workspaces(id, name) VALUES('w1', 'Один');"
                    "INSERT INTO folders(id, name, parentId) VALUES('a', 'A', 'b'), ('b', '_system.myDisk', 'a');";
  // A disk folder 130 links below its workspace is too deep to find the workspace.
  sql += "INSERT INTO folders(id, name, parentId) VALUES('c0', 'C', 'w1');";
  // Builds one chain, c1 under c0 up to c130 under c129, with c0 itself directly under w1.
  for (int i = 1; i <= 130; ++i) {
    sql += "INSERT INTO folders(id, name, parentId) VALUES('c" + std::to_string(i) + "', 'C', 'c" +
           std::to_string(i - 1) + "');";
  }
  sql += "INSERT INTO folders(id, name, parentId) VALUES('deep-disk', '_system.myDisk', 'c130');";
  make(sql);
  const LocalSnapshot s = read_ok();
  EXPECT_EQ(data(s, "FOLDER", "c0")["parentId"], "w1");  // no disk folder was found for w1
  EXPECT_EQ(data(s, "FOLDER", "a")["workspaceId"], nullptr);
  EXPECT_EQ(data(s, "FOLDER", "deep-disk")["workspaceId"], nullptr);
  // The loop sorts last among folders (its depth is past the limit).
  std::vector<std::string> folders;
  for (const Record& e : s.entities) {
    if (e.type == "FOLDER") folders.push_back(e.id);
  }
  // Two folders of the loop, 131 from c0 to c130 and the deep disk folder make 134: none is
  // dropped for having no workspace.
  ASSERT_EQ(folders.size(), 134u);
  // c0 sits right under the workspace and so comes before the deeper folders of its chain.
  EXPECT_EQ(folders.front(), "c0");
}

TEST_F(LocalDbReader, RepeatedIdsKeepOneEntityAndEveryWorkspaceRow) {
  make(R"sql(
INSERT INTO workspaces(id, name) VALUES('w1', 'Первый'), ('w1', 'Повтор');
INSERT INTO folders(id, name, parentId) VALUES('f', 'Раз', 'w1'), ('f', 'Два', 'w1');
INSERT INTO attachments(id, fileName, storageType, parentId) VALUES('a', 'x.bin', 'LOCAL', 'f'), ('a', 'y.bin', 'LOCAL', 'f');
)sql");
  const LocalSnapshot s = read_ok();
  // The workspace list keeps both rows in table order, while the entities below hold one record
  // per type and id.
  EXPECT_EQ(s.workspaces, (std::vector<LocalWorkspace>{{"w1", "Первый"}, {"w1", "Повтор"}}));
  std::size_t folders = 0, workspaces = 0, attachments = 0;
  for (const Record& e : s.entities) {
    // The comparison adds 1 for a match and 0 otherwise.
    folders += e.type == "FOLDER";
    workspaces += e.type == "WORKSPACE";
    attachments += e.type == "ATTACHMENT";
  }
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(workspaces, 1u);
  EXPECT_EQ(attachments, 1u);
  // Of two rows with one id the first is kept, both for the entity and for the file: x.bin, not
  // y.bin.
  EXPECT_EQ(data(s, "FOLDER", "f")["name"], "Раз");
  EXPECT_EQ(s.files, (std::vector<LocalFile>{{"a", fs::path("data") / "x.bin"}}));
}

}  // namespace
}  // namespace q7::migrate::local_db
