// What the earlier product's free-form status names and groups mean: finished, cancelled, and which
// of the five groups a spelling stands for. Russian words count as well as English ones.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace q7::migrate::local_db {

// Finished by the group when it has a non-blank character, else by the name; none without a name.
std::optional<bool> is_closed_status(const std::optional<std::string>& name, const std::optional<std::string>& group);
bool is_cancelled_status(std::string_view text);
// "not_started", "planned", "started", "completed" or "cancelled"; none for any other spelling.
std::optional<std::string> canonical_group(const std::optional<std::string>& text);

}  // namespace q7::migrate::local_db
