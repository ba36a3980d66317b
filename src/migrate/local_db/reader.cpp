#include "migrate/local_db/reader.h"

#include "kernel/db.h"
#include "kernel/text.h"
#include "migrate/constants.h"
#include "migrate/local_db/answers.h"
#include "migrate/local_db/entities.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

namespace q7::migrate::local_db {

namespace fs = std::filesystem;
namespace db = kernel::db;

namespace {

using IdSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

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

}  // namespace

Result<LocalSnapshot> read(const fs::path& path, bool server_cache) {
  if (path.parent_path().filename() != kDbCopyDir) {
    return std::unexpected(
        MigrateError::read_legacy(fmt::format(fmt::runtime(kOnlyCopyText), path.string(), kDbCopyDir)));
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(MigrateError::no_legacy_data());

  db::OpenOptions options;
  options.read_only = true;
  options.create = false;
  options.uri = false;
  options.standard_pragmas = false;
  auto opened = db::Connection::open(path.string(), options);
  if (!opened) return std::unexpected(MigrateError::from_db(opened.error()));
  db::Connection& conn = *opened;

#define Q7_READ(var, expr)                                  \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var.error()))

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

  MainRows main;
  for (const auto& [type, table] : kMainTables) {
    Q7_READ(table_rows, rows(conn, table));
    for (Row& row : *table_rows) main.emplace_back(std::string(type), std::move(row));
  }

  NodeMap nodes;
  for (const auto& [type, row] : main) {
    auto id = text(row, {"id"});
    if (!id) continue;
    auto parent = type == "PROJECTTASK" ? text(row, {"parent_id", "parentId"}) : text(row, {"parentId", "parent_id"});
    nodes[std::move(*id)] = Node{std::move(parent), text(row, {"root_id"}), type};
  }

  // Top-level folders of a workspace that has its own disk folder move under it.
  NameMap<std::string> my_disk;
  if (!server_cache) {
    for (const auto& [type, row] : main) {
      if (type != "FOLDER" || text(row, {"name", "title"}) != kMyDiskName) continue;
      auto id = text(row, {"id"});
      if (!id) continue;
      if (auto ws = workspace_above(nodes, *id); ws && !my_disk.contains(*ws)) my_disk[*ws] = *id;
    }
  }
  IdSet moved_folders;
  IdSet moved_tasks;
  for (const auto& [type, row] : main) {
    if (type != "FOLDER") continue;
    auto id = text(row, {"id"});
    if (!id) continue;
    const auto name = text(row, {"name", "title"});
    if (name && name->starts_with(kSystemPrefix)) continue;
    Node& node = nodes[*id];
    if (!node.parent) continue;
    const Node* parent = node_of(nodes, *node.parent);
    if (!parent || parent->kind != "WORKSPACE") continue;
    const auto disk = my_disk.find(*node.parent);
    if (disk == my_disk.end()) continue;
    node.parent = disk->second;
    moved_folders.insert(std::move(*id));
  }
  // Tasks right under a project that name a sprint move under the sprint.
  for (const auto& [type, row] : main) {
    if (type != "PROJECTTASK") continue;
    auto id = text(row, {"id"});
    auto sprint = text(row, {"sprint_id", "sprintId"});
    if (!id || !sprint) continue;
    Node& node = nodes[*id];
    if (!node.parent) continue;
    const Node* parent = node_of(nodes, *node.parent);
    const Node* sprint_node = node_of(nodes, *sprint);
    if (!parent || parent->kind != "PROJECT" || !sprint_node || sprint_node->kind != "SPRINT") continue;
    node.parent = std::move(*sprint);
    moved_tasks.insert(std::move(*id));
  }

  StatusMap statuses;
  std::vector<DictionaryRecord> dictionary;
  for (const DictionaryTable& table : kDictionaryTables) {
    Q7_READ(table_rows, rows(conn, table.table));
    for (const Row& row : *table_rows) {
      if (auto record = convert_dictionary(table, row, statuses)) dictionary.push_back(std::move(*record));
    }
  }
  Q7_READ(tags, task_links(conn, kTaskTagsTable, "tag_id"));
  Q7_READ(performers, task_links(conn, kTaskPerformersTable, "performer_id"));
  const ChildCounts children = child_task_counts(main);

  std::vector<OutputEntry> output;
  output.reserve(main.size() + dictionary.size());
  // A main row makes at most one detail record, a project five; answers add one per form.
  const auto projects = std::count_if(main.begin(), main.end(), [](const auto& m) { return m.first == "PROJECT"; });
  snapshot.details.reserve(main.size() + 4 * static_cast<std::size_t>(projects) + 64);
  for (const auto& [type, row] : main) {
    auto id = text(row, {"id"});
    if (!id) continue;
    const std::optional<std::string> parent = nodes[*id].parent;
    const bool workspace = type == "WORKSPACE";
    std::optional<std::int64_t> parent_type;
    if (workspace) {
      parent_type = std::nullopt;
    } else if (moved_tasks.contains(*id)) {
      parent_type = type_code("SPRINT");
    } else if (moved_folders.contains(*id)) {
      parent_type = type_code("FOLDER");
    } else {
      parent_type = parent_type_code(nodes, row, parent);
    }
    const std::string name = entity_name(row, type);
    ObjectText data = convert_main({.row = row,
                              .type = type,
                              .id = *id,
                              .name = name,
                              .parent = parent,
                              .parent_type = parent_type,
                              .workspace_id = workspace ? id : workspace_of(nodes, *id),
                              .nodes = nodes,
                              .hierarchy = hierarchy,
                              .statuses = statuses,
                              .tags = *tags,
                              .performers = *performers,
                              .child_counts = children,
                              .dictionary = dictionary},
                             snapshot);
    if (workspace) snapshot.workspaces.push_back({*id, name});
    output.push_back({depth_of(nodes, *id), type, std::move(*id), data});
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
    Q7_READ(attachments, rows(conn, kAttachmentsTable));
    convert_attachments(*attachments, nodes, snapshot, output);
  }
#undef Q7_READ

  sort_output(output);
  // The first of each (type, id) is kept; the index of kept entities is the one `entity` looks up.
  snapshot.entities.reserve(output.size());
  snapshot.entity_index.reserve(output.size());
  for (OutputEntry& e : output) {
    std::string key = e.type;
    key.push_back('\0');
    key.append(e.id);
    if (snapshot.entity_index.emplace(std::move(key), snapshot.entities.size()).second) {
      snapshot.entities.push_back(std::move(static_cast<Record&>(e)));
    }
  }
  snapshot.indexed_count = snapshot.entities.size();
  return snapshot;
}

}  // namespace q7::migrate::local_db
