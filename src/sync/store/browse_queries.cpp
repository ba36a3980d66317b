// The reads the offline browsing answers need: the kinds of an item's children, the owner recorded in
// an item's roles, favorites and role records of the interface, the ids of deleted dictionary entries
// and the items of a workspace's hierarchy.
#include "sync/store/reader_access.h"
#include "sync/store/sql.h"

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift;
using detail::lift_optional;

namespace {

// Favorites name the item they mark as their parent but are no children of it.
constexpr std::string_view kSelectChildTypes =
    "SELECT entity_type FROM entities WHERE parent_id=?1 AND deleted=0 "
    "AND entity_type NOT IN ('ROLE','PERMISSION','COMMENT','ATTACHMENTPERMISSION','ATTACHMENT','FAVORITE') "
    "GROUP BY entity_type";
// The cast makes a numeric userId read as text, while a null one stays null. When an item has
// several live owner roles, the lowest rowid wins, so repeated calls give the same answer.
constexpr std::string_view kSelectOwner =
    "SELECT CAST(json_extract(data,'$.userId') AS TEXT) FROM entities "
    "WHERE entity_type='ROLE' AND parent_id=?1 AND deleted=0 AND json_extract(data,'$.roleType')='mO' "
    "ORDER BY rowid LIMIT 1";
// A favorite belongs to the workspace if either its column or its data says so. The coalesce
// counts a missing or null "deleted" member as 0; without it the comparison would give null and
// such favorites would drop out. A JSON true extracts as 1 and excludes the row.
constexpr std::string_view kSelectFavorites =
    "SELECT id, json_extract(data,'$.workspaceItemId') FROM entities "
    "WHERE entity_type='FAVORITE' AND deleted=0 "
    "AND (workspace_id=?1 OR json_extract(data,'$.workspaceId')=?1) "
    "AND coalesce(json_extract(data,'$.deleted'),0)=0 "
    "ORDER BY updated_at";
// Matches on the item named inside the data, whereas kSelectOwner goes by the parent_id column.
constexpr std::string_view kSelectRoleRecords =
    "SELECT data FROM entities WHERE entity_type='ROLE' AND deleted=0 "
    "AND json_extract(data,'$.workspaceItemId')=?1";
// The one query here that looks for deleted=1; the others skip deleted rows.
constexpr std::string_view kSelectDeletedIds =
    "SELECT id FROM entities WHERE entity_type=?1 AND parent_id=?2 AND deleted=1";
// This list decides which types hierarchy_items can return, so a type missing from it never shows
// up there. All columns are selected because entity_from_row gets the row.
constexpr std::string_view kSelectHierarchyItems =
    "SELECT * FROM entities WHERE workspace_id=?1 AND deleted=0 AND entity_type IN "
    "('PAGE','PROJECT','SPRINT','MILESTONE','PROJECTTASK','FORM','FOLDER','FLOW','ASSISTANTCHAT')";

// Reads column 0, so it fits only queries that select the wanted text first. Its error is passed
// on, unlike that of a reader wrapped in lenient.
db::Result<std::string> text_column(const db::Row& row) { return row.get<std::string>(0); }

// Leaves a row that does not read as the caller wants it to the caller, instead of failing the list.
template <class T, class F>
auto lenient(F read) {
  // A failed read becomes a successful empty optional and its error is dropped, so one bad row
  // cannot end the whole query.
  return [read](const db::Row& row) -> db::Result<std::optional<T>> {
    auto value = read(row);
    if (!value) return std::optional<T>{};
    return std::optional<T>(std::move(*value));
  };
}

// Second half of the lenient reading: drops the empty entries and keeps the order of the rest, so
// {A, none, B} becomes {A, B}. The values are moved out of the rows.
template <class T>
std::vector<T> present(std::vector<std::optional<T>>&& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> QueryReads::child_types(std::string_view parent_id) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectChildTypes, text_column, parent_id));
  });
}

Result<std::optional<std::string>> QueryReads::owner_user_id(std::string_view item_id) const {
  return read_op([&](db::Connection& conn) -> Result<std::optional<std::string>> {
    auto row = lift_optional(conn.query_one<std::optional<std::string>>(kSelectOwner, item_id));
    if (!row) return std::unexpected(std::move(row.error()));
    // Two cases end as none: no owner role leaves the outer optional empty here, and a role with a
    // null userId yields an empty inner optional, returned below.
    if (!*row) return std::optional<std::string>{};
    return std::move(**row);
  });
}

Result<std::vector<FavoriteRow>> QueryReads::favorite_rows(std::string_view workspace_id) const {
  auto rows = read_op([&](db::Connection& conn) {
    // A row that does not read comes back without an item id and is left out below.
    return lift(conn.query_all(
        kSelectFavorites,
        [](const db::Row& row) -> db::Result<FavoriteRow> {
          FavoriteRow out;
          auto id = row.get<std::string>(0);
          auto item = row.get<std::string>(1);
          // Both columns must read before either is stored, so a half-read row keeps an empty
          // item_id, the mark erase_if looks for.
          if (id && item) {
            out.favorite_id = std::move(*id);
            out.item_id = std::move(*item);
          }
          return out;
        },
        workspace_id));
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Also removes a favorite whose stored item id is an empty text, since it looks the same as an
  // unread row.
  std::erase_if(*rows, [](const FavoriteRow& row) { return row.item_id.empty(); });
  return rows;
}

Result<std::vector<Json>> QueryReads::role_records(std::string_view item_id) const {
  auto rows = read_op([&](db::Connection& conn) {
    return lift(conn.query_all(
        kSelectRoleRecords,
        [](const db::Row& row) -> db::Result<std::optional<Json>> {
          auto text = row.get<std::string>(0);
          // Unreadable text and text that does not parse both give an empty entry, which present
          // removes; only a failure of the query itself reaches the caller as an error.
          if (!text) return std::optional<Json>{};
          auto parsed = kernel::json::parse(*text);
          if (!parsed) return std::optional<Json>{};
          return std::optional<Json>(std::move(*parsed));
        },
                               item_id));
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return present(std::move(*rows));
}

Result<std::vector<std::string>> QueryReads::deleted_child_ids(std::string_view entity_type,
                                                               std::string_view parent_id) const {
  return read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectDeletedIds, text_column, entity_type, parent_id));
  });
}

Result<std::vector<Entity>> QueryReads::hierarchy_items(std::string_view workspace_id) const {
  auto rows = read_op([&](db::Connection& conn) {
    return lift(conn.query_all(kSelectHierarchyItems, lenient<Entity>(entity_from_row), workspace_id));
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  return present(std::move(*rows));
}

}  // namespace q7::sync::store
