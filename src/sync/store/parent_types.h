// Parent-type codes as the node numbers them in an item's "parentType"; 14 has no name. The store's
// conflict steps, the engine's checks, the workspace items and the migration read the same table.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace q7::sync::store {

struct ParentType {
  std::string_view name;
  int code;
};

inline constexpr std::array<ParentType, 15> kParentTypes{{
    {"NONE", 0},
    {"WORKSPACE", 1},
    {"PAGE", 2},
    {"PROJECT", 3},
    {"SPRINT", 4},
    {"PROJECTTASK", 5},
    {"FORM", 6},
    {"FOLDER", 7},
    {"COMMENT", 8},
    {"ATTACHMENT", 9},
    {"USER", 10},
    {"FLOW", 11},
    {"CHATMESSAGE", 12},
    {"MILESTONE", 13},
    {"ASSISTANTCHAT", 15},
}};

// The number of a parent type name: trimmed, ASCII letters upper-cased, "TASK" read as
// "PROJECTTASK"; none for a name the table does not hold.
std::optional<std::int64_t> parent_type_num(std::string_view name);
// The table's own (upper-case) name of a number; none for a number it does not hold (14 included).
std::optional<std::string_view> parent_type_name(std::int64_t number);

}  // namespace q7::sync::store
