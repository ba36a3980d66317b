/*
 * Sorts status words by comparing lower-cased text with word lists kept in the constants header.
 * The closed and cancelled tests accept a stem anywhere in the text, while canonical_group wants a
 * whole spelling after tidying it.
 */
#include "migrate/local_db/status.h"

#include "kernel/text.h"
#include "migrate/local_db/constants.h"

namespace q7::migrate::local_db {

namespace {

template <class Stems>
bool contains_any(std::string_view text, const Stems& stems) {
  // Only the text is lowered, so a stem has to be lower case itself to match.
  const std::string lower = kernel::text::to_lower(text);
  for (std::string_view stem : stems) {
    if (lower.find(stem) != std::string::npos) return true;
  }
  return false;
}

bool status_has_non_white(std::string_view s) {
  return !kernel::text::trim_white(s).empty();
}

}  // namespace

std::optional<bool> is_closed_status(const std::optional<std::string>& name, const std::optional<std::string>& group) {
  if (!name) return std::nullopt;
  const std::string& tested = (group && status_has_non_white(*group)) ? *group : *name;
  return contains_any(tested, kClosedStems);
}

bool is_cancelled_status(std::string_view text) {
  return contains_any(text, kCancelledStems);
}

std::optional<std::string> canonical_group(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string s = kernel::text::to_lower(kernel::text::trim_white(*text));
  // Trimming came first, so outer blanks leave no underscores. Each inner one is replaced singly:
  // "Not-Started" gives "not_started", but two spaces give "__".
  for (char& c : s) {
    if (c == '-' || c == ' ') c = '_';
  }
  // Sizes are in bytes, so a Cyrillic letter in UTF-8 counts as two.
  if (s.size() < kGroupMinBytes || s.size() > kGroupMaxBytes) return std::nullopt;
  for (const auto& [spelling, group] : kStatusGroups) {
    if (spelling == s) return std::string(group);
  }
  return std::nullopt;
}

}  // namespace q7::migrate::local_db
