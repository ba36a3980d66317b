/*
 * Translates parent types between name and number by scanning kParentTypes in both directions; a
 * miss gives nullopt.
 */
#include "sync/store/parent_types.h"

#include "kernel/text.h"

#include <string>

namespace q7::sync::store {

std::optional<std::int64_t> parent_type_num(std::string_view name) {
  std::string upper(kernel::text::trim_white(name));
  for (char& c : upper) c = kernel::text::ascii_upper(c);
  // Must follow the upper-casing: " task " becomes "TASK", then "PROJECTTASK", and yields 5.
  if (upper == "TASK") upper = "PROJECTTASK";
  for (const auto& [text, number] : kParentTypes) {
    if (text == upper) return std::int64_t{number};
  }
  return std::nullopt;
}

std::optional<std::string_view> parent_type_name(std::int64_t number) {
  for (const auto& [text, n] : kParentTypes) {
    // The returned view refers to a string literal, so it never dangles.
    if (n == number) return text;
  }
  return std::nullopt;
}

}  // namespace q7::sync::store
