#include "migrate/local_db/reader.h"

#include "kernel/db.h"
#include "kernel/text.h"
#include "migrate/constants.h"
#include "migrate/local_db/answers.h"
#include "migrate/local_db/converters.h"
#include "migrate/local_db/entities.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <future>
#include <iterator>
#include <system_error>
#include <type_traits>

namespace q7::migrate::local_db {

namespace fs = std::filesystem;
namespace db = kernel::db;

namespace {

// The columns the first pass over the main tables looks at.
constexpr std::array<std::string_view, 8> kFirstPassColumns = {"id",   "parent_id", "parentid",  "root_id",
                                                               "name", "title",     "sprint_id", "sprintid"};

// Rows handed to a converter at a time: enough that handing over costs little, few enough that the
// converters share even a small table.
constexpr std::size_t kConvertBatchRows = 256;

// The earlier product's own serverless user, and the workspace it had open.
void local_user(const std::vector<Row>& users, LocalSnapshot& snapshot, std::optional<std::string>& active) {
  for (const Row& row : users) {
    const auto email = text(row, {"email"});
    if (!email || !kernel::text::iequals_ascii(kernel::text::trim_white(*email), kLegacyPlaceholderLogin)) continue;
    snapshot.old_user_id = text(row, {"id"});
    active = text(row, {"active_workspace_id", "activeworkspaceid"});
    return;
  }
}

// The first workspace up the parent links from a folder's own node, at most kWalkLimit nodes.
std::optional<std::string> workspace_above(const NodeMap& nodes, const std::string& id) {
  std::string current = id;
  for (int examined = 1;; ++examined) {
    const auto it = nodes.find(current);
    if (it == nodes.end()) return std::nullopt;
    if (it->second.kind == "WORKSPACE") return current;
    if (!it->second.parent || examined >= kWalkLimit) return std::nullopt;
    current = *it->second.parent;
  }
}

const Node* node_of(const NodeMap& nodes, std::string_view id) {
  const auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : &it->second;
}

Result<db::Connection> open_copy(const fs::path& path) {
  db::OpenOptions options;
  options.read_only = true;
  options.create = false;
  options.uri = false;
  options.standard_pragmas = false;
  auto opened = db::Connection::open(path.string(), options);
  if (!opened) return std::unexpected(MigrateError::from_db(opened.error()));
  if (auto ok = opened->execute(kTempInMemory); !ok) return std::unexpected(MigrateError::from_db(ok.error()));
  return std::move(*opened);
}

// `read` on a thread and a connection of its own, so that it runs beside the first pass over the
// main tables (nobody writes the copy, so every connection sees the same rows).
template <class F>
auto read_beside(const fs::path& path, F read) {
  using Out = std::invoke_result_t<F, db::Connection&>;
  return std::async(std::launch::async, [path, read]() -> Out {
    auto conn = open_copy(path);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return std::unexpected(MigrateError::from_db(tx.error()));
    auto out = read(*conn);
    if (!out) return out;
    if (auto done = tx->commit(); !done) return std::unexpected(MigrateError::from_db(done.error()));
    return out;
  });
}

// The dictionary tables converted, and the attachments' rows (converted once the hierarchy is known).
struct Dictionaries {
  StatusMap statuses;
  std::vector<DictionaryRecord> records;
  std::vector<Row> attachments;
};

Result<Dictionaries> read_dictionaries(db::Connection& conn) {
  Dictionaries out;
  for (const DictionaryTable& table : kDictionaryTables) {
    auto table_rows = rows(conn, table.table);
    if (!table_rows) return std::unexpected(std::move(table_rows.error()));
    for (const Row& row : *table_rows) {
      if (auto record = convert_dictionary(table, row, out.statuses))
        out.records.push_back(std::move(*record));
    }
  }
  auto attachments = rows(conn, kAttachmentsTable);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  out.attachments = std::move(*attachments);
  return out;
}

// What converting the attachments gave: their entities, files and notes.
struct ConvertedAttachments {
  std::vector<OutputEntry> output;
  LocalSnapshot made;
};

}  // namespace

Result<LocalSnapshot> read(const fs::path& path, bool server_cache) {
  if (path.parent_path().filename() != kDbCopyDir) {
    return std::unexpected(
        MigrateError::read_legacy(fmt::format(fmt::runtime(kOnlyCopyText), path.string(), kDbCopyDir)));
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(MigrateError::no_legacy_data());

  auto opened = open_copy(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  db::Connection& conn = *opened;
  // The tables that need nothing of the main tables, read beside them; waited for on every way out,
  // an early error's included.
  auto dictionaries_read = read_beside(path, read_dictionaries);
  auto tags_read =
      read_beside(path, [](db::Connection& c) { return task_links(c, kTaskTagsTable, "tag_id"); });
  auto performers_read = read_beside(
      path, [](db::Connection& c) { return task_links(c, kTaskPerformersTable, "performer_id"); });

#define Q7_READ(var, expr)                                  \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var.error()))

  // One read transaction: the main tables are read twice (below), and both passes see the same rows.
  auto snapshot_tx = db::Transaction::begin(conn);
  if (!snapshot_tx) return std::unexpected(MigrateError::from_db(snapshot_tx.error()));

  LocalSnapshot snapshot;
  std::optional<std::string> active;
  {
    Q7_READ(users, rows(conn, "users"));
    local_user(*users, snapshot, active);
  }

  HierarchyData hierarchy;
  {
    Q7_READ(entries, rows(conn, "hierarchy_entity"));
    for (const Row& row : *entries) {
      if (auto id = text(row, {"id"})) hierarchy[std::move(*id)] = text(row, {"additionaldata", "additionalData"});
    }
  }

  // The main tables are read twice, once for the parent links and what the moves below need, once
  // for the conversions: holding every cell of a large database costs more than reading it again.
  NodeMap nodes;
  ChildCounts children;
  std::vector<std::string> disk_named;                             // FOLDER ids named kMyDiskName
  std::vector<std::string> user_folders;                           // FOLDER ids not named kSystemPrefix…
  std::vector<std::pair<std::string, std::string>> sprint_tasks;  // PROJECTTASK id, sprint id
  std::size_t main_count = 0;
  std::size_t projects = 0;
  for (const auto& [type, table] : kMainTables) {
    Q7_READ(cursor, TableCursor::open(conn, table, kFirstPassColumns));
    while (true) {
      Q7_READ(next, cursor->next());
      if (!*next) break;
      const Row& row = **next;
      ++main_count;
      if (type == "PROJECT") ++projects;
      add_child_task(children, type, row);
      auto id = text(row, {"id"});
      if (!id) continue;
      if (type == "FOLDER") {
        const auto name = text(row, {"name", "title"});
        if (!server_cache && name == kMyDiskName) disk_named.push_back(*id);
        if (!name || !name->starts_with(kSystemPrefix)) user_folders.push_back(*id);
      } else if (type == "PROJECTTASK") {
        if (auto sprint = text(row, {"sprint_id", "sprintId"})) sprint_tasks.emplace_back(*id, std::move(*sprint));
      }
      auto parent = type == "PROJECTTASK" ? text(row, {"parent_id", "parentId"}) : text(row, {"parentId", "parent_id"});
      nodes[std::move(*id)] = Node{std::move(parent), text(row, {"root_id"}), std::string(type)};
    }
  }

  // Top-level folders of a workspace that has its own disk folder move under it.
  NameMap<std::string> my_disk;
  for (const std::string& id : disk_named) {
    if (auto ws = workspace_above(nodes, id); ws && !my_disk.contains(*ws)) my_disk[*ws] = id;
  }
  IdSet moved_folders;
  IdSet moved_tasks;
  for (std::string& id : user_folders) {
    Node& node = nodes[id];
    if (!node.parent) continue;
    const Node* parent = node_of(nodes, *node.parent);
    if (!parent || parent->kind != "WORKSPACE") continue;
    const auto disk = my_disk.find(*node.parent);
    if (disk == my_disk.end()) continue;
    node.parent = disk->second;
    moved_folders.insert(std::move(id));
  }
  // Tasks right under a project that name a sprint move under the sprint.
  for (auto& [id, sprint] : sprint_tasks) {
    Node& node = nodes[id];
    if (!node.parent) continue;
    const Node* parent = node_of(nodes, *node.parent);
    const Node* sprint_node = node_of(nodes, sprint);
    if (!parent || parent->kind != "PROJECT" || !sprint_node || sprint_node->kind != "SPRINT") continue;
    node.parent = std::move(sprint);
    moved_tasks.insert(std::move(id));
  }

  Q7_READ(dictionaries, dictionaries_read.get());
  Q7_READ(tags, tags_read.get());
  Q7_READ(performers, performers_read.get());
  const StatusMap& statuses = dictionaries->statuses;
  std::vector<DictionaryRecord>& dictionary = dictionaries->records;
  const std::vector<Row>& attachments = dictionaries->attachments;
  // The hierarchy is settled: the attachments are converted beside the main rows.
  std::future<ConvertedAttachments> attachments_converted = std::async(std::launch::async, [&] {
    ConvertedAttachments out;
    convert_attachments(attachments, nodes, out.made, out.output);
    return out;
  });

  // Dictionary records and attachments; the main entities stay in their converters' batches.
  std::vector<OutputEntry> output;
  std::deque<ConvertedBatch> converted;
  output.reserve(dictionary.size() + attachments.size());
  // A main row makes at most one detail record, a project five; answers add one per form.
  snapshot.details.reserve(main_count + 4 * projects + 64);
  {
    const MainContext context{.maps = {.nodes = nodes,
                                       .hierarchy = hierarchy,
                                       .statuses = statuses,
                                       .tags = *tags,
                                       .performers = *performers,
                                       .child_counts = children,
                                       .dictionary = dictionary},
                              .moved_folders = moved_folders,
                              .moved_tasks = moved_tasks};
    MainConverters converters(context, converter_count(main_count, kConvertBatchRows));
    for (const auto& [type, table] : kMainTables) {
      Q7_READ(cursor, TableCursor::open(conn, table));
      while (true) {
        Q7_READ(batch, cursor->next_rows(kConvertBatchRows, converters.spare_cells()));
        if (!*batch) break;
        converters.add(type, std::move(*batch));
      }
    }
    converted = converters.finish();
  }
  // The converted entities stay where their converter put them until they are ordered below.
  std::vector<OutputEntry*> output_entries;
  output_entries.reserve(main_count + dictionary.size() + attachments.size());
  for (ConvertedBatch& batch : converted) {
    for (OutputEntry& e : batch.output) output_entries.push_back(&e);
    std::ranges::move(batch.made.details, std::back_inserter(snapshot.details));
    std::ranges::move(batch.made.notes, std::back_inserter(snapshot.notes));
    std::ranges::move(batch.made.workspaces, std::back_inserter(snapshot.workspaces));
  }

  if (active) {
    for (std::size_t i = 0; i < snapshot.workspaces.size(); ++i) {
      if (snapshot.workspaces[i].id != *active) continue;
      LocalWorkspace first = std::move(snapshot.workspaces[i]);
      snapshot.workspaces.erase(snapshot.workspaces.begin() + static_cast<std::ptrdiff_t>(i));
      snapshot.workspaces.insert(snapshot.workspaces.begin(), std::move(first));
      break;
    }
  }

  for (DictionaryRecord& record : dictionary) {
    record.data.string_or_null("workspaceId", workspace_of(nodes, record.parent_id));
    output.push_back({depth_of(nodes, record.parent_id) + 1, std::move(record.type), std::move(record.id),
                      record.data});
  }

  {
    Q7_READ(forms, rows(conn, kFormsTable));
    Q7_READ(answers, rows(conn, kFormDataTable));
    convert_answers(*answers, nodes, form_controls(*forms), snapshot);
  }
  {
    ConvertedAttachments converted_attachments = attachments_converted.get();
    std::ranges::move(converted_attachments.output, std::back_inserter(output));
    std::ranges::move(converted_attachments.made.notes, std::back_inserter(snapshot.notes));
    snapshot.files = std::move(converted_attachments.made.files);
  }
  if (auto done = snapshot_tx->commit(); !done) return std::unexpected(MigrateError::from_db(done.error()));
#undef Q7_READ

  // In output order, the first of each (type, id) is kept; the index of kept entities is the one
  // `entity` looks up.
  for (OutputEntry& e : output) output_entries.push_back(&e);
  const std::vector<std::size_t> order = output_order(output_entries);
  snapshot.entities.reserve(output_entries.size());
  snapshot.entity_index.reserve(output_entries.size());
  for (std::size_t i : order) {
    OutputEntry& e = *output_entries[i];
    if (snapshot.entity_index.find(snapshot.entities, e.type, e.id)) continue;
    snapshot.entities.push_back(std::move(static_cast<Record&>(e)));
    snapshot.entity_index.add(snapshot.entities, snapshot.entities.size() - 1);
  }
  snapshot.indexed_count = snapshot.entities.size();
  return snapshot;
}

}  // namespace q7::migrate::local_db
