#include "sync/store/search_index.h"

#include "kernel/text.h"

namespace q7::sync::store {
namespace {

// The indexed texts of an entity row (`row` is new or old): the name as the search compares it
// (SQLite's lower() folds the ASCII letters LIKE folds) and the data's "key" as the search reads it.
#define Q7_NAME(row) "lower(" row ".name_lc)"
#define Q7_KEY(row) "CASE WHEN json_valid(" row ".data) THEN lower(json_extract(" row ".data,'$.key')) END"
#define Q7_DOC(row) "(SELECT doc FROM search_docs WHERE entity_type=" row ".entity_type AND id=" row ".id)"
// Whether the search may show the row at all: not deleted, not a system folder.
#define Q7_LIVE(row) "(" row ".deleted=0 AND coalesce(" row ".name_lc,'') NOT LIKE '\\_system.%' ESCAPE '\\')"
// `more` sets further columns of the row's `search_docs` entry.
#define Q7_PUT_WITH(row, more)                                                                          \
  "DELETE FROM search_fts WHERE rowid=" Q7_DOC(row) ";"                                                \
  "INSERT OR IGNORE INTO search_docs(entity_type,id) VALUES(" row ".entity_type," row ".id);"          \
  "UPDATE search_docs SET entity_rowid=" row ".rowid, updated_at=" row ".updated_at, live=" Q7_LIVE(row) \
  more " WHERE entity_type=" row ".entity_type AND id=" row ".id;"                                      \
  "INSERT INTO search_fts(rowid,name,key) VALUES(" Q7_DOC(row) "," Q7_NAME(row) "," Q7_KEY(row) ");"
#define Q7_PUT(row) Q7_PUT_WITH(row, "")
#define Q7_DROP(row)                                        \
  "DELETE FROM search_fts WHERE rowid=" Q7_DOC(row) ";" \
  "DELETE FROM search_docs WHERE entity_type=" row ".entity_type AND id=" row ".id;"

// `search_docs` gives each entity a number of its own for the index's rowid: the entities table's
// rowid would change under a VACUUM.
// It also keeps what orders and narrows the search's candidates (the row's rowid, its change time,
// whether it may be shown), so candidates are ranked without reading their entity rows.
constexpr std::string_view kSearchIndexSchema =
    "CREATE TABLE search_docs(doc INTEGER PRIMARY KEY, entity_type TEXT NOT NULL, id TEXT NOT NULL, "
    "entity_rowid INTEGER, updated_at INTEGER, live INTEGER, UNIQUE(entity_type,id));"
    "CREATE VIRTUAL TABLE search_fts USING fts5(name, key, tokenize='trigram case_sensitive 1');"
    "CREATE TRIGGER search_insert AFTER INSERT ON entities BEGIN " Q7_PUT("new") " END;"
    "CREATE TRIGGER search_update AFTER UPDATE OF entity_type,id,name_lc,data ON entities BEGIN " Q7_DROP(
        "old") Q7_PUT("new") " END;"
    "CREATE TRIGGER search_delete AFTER DELETE ON entities BEGIN " Q7_DROP("old") " END;"
    "CREATE TRIGGER search_state AFTER UPDATE OF deleted,updated_at ON entities BEGIN "
    "UPDATE search_docs SET updated_at=new.updated_at, live=" Q7_LIVE("new")
    " WHERE entity_type=new.entity_type AND id=new.id; END;"
    // The rows a file already holds.
    "INSERT INTO search_docs(entity_type,id,entity_rowid,updated_at,live) SELECT entity_type,id,rowid,updated_at,"
    Q7_LIVE("entities") " FROM entities;"
    "INSERT INTO search_fts(rowid,name,key) SELECT s.doc," Q7_NAME("e") "," Q7_KEY("e")
    " FROM search_docs s JOIN entities e ON e.entity_type=s.entity_type AND e.id=s.id;";

// The index's second form adds each row's lower-case name and deleted flag to `search_docs`, so the
// name search reads the live names shortest first (then first stored) from one index of its own, and
// stops when its page can no longer change, instead of ranking every name that holds its query.
#define Q7_NAMED(row) Q7_PUT_WITH(row, ", name_lc=" row ".name_lc, deleted=" row ".deleted")
// The table is built anew rather than given columns, so that the step also runs on a file rewound by
// hand from a later version, whose table has them already; the triggers go first, since a rename
// checks every trigger that names a table.
constexpr std::string_view kSearchNamesSchema =
    "DROP TRIGGER IF EXISTS search_insert;"
    "DROP TRIGGER IF EXISTS search_update;"
    "DROP TRIGGER IF EXISTS search_delete;"
    "DROP TRIGGER IF EXISTS search_state;"
    "CREATE TABLE search_docs_next(doc INTEGER PRIMARY KEY, entity_type TEXT NOT NULL, id TEXT NOT NULL, "
    "entity_rowid INTEGER, updated_at INTEGER, live INTEGER, name_lc TEXT, deleted INTEGER, UNIQUE(entity_type,id));"
    // The rows a file already holds, under the numbers the search index knows them by.
    "INSERT INTO search_docs_next(doc,entity_type,id,entity_rowid,updated_at,live,name_lc,deleted) "
    "SELECT s.doc,s.entity_type,s.id,s.entity_rowid,s.updated_at,s.live,e.name_lc,e.deleted FROM search_docs s "
    "LEFT JOIN entities e ON e.entity_type=s.entity_type AND e.id=s.id;"
    "DROP TABLE search_docs;"
    "ALTER TABLE search_docs_next RENAME TO search_docs;"
    "CREATE INDEX search_docs_rank ON search_docs(live, updated_at DESC, entity_rowid);"
    "CREATE INDEX search_docs_name ON search_docs(deleted, length(name_lc), entity_rowid, name_lc);"
    "CREATE TRIGGER search_insert AFTER INSERT ON entities BEGIN " Q7_NAMED("new") " END;"
    "CREATE TRIGGER search_update AFTER UPDATE OF entity_type,id,name_lc,data ON entities BEGIN " Q7_DROP(
        "old") Q7_NAMED("new") " END;"
    "CREATE TRIGGER search_delete AFTER DELETE ON entities BEGIN " Q7_DROP("old") " END;"
    "CREATE TRIGGER search_state AFTER UPDATE OF deleted,updated_at ON entities BEGIN "
    "UPDATE search_docs SET updated_at=new.updated_at, live=" Q7_LIVE("new") ", deleted=new.deleted"
    " WHERE entity_type=new.entity_type AND id=new.id; END;";

// The index's third form writes an entity's search row with one upsert: the second form inserted a bare
// row and then set its columns, writing the row and its two indexes twice for every entity stored.
// Every write the program makes leaves the same rows and numbers as before: an existing row keeps its
// number, a new one takes the next. (Under an outer OR REPLACE, which the program never writes, the
// old triggers' insert replaced the row under a new number; the upsert keeps its number.)
#define Q7_UPSERT(row)                                                                                       \
  "DELETE FROM search_fts WHERE rowid=" Q7_DOC(row) ";"                                                     \
  "INSERT INTO search_docs(entity_type,id,entity_rowid,updated_at,live,name_lc,deleted) VALUES(" row         \
  ".entity_type," row ".id," row ".rowid," row ".updated_at," Q7_LIVE(row) "," row ".name_lc," row ".deleted)" \
  " ON CONFLICT(entity_type,id) DO UPDATE SET entity_rowid=excluded.entity_rowid, updated_at=excluded.updated_at, " \
  "live=excluded.live, name_lc=excluded.name_lc, deleted=excluded.deleted;"                                 \
  "INSERT INTO search_fts(rowid,name,key) VALUES(" Q7_DOC(row) "," Q7_NAME(row) "," Q7_KEY(row) ");"
constexpr std::string_view kSearchUpsertSchema =
    "DROP TRIGGER IF EXISTS search_insert;"
    "DROP TRIGGER IF EXISTS search_update;"
    "CREATE TRIGGER search_insert AFTER INSERT ON entities BEGIN " Q7_UPSERT("new") " END;"
    "CREATE TRIGGER search_update AFTER UPDATE OF entity_type,id,name_lc,data ON entities BEGIN " Q7_DROP(
        "old") Q7_UPSERT("new") " END;";

#undef Q7_UPSERT
#undef Q7_NAMED
#undef Q7_DROP
#undef Q7_PUT
#undef Q7_PUT_WITH
#undef Q7_LIVE
#undef Q7_DOC
#undef Q7_KEY
#undef Q7_NAME

// The trigram tokenizer indexes runs of three characters: a shorter word has none to look up.
constexpr std::size_t kTrigram = 3;

}  // namespace

std::string_view search_index_schema() {
  return kSearchIndexSchema;
}

std::string_view search_names_schema() {
  return kSearchNamesSchema;
}

std::string_view search_upsert_schema() {
  return kSearchUpsertSchema;
}

std::optional<std::string> search_index_phrase(std::string_view word) {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < word.size(); ++chars) (void)kernel::text::next_code_point(word, pos);
  if (chars < kTrigram) return std::nullopt;
  // One FTS5 string: the word's trigrams in a row, i.e. the word as a substring. '"' doubles.
  std::string phrase = "\"";
  for (char c : word) {
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  return phrase;
}

}  // namespace q7::sync::store
