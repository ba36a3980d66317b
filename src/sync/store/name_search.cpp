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
#include <string>
#include <vector>

namespace q7::sync::store {
namespace db = kernel::db;

namespace {

// Rows that rank alike come in the order they were first stored (rowid), the order a read of the
// whole table gives them.
constexpr std::string_view kSelectByName =
    "SELECT * FROM entities WHERE deleted=0 AND name_lc LIKE ?1 ESCAPE '\\' "
    "ORDER BY (name_lc = ?2) DESC, (name_lc LIKE ?3 ESCAPE '\\') DESC, length(name_lc), rowid LIMIT ?4";
// A rare word: the same through the search index (?5, the word as an FTS5 phrase of the name column):
// only the rows whose name holds the query are read, ranked by their keys alone, and the full rows of
// the first ?4 are read afterwards. The condition above still decides each row.
constexpr std::string_view kSelectIndexedByName =
    "SELECT e.* FROM (SELECT e.rowid AS r, (e.name_lc = ?2) AS exact, (e.name_lc LIKE ?3 ESCAPE '\\') AS prefix, "
    "length(e.name_lc) AS size FROM search_fts f JOIN search_docs s ON s.doc=f.rowid "
    "JOIN entities e ON e.entity_type=s.entity_type AND e.id=s.id "
    "WHERE search_fts MATCH ?5 AND e.deleted=0 AND e.name_lc LIKE ?1 ESCAPE '\\' "
    "ORDER BY exact DESC, prefix DESC, size, r LIMIT ?4) c "
    "CROSS JOIN entities e ON e.rowid=c.r ORDER BY c.exact DESC, c.prefix DESC, c.size, c.r";
// A common word, or one too short for the index: the live names in the order of their length, then
// first stored (the index of names by length, on the search index's own copy of each row's name,
// rowid and deleted flag), read until the page can no longer change. Each says whether it holds the
// query at all (?1), whole (?2) or from its start (?3).
constexpr std::string_view kWalkBySize =
    "SELECT doc, entity_rowid, name_lc = ?2, name_lc LIKE ?3 ESCAPE '\\', length(name_lc) FROM search_docs "
    "INDEXED BY search_docs_name WHERE deleted=0 AND name_lc LIKE ?1 ESCAPE '\\' "
    "ORDER BY length(name_lc), entity_rowid";
// How many of the walk's page (?1, a JSON array of the index's numbers) are as the index says: the
// same entity at the same rowid, live, with the same name.
constexpr std::string_view kCountTruePage =
    "SELECT count(*) FROM json_each(?1) j JOIN search_docs s ON s.doc=j.value "
    "JOIN entities e ON e.rowid=s.entity_rowid WHERE e.entity_type=s.entity_type AND e.id=s.id "
    "AND e.deleted=0 AND e.name_lc IS s.name_lc";
// The walk's page, whole rows in its order (?1, a JSON array of rowids), each tested again.
constexpr std::string_view kSelectRowids =
    "SELECT e.* FROM json_each(?1) j CROSS JOIN entities e ON e.rowid=j.value "
    "WHERE e.deleted=0 AND e.name_lc LIKE ?2 ESCAPE '\\' ORDER BY j.key";
// How many live names begin with the query (?1, the prefix pattern), counted no further than ?2:
// through the names' own index between ?3 and ?4 (the query with one choice of case for its ASCII
// letters, which LIKE folds), or through the search index (?3, the phrase at the start of the name).
constexpr std::string_view kCountHeadsBetween =
    "SELECT count(*) FROM (SELECT 1 FROM entities INDEXED BY entities_name WHERE name_lc >= ?3 AND name_lc < ?4 "
    "AND deleted=0 AND name_lc LIKE ?1 ESCAPE '\\' LIMIT ?2)";
constexpr std::string_view kCountIndexedHeads =
    "SELECT count(*) FROM (SELECT 1 FROM search_fts f JOIN search_docs s ON s.doc=f.rowid "
    "JOIN entities e ON e.entity_type=s.entity_type AND e.id=s.id "
    "WHERE search_fts MATCH ?3 AND e.deleted=0 AND e.name_lc LIKE ?1 ESCAPE '\\' LIMIT ?2)";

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
// The candidates' page, as the statements above limit it.
constexpr std::int64_t kCandidates = 500;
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

// Whether ranking the phrase's matches is quicker than walking rows in order until a page of `page`
// matches is found. Ranking costs each match; the walk costs the rows read before the page is full,
// the page size over the share of rows that match. The two meet near sqrt(page x rows / 10): a match
// ranked costs about ten rows walked. A count that fails (no index) reads as common, and the walk then
// fails the same way.
bool rare_word(db::Connection& conn, const std::string& phrase, std::int64_t page) {
  auto rows = conn.query_one<std::int64_t>(kIndexedRows);
  if (!rows) return false;
  const double walked_per_match =
      static_cast<double>(page) / 10.0 * static_cast<double>(std::max<std::int64_t>(*rows, 0));
  const auto bound = static_cast<std::int64_t>(std::sqrt(walked_per_match)) + 1;
  auto matches = conn.query_one<std::int64_t>(kCountMatches, phrase, bound);
  return matches && *matches < bound;
}

// Characters as SQLite's length() counts them in UTF-8 text: every byte but the continuation bytes.
std::int64_t sqlite_length(std::string_view text) {
  return std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// How many live names begin with `lowered`, when fewer than `cap`; none when there are `cap` or more.
// A query with few ASCII letters is looked up in the names' own index once per choice of their case;
// one with more has four characters or more, and the search index finds the names it begins.
constexpr std::size_t kMostCaseChoices = 3;
db::Result<std::optional<std::int64_t>> count_heads(db::Connection& conn, const std::string& lowered,
                                                    const std::string& prefix, std::int64_t cap,
                                                    const std::optional<std::string>& phrase) {
  std::vector<std::size_t> letters;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const char c = lowered[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letters.push_back(i);
  }
  if (letters.size() > kMostCaseChoices) {
    if (!phrase) return std::optional<std::int64_t>();  // not counted: the walk then waits for `cap`
    auto n = conn.query_one<std::int64_t>(kCountIndexedHeads, prefix, cap, "name: ^" + *phrase);
    if (!n) return std::unexpected(std::move(n.error()));
    return *n < cap ? std::optional(*n) : std::nullopt;
  }
  std::int64_t total = 0;
  for (unsigned choice = 0; choice < (1u << letters.size()); ++choice) {
    std::string low = lowered;
    for (std::size_t k = 0; k < letters.size(); ++k) {
      if ((choice >> k) & 1u) low[letters[k]] = static_cast<char>(low[letters[k]] ^ 0x20);
    }
    // Every text that begins with `low` sorts before `low` followed by a byte no UTF-8 text holds.
    const std::string high = low + '\xff';
    auto n = conn.query_one<std::int64_t>(kCountHeadsBetween, prefix, cap - total, low, high);
    if (!n) return std::unexpected(std::move(n.error()));
    total += *n;
    if (total >= cap) return std::optional<std::int64_t>();
  }
  return std::optional(total);
}

// A walked page as JSON arrays for the statements that check and read it: the index's numbers and the
// entity rows' rowids, in the order of the ranking.
struct WalkedPage {
  std::string docs;
  std::string rowids;
  std::int64_t size = 0;
};

// The page of the first `fetch` live names holding `lowered`, in the order of the ranking: the whole
// name first, then names beginning with it, then the others; shorter names first within each, then
// first stored. The walk reads names by length and stops once no later row can enter the page: when
// `fetch` names beginning with the query are found past the query's own length, or when every such
// name is found (`heads`, when known) and the page is full.
db::Result<WalkedPage> walk_by_size(db::Connection& conn, const std::string& lowered, const std::string& escaped,
                                    std::int64_t fetch, std::optional<std::int64_t> heads) {
  struct Hit {
    int rank;  // 0 the whole name, 1 from its start, 2 inside it
    std::int64_t doc;
    std::int64_t rowid;
  };
  std::vector<Hit> hits;
  std::int64_t heads_seen = 0;
  std::int64_t inside_kept = 0;
  const std::int64_t whole_size = sqlite_length(lowered);
  std::optional<db::DbError> unreadable;
  auto ran = conn.for_each(
      kWalkBySize,
      [&](const db::Row& row) {
        auto doc = row.get<std::int64_t>(0);
        auto rowid = row.get<std::optional<std::int64_t>>(1);
        auto whole = row.get<std::optional<std::int64_t>>(2);
        auto start = row.get<std::optional<std::int64_t>>(3);
        auto size = row.get<std::optional<std::int64_t>>(4);
        if (!doc || !rowid || !whole || !start || !size) {
          unreadable = !doc     ? doc.error()
                       : !rowid ? rowid.error()
                       : !whole ? whole.error()
                       : !start ? start.error()
                                : size.error();
          return false;
        }
        const int rank = whole->value_or(0) != 0 ? 0 : start->value_or(0) != 0 ? 1 : 2;
        if (rank < 2) {
          hits.push_back({rank, *doc, rowid->value_or(0)});
          ++heads_seen;
        } else if (inside_kept < fetch) {  // later names inside can never enter the page
          hits.push_back({rank, *doc, rowid->value_or(0)});
          ++inside_kept;
        }
        if (heads_seen >= fetch && size->value_or(0) > whole_size) return false;
        return !(heads && heads_seen >= *heads && heads_seen + inside_kept >= fetch);
      },
      like_contains(lowered), lowered, escaped + "%");
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (unreadable) return std::unexpected(std::move(*unreadable));
  std::ranges::stable_sort(hits, {}, &Hit::rank);
  if (static_cast<std::int64_t>(hits.size()) > fetch) hits.resize(static_cast<std::size_t>(fetch));
  WalkedPage page{"[", "[", static_cast<std::int64_t>(hits.size())};
  for (const auto& hit : hits) {
    if (page.docs.size() > 1) {
      page.docs.push_back(',');
      page.rowids.push_back(',');
    }
    page.docs += std::to_string(hit.doc);
    page.rowids += std::to_string(hit.rowid);
  }
  page.docs.push_back(']');
  page.rowids.push_back(']');
  return page;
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
    // A file from before the indexes (opened read-only, so never brought forward) is read in full.
    const std::string contains = like_contains(lowered);
    const std::string prefix = escaped + "%";
    if (phrase && rare_word(conn, "name:" + *phrase, fetch)) {
      auto ran = conn.for_each(kSelectIndexedByName, take, contains, lowered, prefix, fetch, "name:" + *phrase);
      if (ran && !unreadable) return found;
      if (unreadable) return std::unexpected(Error::from_db(std::move(*unreadable)));
      found.clear();
    } else if (auto heads = count_heads(conn, lowered, prefix, fetch, phrase)) {
      auto page = walk_by_size(conn, lowered, escaped, fetch, *heads);
      auto true_rows = page ? conn.query_one<std::int64_t>(kCountTruePage, page->docs) : db::Result<std::int64_t>(0);
      // While the index holds what the triggers write, every row of the page is as it says.
      if (page && true_rows && *true_rows == page->size) {
        auto ran = conn.for_each(kSelectRowids, take, page->rowids, contains);
        if (ran && !unreadable) return found;
        if (unreadable) return std::unexpected(Error::from_db(std::move(*unreadable)));
        found.clear();
      }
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
    const bool rare = phrase && rare_word(conn, *phrase, kCandidates);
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
