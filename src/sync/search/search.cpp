/*
 * Answers a search request from the local store. The target supplies the query text and workspace
 * filter, the JSON body the types and the page. The text is split into lower-case words, one of
 * which fetches candidates from the store; every candidate considered is then checked by type,
 * loaded, and tested against all the words and the workspaces. Paging comes last, because offset
 * and size count only entities that passed every test.
 */
#include "sync/search/search.h"

#include "kernel/json.h"
#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace q7::sync::search {
namespace db = kernel::db;
namespace json = kernel::json;
using kernel::json::Json;

namespace {

// Compared before lower-casing, so "OR" is dropped while "or" is searched for as a word.
constexpr std::string_view kOperatorWords[] = {"OR", "AND", "NOT", "&&", "||"};
// Parameter names are compared without decoding here, so the form with escaped brackets needs its
// own entry.
constexpr std::string_view kWorkspaceParams[] = {"workspaceIds", "workspaceIds[]", "workspaceIds%5B%5D"};
// The members that name an entity in a result, in order of preference.
constexpr std::string_view kResultNameKeys[] = {"title", "name", "originalFileName", "fileName"};
constexpr std::int64_t kDefaultSize = 10;

// These characters split words just as white space does: "foo(bar)*" gives "foo" and "bar". The
// hyphen is not among them, so "well-known" stays one word.
bool is_separator(char32_t c) {
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U'*':
    case U'+':
    case U'?':
    case U'^':
    case U'~':
      return true;
    default:
      return kernel::text::is_white_space(c);
  }
}

struct BodyParams {
  std::vector<std::string> types;
  std::int64_t from = 0;
  std::int64_t size = kDefaultSize;
};

// A body that is not a JSON object is no error; the defaults then apply. Each member is also
// judged separately, so one unusable value does not discard the others.
BodyParams body_params(std::string_view body) {
  BodyParams out;
  out.types.assign(std::begin(kDefaultTypes), std::end(kDefaultTypes));
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return out;
  const Json& obj = *parsed;
  if (const Json* type = json::find(obj, "type")) {
    if (auto text = json::as_str(*type); text && !text->empty()) {
      out.types = {kernel::text::ascii_upper(*text)};
    } else if (type->is_array()) {
      // The list replaces the defaults even when it holds no text, and an empty list of types
      // matches nothing. An empty string as "type", by contrast, leaves the defaults in place.
      out.types.clear();
      for (const auto& element : *type) {
        if (auto t = json::as_str(element)) out.types.push_back(kernel::text::ascii_upper(*t));
      }
    }
  }
  // Out-of-range numbers are ignored, not clamped: a "from" of -1 leaves 0, and a "size" of 0
  // leaves 10.
  if (auto from = json::get_i64(obj, "from"); from && *from >= 0) out.from = *from;
  if (auto size = json::get_i64(obj, "size"); size && *size > 0) out.size = *size;
  return out;
}

// The longest word in characters; of equally long words the last.
const std::string& key_word(const std::vector<std::string>& words) {
  const std::string* best = &words.front();
  std::size_t best_len = 0;
  for (const auto& word : words) {
    std::size_t len = 0;
    for (std::size_t pos = 0; pos < word.size(); ++len) (void)kernel::text::next_code_point(word, pos);
    if (len >= best_len) {
      best = &word;
      best_len = len;
    }
  }
  return *best;
}

Json result_item(const store::Entity& entity) {
  Json item = Json::object();
  const Json& data = entity.data;
  const Json* created = json::find(data, "createdAt");
  item["createdAt"] = created ? reply::date_value(*created) : Json(nullptr);
  const Json* icon = json::find(data, "icon");
  item["icon"] = icon ? *icon : Json(nullptr);
  item["id"] = entity.id;
  // Stays an empty string when no member gives a name, unlike the other optional fields here,
  // which become null.
  std::string name;
  for (auto key : kResultNameKeys) {
    if (auto text = json::get_str(data, key)) {
      name = std::string(*text);
      break;
    }
  }
  item["name"] = std::move(name);
  item["type"] = entity.entity_type;
  item["workspaceId"] = entity.workspace_id ? Json(*entity.workspace_id) : Json(nullptr);
  return item;
}

struct QueryParams {
  std::string text;                     // the first "query"
  std::vector<std::string> workspaces;  // empty: no filter
};

QueryParams query_params(const kernel::Target& target) {
  QueryParams out;
  bool have_text = false;
  for (const kernel::Target::Param& pair : target.params()) {
    if (!pair.value) continue;
    if (!have_text && pair.name == "query") {
      out.text = kernel::decode_query_value(*pair.value);
      have_text = true;
    }
    if (std::ranges::find(kWorkspaceParams, pair.name) == std::end(kWorkspaceParams)) continue;
    const std::string value = kernel::decode_query_value(*pair.value);
    // This view points into the decoded string above, which must therefore outlive the loop. "a,
    // b,,c" adds a, b and c; repeated parameters add to the same list.
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      auto piece = kernel::text::trim_white(rest.substr(0, comma));
      if (!piece.empty()) out.workspaces.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// Every word occurs in the entity's lower-case name or its lower-cased "key".
bool has_all_words(const store::Entity& entity, const std::vector<std::string>& words) {
  std::string haystack = store::entity_name(entity.data).value_or(std::string());
  // The space keeps a word from matching across the join: with name "ab" and key "cd", "bc" is not
  // found, since words hold no white space. Matching is by substring, so "port" finds "report".
  haystack.push_back(' ');
  if (auto key = json::get_str(entity.data, "key")) haystack += kernel::text::to_lower(*key);
  return std::ranges::all_of(words,
                             [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
}

}  // namespace

std::vector<std::string> clean_query(std::string_view text) {
  std::vector<std::string> words;
  auto take = [&](std::string_view piece) {
    if (piece.empty() || std::ranges::find(kOperatorWords, piece) != std::end(kOperatorWords)) return;
    while (piece.starts_with('-')) piece.remove_prefix(1);
    if (piece.empty()) return;
    words.push_back(kernel::text::to_lower(piece));
  };
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Keeps where the character begins, because next_code_point moves pos past it. The word ends
    // before the separator and the next starts after it, whatever its length in bytes.
    const std::size_t at = pos;
    if (is_separator(kernel::text::next_code_point(text, pos))) {
      take(text.substr(start, at - start));
      start = pos;
    }
  }
  // The last word has no separator after it; without this call "a b" would lose "b".
  take(text.substr(start));
  return words;
}

store::Result<kernel::HttpResponse> search(const store::Reader& store, const kernel::Target& target,
                                           std::string_view body) {
  const auto query = query_params(target);
  const auto words = clean_query(query.text);
  const auto params = body_params(body);
  // Has to come before key_word, which reads the first element of the list.
  if (words.empty()) return reply::local_json(Json::array());

  // The store narrows by this one word only; the remaining words are checked on each loaded entity
  // below.
  auto candidates = store.queries().search_candidates(key_word(words));
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  Json results = Json::array();
  std::int64_t skipped = 0;
  for (const auto& candidate : *candidates) {
    // Tested first, so no further entity is loaded once the page is full.
    if (static_cast<std::int64_t>(results.size()) >= params.size) break;
    if (std::ranges::find(params.types, candidate.entity_type) == params.types.end()) continue;
    auto entity = store.entities().entity(candidate.entity_type, candidate.id);
    if (!entity) return std::unexpected(std::move(entity.error()));
    // A candidate that the typed read does not find is passed over and does not fail the search.
    if (!*entity) continue;
    const store::Entity& found = **entity;
    if (!has_all_words(found, words)) continue;
    // With a filter set, an entity that has no workspace is left out.
    if (!query.workspaces.empty() &&
        (!found.workspace_id ||
         std::ranges::find(query.workspaces, *found.workspace_id) == query.workspaces.end())) {
      continue;
    }
    // With "from" 2 and "size" 3, six matches give the third to the fifth: two are counted here
    // and the loop stops after three results.
    if (skipped < params.from) {
      ++skipped;
      continue;
    }
    results.push_back(result_item(found));
  }
  return reply::local_json(results);
}

}  // namespace q7::sync::search
