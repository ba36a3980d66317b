// Local search: the interface's full-text search (POST "/v1/search") answered from the account's
// store while the node cannot be reached, and the word splitting its callers share. Matching is
// case-insensitive through the same Unicode lower-casing that fills the `name_lc` column.
#pragma once
#include "kernel/http.h"
#include "kernel/target.h"
#include "sync/store/store.h"

#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::search {

// The search types used when the request names none, in this order.
inline constexpr std::string_view kDefaultTypes[] = {"PAGE", "PROJECT", "SPRINT", "PROJECTTASK",
                                                     "FORM", "FLOW",    "FOLDER", "ATTACHMENT"};

// Lower-case words of a search text: split at white space and " ( ) * + ? ^ ~, the upper-case
// operator words (OR, AND, NOT, &&, ||) dropped, leading "-" removed, empty words dropped.
std::vector<std::string> clean_query(std::string_view text);

// Answers a search request: the text ("query") and the workspace filter ("workspaceIds", also with
// "[]" or "%5B%5D") from the query of `target`, the types ("type"), the offset
// ("from") and the page size ("size") from the JSON body. Unusable input falls back to defaults;
// only a failing database read is an error. Reads go where `store` sends them (a `ReadScope`: the
// reader connection). The answer is a JSON array of short items, newest
// change first, marked as local data.
store::Result<kernel::HttpResponse> search(const store::Reader& store, const kernel::Target& target,
                                           std::string_view body);

}  // namespace q7::sync::search
