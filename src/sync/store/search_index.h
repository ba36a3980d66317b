// The local search's index: every entity's lower-case name and lower-cased "key" in an SQLite FTS5
// table with the trigram tokenizer, kept by triggers in the same transaction as every write of an
// entity, whoever makes it. A rare word of three characters or more finds its candidates through the
// index; a common or shorter one walks the index's rows newest first until a page is found, instead of
// reading every entity. The search still tests each candidate row with its own condition, so the index
// narrows the rows read and never decides an answer.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::store {

// The schema step that creates the index and its triggers and fills it from the rows already stored.
std::string_view search_index_schema();

// The FTS5 query for rows whose indexed text holds `word` (already lower-cased) as a substring, or
// none when the word is shorter than the tokenizer's three characters and the index cannot answer.
std::optional<std::string> search_index_phrase(std::string_view word);

}  // namespace q7::sync::store
