// Parent-type codes as the node numbers them in an item's "parentType"; 14 has no name. The store's
// conflict steps and the workspace items read the same table.
#pragma once
#include <array>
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

}  // namespace q7::sync::store
