// Roles and the actions they allow. Before a change made while the node cannot be asked is accepted,
// the locally known role of the user decides whether the user may make it. Pure rules: no state, no
// storage.
#pragma once
#include "sync/store/records.h"

#include <cstdint>
#include <string_view>

namespace q7::sync::perm {

// The kind of change asked for.
enum class Action : std::uint8_t { Read = 0, Create = 1, Edit = 2, Delete = 3, Comment = 4 };

// The user's role in a workspace, parsed from the role texts the node sends.
class Role {
 public:
  enum Level : std::uint8_t { Owner = 0, Admin = 1, Editor = 2, Commenter = 3, Reader = 4, Guest = 5 };

  constexpr Role(Level level) : level_(level) {}  // NOLINT: a level is a role

  // Never fails: a text the table does not know (the empty text included) is a Reader.
  static Role parse(std::string_view text);

  constexpr Level level() const { return level_; }
  constexpr int code() const { return static_cast<int>(level_); }
  friend constexpr bool operator==(Role a, Role b) { return a.level_ == b.level_; }

 private:
  Level level_;
};

// The action an operation of an entity type needs. Anything about comments is commenting, whatever
// the operation.
Action action_for(std::string_view entity_type, store::Operation operation);

// The rule table: whether `role` may do `action`.
bool allows(Role role, Action action);

}  // namespace q7::sync::perm
