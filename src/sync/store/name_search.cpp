// The ranked name search over entities, and the LIKE patterns that every search builds.
#include "kernel/text.h"
#include "sync/store/like.h"
#include "sync/store/store.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace q7::sync::store {
namespace db = kernel::db;

namespace {

constexpr std::string_view kSelectByName =
    "SELECT * FROM entities WHERE deleted=0 AND name_lc LIKE ?1 ESCAPE '\\' "
    "ORDER BY (name_lc = ?2) DESC, (name_lc LIKE ?3 ESCAPE '\\') DESC, length(name_lc) LIMIT ?4";

// The type filter runs after the database, so more rows are fetched than asked for.
constexpr std::int64_t kFetchFactor = 4;

}  // namespace

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string like_contains(std::string_view text) {
  return "%" + escape_like(text) + "%";
}

Result<std::vector<Entity>> Store::search(std::string_view query, const std::vector<std::string>& types,
                                          std::int64_t limit) {
  const std::string lowered = kernel::text::to_lower(kernel::text::trim_white(query));
  if (lowered.empty() || limit <= 0) return std::vector<Entity>{};
  const std::string escaped = escape_like(lowered);
  std::int64_t fetch = 0;
  if (__builtin_mul_overflow(limit, kFetchFactor, &fetch)) fetch = std::numeric_limits<std::int64_t>::max();
  return read_op([&](db::Connection& conn) -> Result<std::vector<Entity>> {
    std::vector<Entity> found;
    std::optional<db::DbError> unreadable;
    auto ran = conn.for_each(
        kSelectByName,
        [&](const db::Row& row) {
          auto entity = entity_from_row(row);
          if (!entity) {
            unreadable = std::move(entity.error());
            return false;
          }
          if (types.empty() || std::ranges::find(types, entity->entity_type) != types.end()) {
            found.push_back(std::move(*entity));
          }
          return static_cast<std::int64_t>(found.size()) < limit;
        },
        like_contains(lowered), lowered, escaped + "%", fetch);
    if (!ran) return std::unexpected(Error::from_db(std::move(ran.error())));
    if (unreadable) return std::unexpected(Error::from_db(std::move(*unreadable)));
    return found;
  });
}

}  // namespace q7::sync::store
