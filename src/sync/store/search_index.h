// The local search's index: every entity's lower-case name and lower-cased "key" in an SQLite FTS5
// table with the trigram tokenizer, kept by triggers in the same transaction as every write of an
// entity, whoever makes it. A rare word of three characters or more finds its candidates through the
// index; a common or shorter one walks the index's rows newest first until a page is found, instead of
// reading every entity. The name search walks the index's copy of the live names shortest first and
// stops once its page can no longer change. The searches still test each row they return with their
// own condition, so the index narrows the rows read and never decides an answer.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::store {

// The schema step that creates the index and its triggers and fills it from the rows already stored.
std::string_view search_index_schema();

// The later schema step that adds each row's name and deleted flag to the index's rows, with the
// index of live names by length that the name search walks.
std::string_view search_names_schema();

// The later schema step that has the triggers write an entity's index row with one upsert.
std::string_view search_upsert_schema();

// The FTS5 query for rows whose indexed text holds `word` (already lower-cased) as a substring, or
// none when the word is shorter than the tokenizer's three characters and the index cannot answer.
std::optional<std::string> search_index_phrase(std::string_view word);

}  // namespace q7::sync::store
