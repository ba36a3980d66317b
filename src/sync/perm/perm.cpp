/*
 * Turns role texts into levels, turns an entity type and operation into an action, and answers
 * whether the one permits the other. The functions share no mutable state, and unknown role texts
 * end at the read-only level.
 */
#include "sync/perm/perm.h"

#include "kernel/text.h"

#include <string>

namespace q7::sync::perm {
namespace {

struct Spelling {
  std::string_view text;
  Role::Level level;
};

// Texts must be in upper case here, because parse raises its input before comparing; " admin "
// becomes "ADMIN" and gives Admin.
constexpr Spelling kSpellings[] = {
    {"MO", Role::Owner},
    {"OWNER", Role::Owner},
    {"CREATOR", Role::Owner},
    {"MA", Role::Admin},
    {"MSO", Role::Admin},
    {"ADMIN", Role::Admin},
    {"MANAGER", Role::Admin},
    {"ADMINISTRATOR", Role::Admin},
    {"MP", Role::Editor},
    {"USER", Role::Editor},
    {"EDITOR", Role::Editor},
    {"MEMBER", Role::Editor},
    {"WRITER", Role::Editor},
    {"PARTICIPANT", Role::Editor},
    {"COMMENTER", Role::Commenter},
    {"COMMENTATOR", Role::Commenter},
    {"MG", Role::Guest},
    {"GUEST", Role::Guest},
    {"EXTERNAL", Role::Guest},
};

}  // namespace

Role Role::parse(std::string_view text) {
  std::string key(kernel::text::trim_white(text));
  for (char& c : key) c = kernel::text::ascii_upper(c);
  for (const auto& s : kSpellings) {
    if (s.text == key) return s.level;
  }
  return Reader;
}

Action action_for(std::string_view entity_type, store::Operation operation) {
  std::string lower(entity_type);
  for (char& c : lower) c = kernel::text::ascii_lower(c);
  // Tested before the operation, so deleting a comment needs Comment, not Delete, and a Commenter
  // may do it.
  if (lower.find("comment") != std::string::npos) return Action::Comment;
  switch (operation.value()) {
    case store::Operation::Create:
      return Action::Create;
    case store::Operation::Delete:
      return Action::Delete;
    case store::Operation::Update:
    case store::Operation::Content:
    case store::Operation::Http:
      break;
  }
  return Action::Edit;
}

// Level numbers are no ranking: Guest is 5 and Reader 4, yet Guest may comment and Reader may not.
bool allows(Role role, Action action) {
  switch (role.level()) {
    case Role::Owner:
    case Role::Admin:
    case Role::Editor:
      return true;
    case Role::Reader:
      return action == Action::Read;
    case Role::Commenter:
    case Role::Guest:
      return action == Action::Read || action == Action::Comment;
  }
  return false;
}

}  // namespace q7::sync::perm
