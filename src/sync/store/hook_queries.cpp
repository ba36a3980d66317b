/*
 * Looks up entities and queued operations and merges a comment's edit into its row, each call in a
 * transaction of its own, for callers that hold a Store and no open Tx.
 */
#include "sync/store/hook_queries.h"

#include "sync/store/sql.h"

#include <array>

namespace q7::sync::store {
namespace db = kernel::db;
using detail::lift_optional;

namespace {


// Members an edit never carries into the stored data: the comment's own text and identity.
constexpr std::array<std::string_view, 4> kHookKeptMembers = {"id", "text", "mentions", "collabSource"};

}  // namespace

// An empty optional means no row matched; a failed query comes back as the error instead.
Result<std::optional<Entity>> find_any(Store& store, std::string_view id) {
  return store.with_tx(
      [&](Tx& tx) { return lift_optional(detail::conn(tx).query_row(detail::kSelectLive, entity_from_row, id)); });
}

Result<void> apply_comment_edit(Store& store, std::string_view entity_type, std::string_view id,
                                const Json& members) {
  // Read, merge and write share one transaction, so the edit lands on the data just read.
  return store.with_tx([&](Tx& tx) -> Result<void> {
    auto found = lift_optional(detail::conn(tx).query_row(detail::kSelectTyped, entity_from_row, entity_type, id));
    if (!found) return std::unexpected(std::move(found.error()));
    // A missing row is an error here, whereas `merge_edit_tx` returns success for it.
    if (!*found) return std::unexpected(Error(error::NotFound{std::string(entity_type) + " " + std::string(id)}));
    // Data that is not an object is dropped and replaced by the merged members alone.
    Json data = (*found)->data.is_object() ? (*found)->data : Json::object();
    if (members.is_object()) {
      for (const auto& [key, value] : members.items()) {
        bool kept = false;
        for (auto k : kHookKeptMembers) kept = kept || key == k;
        // The merge is shallow: {"id":"x","text":"hi","done":null} changes only "done", which is
        // stored as null, not removed.
        if (!kept) data[key] = value;
      }
    }
    // Taken after the merge, so the stored name follows the edited data.
    const auto name = entity_name(data);
    auto done = detail::conn(tx).execute(detail::kUpdateData, entity_type, id, kernel::json::dump(data), name);
    if (!done) return std::unexpected(Error::from_db(std::move(done.error())));
    return {};
  });
}

Result<std::optional<Op>> op_by_op_id(Store& store, std::string_view op_id) {
  return store.with_tx([&](Tx& tx) { return Queue::op_by_id_tx(tx, op_id); });
}

}  // namespace q7::sync::store
