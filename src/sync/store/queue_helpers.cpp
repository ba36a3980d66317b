// Small helpers of the queue shared with the settling of operations and the conflict steps.
#include "kernel/json.h"
#include "kernel/text.h"
#include "sync/store/conflicts.h"
#include "sync/store/queue.h"

#include <array>

namespace q7::sync::store {

namespace json = kernel::json;

namespace {

// The members that name a parent, in the order they are looked at.
constexpr std::array<std::string_view, 4> kParentKeys = {"parentId", "folderId", "projectId", "pageId"};

}  // namespace

std::optional<Json> is_delete_method(std::optional<Json> data) {
  if (data && json::get_str(*data, "method") == std::optional<std::string_view>("DELETE"))
    return std::nullopt;
  return data;
}

std::optional<std::string> parent_of(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  for (auto key : kParentKeys) {
    const Json* v = json::find(data, key);
    if (!v) continue;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return json::dump(*v);
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> draft_pair(const Json& body) {
  auto content = json::get_str(body, "draftContent");
  if (!content) return std::nullopt;
  if (auto plain = json::get_str(body, "draftPlain"))
    return std::pair(std::string(*content), std::string(*plain));
  return std::pair(std::string(*content), html_to_plain(*content));
}

std::string squash(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = kernel::text::next_code_point(text, pos);
    // Bytes are copied as they stand, so an invalid sequence stays what it was.
    if (!kernel::text::is_white_space(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace q7::sync::store
