/*
 * Holds the schema of an entity database and generates the SQL that fills one with as many rows as
 * the caller asks for. Rows come from a recursive counter, and ids, parents and flags are
 * arithmetic on that counter, so equal sizes give equal rows and a row can name another without a
 * lookup. The formulas depend on one another: a task works out the ids of its project, sprint,
 * status, type and priority from the same per-project counts those tables were numbered with. The
 * script is gathered in one string and run through LegacyDb::exec on a database that already has
 * these tables.
 */
#include "support/legacy_entity_fixture.h"

#include "migrate/local_db/constants.h"
#include "support/legacy_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace q7::test {

// Many columns have no declared type, so SQLite applies no conversion and keeps a value as it was
// inserted: workspaces.createdAt can hold an integer while updatedAt holds text. No table has a
// key or constraint, so duplicate ids and nulls are accepted. The statements have no IF NOT EXISTS
// and share names such as users and pages with kLegacySchema, so run this on a LegacyDb opened
// with `schema` false.
const std::string_view kLegacyEntitySchema = R"sql(
CREATE TABLE users(id TEXT, email TEXT, name TEXT, active_workspace_id TEXT);
CREATE TABLE hierarchy_entity(id TEXT, additionalData TEXT);
CREATE TABLE workspaces(id TEXT, name TEXT, icon TEXT, parentId TEXT, root_id TEXT, access_methods TEXT,
  createdAt, updatedAt, created_by TEXT, updated_by TEXT, is_deleted, deleted_at, inherit_access, inherit_roles,
  is_public, public_root_id TEXT, version);
CREATE TABLE folders(id TEXT, name TEXT, parentId TEXT, parent_type, root_id TEXT, icon TEXT, color TEXT,
  systemType TEXT, description TEXT, pinned, archived, shared, sortOrder, item_order, createdAt, updatedAt,
  created_by TEXT, is_deleted, version);
CREATE TABLE pages(id TEXT, title TEXT, name TEXT, parentId TEXT, parentType, root_id TEXT, icon TEXT,
  coverPictureUrl TEXT, verticalPosition, font TEXT, smallText, fullWidth, is_locked, page_order, storage_type TEXT,
  content_text TEXT, plain_text TEXT, file_path TEXT, draft_content TEXT, draft_plain TEXT, can_copy_selection,
  can_duplicate, show_header, show_sidebar, createdAt, updatedAt, created_by TEXT, is_deleted, is_public, version);
CREATE TABLE projects(id TEXT, name TEXT, parentId TEXT, parent_type, root_id TEXT, key_value TEXT, st_icon TEXT,
  color TEXT, description TEXT, flags TEXT, status TEXT, customerId, item_order, createdAt, updatedAt, is_deleted,
  version);
CREATE TABLE sprints(id TEXT, name TEXT, parentId TEXT, root_id TEXT, project_id TEXT, color TEXT, st_icon TEXT,
  description TEXT, startDate, endDate, flags TEXT, status TEXT, item_order, createdAt, updatedAt, is_deleted,
  version);
CREATE TABLE tasks(id TEXT, title TEXT, parent_id TEXT, parent_type, root_id TEXT, description TEXT, type_id TEXT,
  pr_status TEXT, priority_id TEXT, milestone_id TEXT, performer_id TEXT, performer_role_id, project_id TEXT,
  sprint_id TEXT, top_parentid TEXT, startDate, dueDate, endDate, start_date_has_time, due_date_has_time,
  end_date_has_time, estimated, timeLeft, timeSpent, actual_resource_hours, sort_order, item_order,
  key_value TEXT, author_id TEXT, timestamp, hasLinks, hasAttributes, hasAttachments, createdAt, updatedAt,
  is_deleted, version);
CREATE TABLE forms(id TEXT, name TEXT, parentId TEXT, parentType, root_id TEXT, icon TEXT, color TEXT,
  editor_config TEXT, ui_config TEXT, public_config TEXT, form_data TEXT, description TEXT, pinned, archived,
  shared, sortOrder, lastOpened, size, item_order, createdAt, updatedAt, is_deleted, is_public, public_root_id TEXT,
  version);
CREATE TABLE item_statuses(id TEXT, parentId TEXT, parentType TEXT, name TEXT, st_icon TEXT, group_name TEXT,
  pattern TEXT, order_index, createdAt, updatedAt, is_deleted, deleted_at, version);
CREATE TABLE task_types(id TEXT, parentId TEXT, parentType TEXT, name TEXT, icon TEXT, color TEXT, pattern TEXT,
  type TEXT, order_index, createdAt, updatedAt, is_deleted, version);
CREATE TABLE priorities(id TEXT, parent_id TEXT, parent_type TEXT, name TEXT, icon TEXT, pattern TEXT, weight,
  orderIndex, createdAt, updatedAt, is_deleted, version);
CREATE TABLE tags(id TEXT, parentId TEXT, parentType TEXT, name TEXT, color TEXT, order_index, createdAt,
  updatedAt, is_deleted, version);
CREATE TABLE task_tags(task_id TEXT, tag_id TEXT);
CREATE TABLE task_performers(task_id TEXT, performer_id TEXT);
CREATE TABLE form_data(id TEXT, form_id TEXT, f_data TEXT, metadata TEXT, geo_data TEXT, submitted, submitted_at,
  updated_at);
CREATE TABLE attachments(id TEXT, parentId TEXT, parentType TEXT, fileName TEXT, originalFileName TEXT,
  contentType TEXT, fileSize, storageType TEXT, storagePath TEXT, ownerId TEXT, is_deleted, deleted_at, version,
  createdAt, updatedAt);
)sql";

namespace {

// Rows 0 .. n-1 of a table from a counter; `{n}` is the row count.
std::string numbered(std::int64_t n, std::string_view insert) {
  // The first SELECT of the counter yields row 0 whatever the limit, so a count of zero has to
  // produce no statement at all.
  if (n <= 0) return {};
  // The limit is n - 1 because the step adds one after the test: for n = 3 the rows 0 and 1 pass
  // `i < 2` and yield 1 and 2, giving 0, 1, 2. `insert` goes in as an argument, so braces left in
  // its text, such as those of JSON, are not parsed a second time. It must end by selecting from
  // `n`.
  return fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {}) {};\n", n - 1,
                     insert);
}

}  // namespace

// Sizes should not be negative: such a count writes no rows but still lowers the returned sum.
// Inside the SQL `||` binds tighter than `%` and `/`, which is why each computed id suffix stands
// in parentheses.
std::int64_t fill_legacy_entity_db(LegacyDb& db, const LegacyEntityDbSizes& s) {
  // These lower bounds of 1 serve only as divisors, while the row counts below use the sizes as
  // given. Without them zero projects would divide by zero here, and in SQLite `i % 0` is NULL,
  // which would turn a whole concatenated id into NULL. With zero workspaces, folders therefore
  // still name "ws-0", though no such row is written.
  const std::int64_t w = std::max<std::int64_t>(s.workspaces, 1);
  const std::int64_t p = std::max<std::int64_t>(s.projects, 1);
  const std::int64_t f = std::max<std::int64_t>(s.folders, 1);
  const std::int64_t pg = std::max<std::int64_t>(s.pages, 1);
  // The per-project counts tie tasks to the rows of their own project. With the defaults they are
  // 5 sprints, 5 statuses, 3 types and 3 priorities. Task 123 belongs to project 123 / 10 % 100 =
  // 12, so it takes status 12 * 5 + 3 = 63, type 12 * 3 + 0 = 36 and priority 36, all owned by
  // "pr-12". Sprints are numbered across projects instead: task 1120 is also in project 12 and
  // gets sprint 12 + 100 * (112 / 100 % 5) = 112. Changing a numbering below means changing the
  // task formulas too.
  const std::int64_t sp_per = std::max<std::int64_t>(s.sprints / p, 1);
  const std::int64_t st_per = std::max<std::int64_t>(s.statuses / p, 1);
  const std::int64_t tt_per = std::max<std::int64_t>(s.task_types / p, 1);
  const std::int64_t pr_per = std::max<std::int64_t>(s.priorities / p, 1);
  const std::int64_t tags = std::max<std::int64_t>(s.tags, 1);
  std::string sql = "BEGIN;\n";
  // The id "old-user" is what the created_by, author_id and ownerId values below refer to. The
  // login is pasted between SQL quotes, so the constant must not contain a single quote.
  sql += fmt::format("INSERT INTO users(id, email, name, active_workspace_id) VALUES('old-user', '{}', 'Я', 'ws-0');\n",
                     migrate::local_db::kLegacyPlaceholderLogin);
  // Creation times are integers and update times are text, so both forms occur within one row.
  // Versions cycle from 1 to 5.
  sql += numbered(s.workspaces, fmt::format(
      "INSERT INTO workspaces(id, name, icon, access_methods, createdAt, updatedAt, created_by, updated_by, is_deleted, "
      "inherit_access, inherit_roles, is_public, version) SELECT 'ws-' || i, 'Пространство ' || i, 'briefcase', "
      "'[\"password\"]', 1700000000000 + i, '2024-01-02T03:04:05Z', 'old-user', 'old-user', 0, 1, 1, 0, 1 + i % 5 "
      "FROM n"));
  // The first folder of each workspace is its "_system.myDisk", the next nine hang from the workspace
  // (and move under it), the rest under earlier folders of the same workspace.
  sql += numbered(s.folders, fmt::format(
      "INSERT INTO folders(id, name, parentId, root_id, icon, color, description, pinned, archived, shared, sortOrder, "
      "item_order, createdAt, updatedAt, created_by, is_deleted, version) SELECT 'fo-' || i, "
      "CASE WHEN i < {w} THEN '_system.myDisk' ELSE 'Папка ' || i END, "
      "CASE WHEN i < {w} * 10 THEN 'ws-' || (i % {w}) ELSE 'fo-' || (i - {w} * 10) END, 'ws-' || (i % {w}), "
      "'folder', '#3366ff', 'Папка для документов отдела ' || i, 0, i % 50 = 0, 0, i, i, 1700000000000 + i, "
      "1700000500000 + i, 'old-user', i % 97 = 0, 1 + i % 3 FROM n", fmt::arg("w", w)));
  // The workspace is derived from the folder, not from the page: folder j lies in workspace j % w,
  // so the page needs i % f % w. With f = 25 and w = 10, page 26 is in "fo-1" and so in "ws-1",
  // whereas 26 % 10 would give 6. The doubled braces become single ones in the stored JSON, and
  // plain_text repeats the text inside it. Pages 0, 101, 202 and so on are marked deleted.
  sql += numbered(s.pages, fmt::format(
      "INSERT INTO pages(id, title, parentId, root_id, icon, verticalPosition, font, smallText, fullWidth, is_locked, "
      "page_order, storage_type, content_text, plain_text, can_copy_selection, can_duplicate, show_header, "
      "show_sidebar, createdAt, updatedAt, created_by, is_deleted, is_public, version) SELECT 'pg-' || i, "
      "'Страница ' || i, 'fo-' || (i % {f}), 'ws-' || (i % {f} % {w}), 'page', 50, 'serif', 0, i % 2, 0, i, 'DATABASE', "
      "'{{\"type\":\"doc\",\"content\":[{{\"type\":\"paragraph\",\"text\":\"Текст страницы ' || i || "
      "' с обычным для заметок объёмом, чтобы строка была похожа на настоящую.\"}}]}}', "
      "'Текст страницы ' || i || ' с обычным для заметок объёмом, чтобы строка была похожа на настоящую.', 1, 1, 1, 1, "
      "1700000000000 + i, '2024-02-03T04:05:06Z', 'old-user', i % 101 = 0, 0, 1 + i % 9 FROM n",
      fmt::arg("f", f), fmt::arg("w", w)));
  // The workspace is both parent and root. The key "PRJ" plus the number is repeated as the prefix
  // of the task keys, so task 123 of project 12 has the key "PRJ12-123".
  sql += numbered(s.projects, fmt::format(
      "INSERT INTO projects(id, name, parentId, root_id, key_value, st_icon, color, description, flags, status, "
      "item_order, createdAt, updatedAt, is_deleted, version) SELECT 'pr-' || i, 'Проект ' || i, 'ws-' || (i % {w}), "
      "'ws-' || (i % {w}), 'PRJ' || i, 'rocket', '#ff9900', 'Описание проекта ' || i, '[]', 'ACTIVE', i, "
      "1700000000000 + i, 1700000600000 + i, 0, 1 + i % 4 FROM n", fmt::arg("w", w)));
  // Sprints go round the projects one at a time, so those of project 12 are 12, 112, 212 and so
  // on. The sprint formula of the tasks counts on this step of `p`.
  sql += numbered(s.sprints, fmt::format(
      "INSERT INTO sprints(id, name, parentId, root_id, project_id, color, st_icon, description, startDate, endDate, "
      "flags, status, item_order, createdAt, updatedAt, is_deleted, version) SELECT 'sp-' || i, 'Спринт ' || i, "
      "'pr-' || (i % {p}), 'ws-' || (i % {p} % {w}), 'pr-' || (i % {p}), '#00aa55', 'flag', 'Цель спринта ' || i, "
      "'2024-03-01', '2024-03-14', '[]', 'PLANNED', i, 1700000000000 + i, 1700000700000 + i, 0, 1 FROM n",
      fmt::arg("p", p), fmt::arg("w", w)));
  // Statuses lie in consecutive blocks, one block per project: with 5 each, "st-63" belongs to
  // project 63 / 5 = 12 at position 3. The `% p` wraps a remainder back to the first projects, so
  // with 550 statuses "st-500" goes to "pr-0". Names follow i % 5, and the one for 2 has a NULL
  // group, which gives the reader a status without a group.
  sql += numbered(s.statuses, fmt::format(
      "INSERT INTO item_statuses(id, parentId, parentType, name, st_icon, group_name, pattern, order_index, createdAt, "
      "updatedAt, is_deleted, version) SELECT 'st-' || i, 'pr-' || (i / {per} % {p}), 'PROJECT', "
      "CASE i % 5 WHEN 0 THEN 'Новая' WHEN 1 THEN 'В работе' WHEN 2 THEN 'На проверке' WHEN 3 THEN 'Готово' "
      "ELSE 'Отклонена' END, 'circle', CASE i % 5 WHEN 0 THEN 'new' WHEN 1 THEN 'In Progress' WHEN 3 THEN 'done' "
      "WHEN 4 THEN 'rejected' ELSE NULL END, 'solid', i % {per}, 1700000000000, 1700000000000, 0, 1 FROM n",
      fmt::arg("per", st_per), fmt::arg("p", p)));
  // Same block layout as the statuses: with 3 per project, "tt-36" to "tt-38" belong to project 12
  // at positions 0 to 2.
  sql += numbered(s.task_types, fmt::format(
      "INSERT INTO task_types(id, parentId, parentType, name, icon, color, pattern, type, order_index, createdAt, "
      "updatedAt, is_deleted, version) SELECT 'tt-' || i, 'pr-' || (i / {per} % {p}), 'PROJECT', 'Тип ' || i, 'bug', "
      "'#cc0000', 'solid', 'TASK', i % {per}, 1700000000000, 1700000000000, 0, 1 FROM n",
      fmt::arg("per", tt_per), fmt::arg("p", p)));
  // The position inside the project's block serves as both weight and order, so "pri-38" gets 2
  // for each when there are 3 per project.
  sql += numbered(s.priorities, fmt::format(
      "INSERT INTO priorities(id, parent_id, parent_type, name, icon, pattern, weight, orderIndex, createdAt, "
      "updatedAt, is_deleted, version) SELECT 'pri-' || i, 'pr-' || (i / {per} % {p}), 'PROJECT', 'Приоритет ' || i, "
      "'arrow', 'solid', i % {per}, i % {per}, 1700000000000, 1700000000000, 0, 1 FROM n",
      fmt::arg("per", pr_per), fmt::arg("p", p)));
  // Tags are dealt to the workspaces in turn. The links made further down pick from the whole
  // range of tags, so a task and its tag can be in different workspaces.
  sql += numbered(s.tags, fmt::format(
      "INSERT INTO tags(id, parentId, parentType, name, color, order_index, createdAt, updatedAt, is_deleted, version) "
      "SELECT 'tg-' || i, 'ws-' || (i % {w}), 'WORKSPACE', 'Метка ' || i, '#777777', i, 1700000000000, "
      "1700000000000, 0, 1 FROM n", fmt::arg("w", w)));
  // Trees of ten: the first task of each ten hangs from a project (in one of its sprints), the other
  // nine from it; statuses, types and priorities are the project's own.
  sql += numbered(s.tasks, fmt::format(
      "INSERT INTO tasks(id, title, parent_id, root_id, description, type_id, pr_status, priority_id, performer_id, "
      "project_id, sprint_id, top_parentid, startDate, dueDate, start_date_has_time, due_date_has_time, estimated, "
      "timeLeft, timeSpent, sort_order, item_order, key_value, author_id, timestamp, hasLinks, hasAttributes, "
      "hasAttachments, createdAt, updatedAt, is_deleted, version) "
      "SELECT 'tk-' || i, 'Задача номер ' || i, "
      "CASE WHEN i % 10 = 0 THEN 'pr-' || (i / 10 % {p}) ELSE 'tk-' || (i - i % 10) END, 'ws-' || (i / 10 % {p} % {w}), "
      "'Описание задачи, достаточно длинное для настоящих данных ' || i, 'tt-' || (i / 10 % {p} * {tt} + i % {tt}), "
      "'st-' || (i / 10 % {p} * {st} + i % {st}), 'pri-' || (i / 10 % {p} * {pr} + i % {pr}), 'user-' || (i % 50), "
      "'pr-' || (i / 10 % {p}), CASE WHEN i % 10 = 0 THEN 'sp-' || (i / 10 % {p} + {p} * (i / 10 / {p} % {sp})) END, "
      "'tk-' || (i - i % 10), '2024-03-01', '2024-03-05 10:00:00', 'false', 'true', i % 40, i % 13, i % 7, i, i, "
      "'PRJ' || (i / 10 % {p}) || '-' || i, 'old-user', 1700000000000 + i, 0, 0, 0, 1700000000000 + i, "
      "'2024-01-02T03:04:05Z', i % 211 = 0, 1 + i % 7 FROM n",
      fmt::arg("p", p), fmt::arg("w", w), fmt::arg("tt", tt_per), fmt::arg("st", st_per), fmt::arg("pr", pr_per),
      fmt::arg("sp", sp_per)));
  // The tasks table has no key of its own, so SQLite numbers its rows from 1 and task i has rowid
  // i + 1. Task 123 (rowid 124) gets tags 124 and 7 * 124 + 3 = 871 with 1,000 tags. The two
  // differ for every task when the tag count is even, since their difference 6 * rowid + 3 is odd;
  // with a single tag both links name "tg-0". The linked performer is the one after the task's own
  // performer_id, here "user-24" against "user-23", and neither has a row in users.
  sql += fmt::format(
      "INSERT INTO task_tags SELECT id, 'tg-' || (rowid % {t}) FROM tasks;\n"
      "INSERT INTO task_tags SELECT id, 'tg-' || ((rowid * 7 + 3) % {t}) FROM tasks;\n"
      "INSERT INTO task_performers SELECT id, 'user-' || (rowid % 50) FROM tasks;\n", fmt::arg("t", tags));
  // Attachments are spread over the pages in turn. storagePath is not set and stays NULL, so a row
  // identifies its file by fileName, and only rows are written here, no files.
  sql += numbered(s.attachments, fmt::format(
      "INSERT INTO attachments(id, parentId, parentType, fileName, originalFileName, contentType, fileSize, "
      "storageType, ownerId, is_deleted, version, createdAt, updatedAt) SELECT 'at-' || i, 'pg-' || (i % {pg}), "
      "'PAGE', 'file-' || i || '.bin', 'Отчёт ' || i || '.bin', 'application/octet-stream', 4096, 'LOCAL', "
      "'old-user', 0, 1 + i % 3, 1700000000000 + i, 1700000000000 + i FROM n", fmt::arg("pg", pg)));
  sql += "COMMIT;\n";
  // The whole script goes over in one call, with BEGIN and COMMIT inside it, so the inserts do not
  // each commit on their own, which would be far slower at these sizes. A failure arrives as the
  // exception thrown by LegacyDb::exec.
  db.exec(sql);
  // Counts the requested entity rows only. The user and the link rows are left out: the defaults
  // return 100,000 although 80,000 tasks add another 240,000 rows of tags and performers.
  return s.workspaces + s.folders + s.pages + s.projects + s.sprints + s.tasks + s.statuses + s.task_types +
         s.priorities + s.tags + s.attachments;
}

}  // namespace q7::test
