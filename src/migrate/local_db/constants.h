// The fixed vocabulary of the earlier product's entity databases: the order in which entity types are
// written (their "parentType" codes are the store's), the words that mark a finished or cancelled
// status, the status groups, the dictionary tables, and the bounds of the walks over its parent links
// (which may loop).
#pragma once
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace q7::migrate::local_db {

// Parents are written before their children: workspaces first, attachments last.
inline constexpr std::array<std::pair<std::string_view, int>, 13> kTypeRanks = {{
    {"WORKSPACE", 0},
    {"FOLDER", 1},
    {"PAGE", 2},
    {"PROJECT", 3},
    {"SPRINT", 4},
    {"ITEMSTATUS", 5},
    {"TASKTYPE", 6},
    {"PRIORITY", 7},
    {"TAG", 8},
    {"PROJECTTASK", 9},
    {"FORM", 10},
    {"FLOW", 11},
    {"ATTACHMENT", 12},
}};
inline constexpr int kOtherTypeRank = 13;

// Substrings of a lower-cased status name or group that mark the work as finished.
inline constexpr std::array<std::string_view, 10> kClosedStems = {
    "done", "complete", "resolved", "closed", "finished", "cancel", "готов", "заверш", "выполн", "отмен"};
// ... and as cancelled.
inline constexpr std::array<std::string_view, 5> kCancelledStems = {"cancel", "reject", "declin", "отмен", "отклон"};

// The spellings of the five status groups, after trimming, lower-casing and "-"/" " → "_".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kStatusGroups = {{
    {"new", "not_started"},       {"open", "not_started"},      {"backlog", "not_started"},
    {"notstarted", "not_started"}, {"not_started", "not_started"}, {"todo", "planned"},
    {"to_do", "planned"},          {"planned", "planned"},        {"doing", "started"},
    {"started", "started"},        {"progress", "started"},       {"inprogress", "started"},
    {"in_progress", "started"},    {"done", "completed"},         {"closed", "completed"},
    {"complete", "completed"},     {"completed", "completed"},    {"resolved", "completed"},
    {"canceled", "cancelled"},     {"cancelled", "cancelled"},    {"rejected", "cancelled"},
    {"declined", "cancelled"},
}};
// No group spelling is shorter or longer than these.
inline constexpr std::size_t kGroupMinBytes = 3;
inline constexpr std::size_t kGroupMaxBytes = 11;

// A status without an icon of its own gets "c=<colour>&t=o" by its group.
inline constexpr std::string_view kStatusIconPattern = "c={}&t=o";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kGroupColours = {{
    {"started", "orange"}, {"completed", "green"}, {"cancelled", "red"}}};
inline constexpr std::string_view kOtherGroupColour = "gray";

// Walks up the parent links stop after this many nodes (or links); a loop cannot hang them.
inline constexpr int kWalkLimit = 128;
// A node deeper than kWalkLimit links (or in a loop) has this depth.
inline constexpr int kDepthTooDeep = 129;
// Consecutive parent tasks counted by task_depth stop past this many.
inline constexpr int kTaskDepthLimit = 64;

// A time beyond years ±9999 is written as the start of 1970.
inline constexpr std::int64_t kMinIsoSeconds = -377705116800;
inline constexpr std::int64_t kMaxIsoSeconds = 253402300799;
inline constexpr std::string_view kEpochIso = "1970-01-01T00:00:00.000Z";

// A task without an order of its own sorts last among its siblings.
inline constexpr std::int64_t kTaskDefaultSortOrder = 65535;

// The dictionary tables: entity type, collection name (of the "BYPARENT:" lists), table.
struct DictionaryTable {
  std::string_view type;
  std::string_view collection;
  std::string_view table;
};
inline constexpr std::array<DictionaryTable, 4> kDictionaryTables = {{
    {"ITEMSTATUS", "item-statuses", "item_statuses"},
    {"TASKTYPE", "task-types", "task_types"},
    {"PRIORITY", "sprint-priorities", "priorities"},
    {"TAG", "task-tags", "tags"},
}};
// The order of the by-parent lists written with a project.
inline constexpr std::array<std::string_view, 4> kProjectCollections = {"item-statuses", "task-types", "task-tags",
                                                                        "sprint-priorities"};
inline constexpr std::string_view kByParentPrefix = "BYPARENT:";

// Form controls that take no answer.
inline constexpr std::array<std::string_view, 6> kNonAnswerControls = {"heading", "paragraph", "image",
                                                                       "divider", "start",     "confirm"};
// Columns of a form that may hold its steps, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kControlColumns = {"public_config", "editor_config", "ui_config"};

// The attachment storage whose files stay on this computer.
inline constexpr std::string_view kLocalStorage = "LOCAL";
// The page storage that keeps the content in the database itself.
inline constexpr std::string_view kDatabaseStorage = "DATABASE";
inline constexpr std::string_view kDefaultFont = "default";
// The earlier product's file store, relative to its data folder.
inline constexpr std::string_view kDataDir = "data";

// Notes about what cannot come over.
inline constexpr std::string_view kNotePageContent = "страница {}: содержимое в хранилище {} ({}) — не прочитано";
inline constexpr std::string_view kNoteAnswerForm = "ответ {}: формы {} в базе нет — не перенесён";
inline constexpr std::string_view kNoteRemoteFile = "файл {}: хранилище {} — у локальной учётки содержимого на диске нет";
inline constexpr std::string_view kNoteNoFileName = "файл {}: в базе нет имени файла — содержимое не найти";

// Tables read.
inline constexpr std::string_view kTaskTagsTable = "task_tags";
inline constexpr std::string_view kTaskPerformersTable = "task_performers";
inline constexpr std::string_view kFormsTable = "forms";
inline constexpr std::string_view kFormDataTable = "form_data";
inline constexpr std::string_view kAttachmentsTable = "attachments";

inline constexpr std::string_view kTableExistsSql =
    "select count(*) from sqlite_master where type='table' and lower(name)=lower(?1)";
// Followed by the table name written as a quoted identifier.
inline constexpr std::string_view kSelectAllPrefix = "select * from ";
// The rows a table holds, counted first so that its cells are allocated once.
inline constexpr std::string_view kCountAllPrefix = "select count(*) from ";

}  // namespace q7::migrate::local_db

namespace q7::migrate::local_db {

// The login the earlier product gave its serverless local user.
inline constexpr std::string_view kLegacyPlaceholderLogin = "local-user@korvela.invalid";
// The main tables in reading order, with the entity type of their rows.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMainTables = {{
    {"WORKSPACE", "workspaces"},
    {"FOLDER", "folders"},
    {"PAGE", "pages"},
    {"PROJECT", "projects"},
    {"SPRINT", "sprints"},
    {"PROJECTTASK", "tasks"},
    {"FORM", "forms"},
}};
// A workspace's own disk folder, and the prefix of every folder the earlier product made itself.
inline constexpr std::string_view kMyDiskName = "_system.myDisk";
inline constexpr std::string_view kSystemPrefix = "_system.";
// Only a consistent copy may be read.
inline constexpr std::string_view kOnlyCopyText = "{}: читаем только копию в {}/";

}  // namespace q7::migrate::local_db
