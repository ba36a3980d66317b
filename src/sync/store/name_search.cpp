// The ranked name search over entities, and the LIKE patterns that every search builds.
#include "kernel/text.h"
#include "sync/store/reader_access.h"
#include "sync/store/like.h"
#include "sync/store/search_index.h"
#include "sync/store/store.h"
#include "sync/store/type_id.h"
#include "sync/store/sql.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace q7::sync::store {
namespace db = kernel::db;

namespace {

// Rows that rank alike come in the order they were first stored (rowid), the order a read of the
// whole table gives them.
constexpr std::string_view kSelectByName =
    "SELECT * FROM entities WHERE deleted=0 AND name_lc LIKE ?1 ESCAPE '\\' "
    "ORDER BY (name_lc = ?2) DESC, (name_lc LIKE ?3 ESCAPE '\\') DESC, length(name_lc), rowid LIMIT ?4";
// The same through the search index (?5, the word as an FTS5 phrase of the name column): only the rows
// whose name holds the query are read, ranked by their keys alone, and the full rows of the first ?4
// are read afterwards. The condition above still decides each row.
constexpr std::string_view kSelectIndexedByName =
    "SELECT e.* FROM (SELECT e.rowid AS r, (e.name_lc = ?2) AS exact, (e.name_lc LIKE ?3 ESCAPE '\\') AS prefix, "
    "length(e.name_lc) AS size FROM search_fts f JOIN search_docs s ON s.doc=f.rowid "
    "JOIN entities e ON e.entity_type=s.entity_type AND e.id=s.id "
    "WHERE search_fts MATCH ?5 AND e.deleted=0 AND e.name_lc LIKE ?1 ESCAPE '\\' "
    "ORDER BY exact DESC, prefix DESC, size, r LIMIT ?4) c "
    "CROSS JOIN entities e ON e.rowid=c.r ORDER BY c.exact DESC, c.prefix DESC, c.size, c.r";

// The type filter runs after the database, so more rows are fetched than asked for.
constexpr std::int64_t kFetchFactor = 4;

// Entities whose stored name or lower-cased "key" contains the pattern, system folders left out,
// newest change first. Only the longest word reaches the database; the rest are checked in memory.
//
// Reading "key" parses each row's JSON, which costs more than all the rest of the scan; the test in
// front of it skips that parse for rows whose text cannot hold the word. It changes no answer:
// SQLite's lower() and LIKE both fold ASCII letters only, and the stored text (our compact
// serializer's) holds every text value verbatim, except for the characters it escapes (control
// characters, '"' and '\'). So the row's text must contain the word: by LIKE (?1) when the word has
// ASCII letters, else byte for byte (?3, the cheaper test for Cyrillic words). A word with an
// escaped character binds ?2 true and takes the parse for every row.
//
// Rows changed at the same moment come in the order they were first stored (rowid), the order a full
// read of the table gives them.
#define Q7_CANDIDATE_TEST                                                                          \
  "e.deleted=0 "                                                                                  \
  "AND (e.name_lc LIKE ?1 ESCAPE '\\' "                                                            \
  "OR ((?2 OR CASE WHEN ?3 IS NULL THEN e.data LIKE ?1 ESCAPE '\\' ELSE instr(e.data,?3)>0 END) " \
  "AND lower(json_extract(e.data,'$.key')) LIKE ?1 ESCAPE '\\')) "                                 \
  "AND coalesce(e.name_lc,'') NOT LIKE '\\_system.%' ESCAPE '\\' "
#define Q7_CANDIDATE_ORDER "ORDER BY e.updated_at DESC, e.rowid LIMIT 500"
constexpr std::string_view kSelectCandidates =
    "SELECT e.entity_type, e.id FROM entities e WHERE " Q7_CANDIDATE_TEST Q7_CANDIDATE_ORDER;
// The same through the search index (?4, the word as an FTS5 phrase): only the rows whose name or key
// holds the word are read; the test above still decides each of them.
constexpr std::string_view kSelectIndexedCandidates =
    "SELECT e.entity_type, e.id FROM search_fts f JOIN search_docs s ON s.doc=f.rowid "
    "JOIN entities e ON e.entity_type=s.entity_type AND e.id=s.id WHERE search_fts MATCH ?4 AND " Q7_CANDIDATE_TEST
        Q7_CANDIDATE_ORDER;
// Quicker still: the index's own copy of each row's change time, rowid and visibility ranks the
// candidates (c), and only the first 500 entity rows are read and tested ("ok"). When every one of
// them passes (always, while the index holds what the triggers write), they are the answer;
// otherwise the query above gives it.
#define Q7_CHECKED(candidates)                                                                \
  "SELECT c.entity_type, c.id, (e.rowid=c.entity_rowid AND e.updated_at=c.updated_at AND " \
  Q7_CANDIDATE_TEST ") AS ok FROM (" candidates ") c "                                         \
  "LEFT JOIN entities e ON e.entity_type=c.entity_type AND e.id=c.id "                          \
  "ORDER BY c.updated_at DESC, c.entity_rowid"
// A rare word: its matches (?4, the word as an FTS5 phrase) are ranked. The match list comes first
// (CROSS JOIN): walking the rank index and matching each row would read every row.
constexpr std::string_view kSelectRankedCandidates = Q7_CHECKED(
    "SELECT s.entity_type, s.id, s.entity_rowid, s.updated_at FROM search_fts f "
    "CROSS JOIN search_docs s ON s.doc=f.rowid WHERE search_fts MATCH ?4 AND s.live=1 "
    "ORDER BY s.updated_at DESC, s.entity_rowid LIMIT 500");
// A common word, or one too short for the index: the rows are walked newest first through the rank
// index, each tested against the indexed texts (the FTS table's own copy of the lower-cased name and
// key, c0 and c1 of its content table) for the word (?4), until the page is full. The texts hold the
// word exactly when the phrase matches, so both walks give the same rows.
constexpr std::string_view kSelectWalkedCandidates = Q7_CHECKED(
    "SELECT s.entity_type, s.id, s.entity_rowid, s.updated_at FROM search_docs s "
    "CROSS JOIN search_fts_content t ON t.id=s.doc "
    "WHERE s.live=1 AND (instr(t.c0,?4)>0 OR instr(t.c1,?4)>0) "
    "ORDER BY s.updated_at DESC, s.entity_rowid LIMIT 500");
// How many rows hold the phrase (?1), counted no further than ?2.
constexpr std::string_view kCountMatches =
    "SELECT count(*) FROM (SELECT 1 FROM search_fts WHERE search_fts MATCH ?1 LIMIT ?2)";
constexpr std::string_view kIndexedRows = "SELECT coalesce(max(doc),0) FROM search_docs";
#undef Q7_CHECKED
#undef Q7_CANDIDATE_ORDER
#undef Q7_CANDIDATE_TEST

struct RankedCandidate {
  TypeId found;
  bool ok = false;
};

db::Result<RankedCandidate> ranked_row(const db::Row& row) {
  auto found = type_id_row(row);
  if (!found) return std::unexpected(std::move(found.error()));
  auto ok = row.get<std::optional<std::int64_t>>(2);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return RankedCandidate{std::move(*found), ok->value_or(0) != 0};
}

// Whether ranking the phrase's matches is quicker than walking the newest rows until a page of them is
// found. Ranking costs each match; the walk costs the rows read before 500 matches, the page size over
// the share of rows that match. The two meet near sqrt(50 x rows): a match ranked costs about ten rows
// walked. A count that fails (no index) reads as common, and the walk then fails the same way.
bool rare_word(db::Connection& conn, const std::string& phrase) {
  auto rows = conn.query_one<std::int64_t>(kIndexedRows);
  if (!rows) return false;
  const double walked_per_match = 50.0 * static_cast<double>(std::max<std::int64_t>(*rows, 0));
  const auto bound = static_cast<std::int64_t>(std::sqrt(walked_per_match)) + 1;
  auto matches = conn.query_one<std::int64_t>(kCountMatches, phrase, bound);
  return matches && *matches < bound;
}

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
  // Appended piece by piece: g++ 12 at -O2 reports a false -Wrestrict overlap for "%" + std::string.
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('%');
  out += escape_like(text);
  out.push_back('%');
  return out;
}

Result<std::vector<Entity>> QueryReads::search(std::string_view query, const std::vector<std::string>& types,
                                          std::int64_t limit) const {
  const std::string lowered = kernel::text::to_lower(kernel::text::trim_white(query));
  if (lowered.empty() || limit <= 0) return std::vector<Entity>{};
  const std::string escaped = escape_like(lowered);
  std::int64_t fetch = 0;
  if (__builtin_mul_overflow(limit, kFetchFactor, &fetch)) fetch = std::numeric_limits<std::int64_t>::max();
  const auto phrase = search_index_phrase(lowered);
  return read_op([&](db::Connection& conn) -> Result<std::vector<Entity>> {
    std::vector<Entity> found;
    std::optional<db::DbError> unreadable;
    auto take = [&](const db::Row& row) {
      auto entity = entity_from_row(row);
      if (!entity) {
        unreadable = std::move(entity.error());
        return false;
      }
      if (types.empty() || std::ranges::find(types, entity->entity_type) != types.end()) {
        found.push_back(std::move(*entity));
      }
      return static_cast<std::int64_t>(found.size()) < limit;
    };
    // A file from before the index (opened read-only, so never brought forward) is read in full.
    if (phrase) {
      const std::string in_name = "name:" + *phrase;
      auto ran = conn.for_each(kSelectIndexedByName, take, like_contains(lowered), lowered, escaped + "%", fetch, in_name);
      if (ran && !unreadable) return found;
      if (unreadable) return std::unexpected(Error::from_db(std::move(*unreadable)));
      found.clear();
    }
    auto ran = conn.for_each(kSelectByName, take, like_contains(lowered), lowered, escaped + "%", fetch);
    if (!ran) return std::unexpected(Error::from_db(std::move(ran.error())));
    if (unreadable) return std::unexpected(Error::from_db(std::move(*unreadable)));
    return found;
  });
}

Result<std::vector<TypeId>> QueryReads::search_candidates(std::string_view key) const {
  const bool escaped_in_json = std::ranges::any_of(
      key, [](char c) { return c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20; });
  const bool ascii_letters =
      std::ranges::any_of(key, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  const std::optional<std::string_view> exact_bytes =
      ascii_letters ? std::nullopt : std::optional<std::string_view>(key);
  const std::string pattern = like_contains(key);
  const auto phrase = search_index_phrase(key);
  return read_op([&](db::Connection& conn) {
    // A file from before the index (opened read-only, so never brought forward) is read in full.
    const bool rare = phrase && rare_word(conn, *phrase);
    auto ranked = rare ? conn.query_all(kSelectRankedCandidates, ranked_row, pattern, escaped_in_json, exact_bytes,
                                        *phrase)
                       : conn.query_all(kSelectWalkedCandidates, ranked_row, pattern, escaped_in_json, exact_bytes,
                                        key);
    if (ranked && std::ranges::all_of(*ranked, &RankedCandidate::ok)) {
      std::vector<TypeId> out;
      out.reserve(ranked->size());
      for (auto& c : *ranked) out.push_back(std::move(c.found));
      return Result<std::vector<TypeId>>(std::move(out));
    }
    if (phrase) {
      auto found = conn.query_all(kSelectIndexedCandidates, type_id_row, pattern, escaped_in_json, exact_bytes, *phrase);
      if (found) return detail::lift(std::move(found));
    }
    return detail::lift(conn.query_all(kSelectCandidates, type_id_row, pattern, escaped_in_json, exact_bytes));
  });
}

}  // namespace q7::sync::store
