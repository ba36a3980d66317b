// Roles, the actions that operations need, and the rule table.
#include "sync/perm/perm.h"

#include <gtest/gtest.h>

namespace q7::sync::perm {
namespace {

using store::Operation;

// Matching ignores case and outer whitespace, the no-break space included, but not inner spaces: "
// mo " is Owner while "M O" is not. Empty or unknown text ends as Reader, which the rule table
// lets do nothing but read, so a misspelt role loses rights instead of gaining them.
TEST(RoleParse, MapsTextsToLevels) {
  struct Case {
    std::string_view text;
    Role::Level want;
  };
  const Case cases[] = {
      {" mo ", Role::Owner},
      {"OWNER", Role::Owner},
      {"creator", Role::Owner},
      {"Admin", Role::Admin},
      {"MSO", Role::Admin},
      {"Manager", Role::Admin},
      {"administrator", Role::Admin},
      {"mp", Role::Editor},
      {"user", Role::Editor},
      {"Member", Role::Editor},
      {"writer", Role::Editor},
      {"PARTICIPANT", Role::Editor},
      {"commenter", Role::Commenter},
      {"Commentator", Role::Commenter},
      {"external", Role::Guest},
      {"MG", Role::Guest},
      {"\u00a0guest\t", Role::Guest},
      {"", Role::Reader},
      {"VIEWER", Role::Reader},
      {"M O", Role::Reader},
      // Only ASCII letters are upper-cased: a Cyrillic "о" does not make "MO".
      {"m\u043e", Role::Reader},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Role::parse(c.text).level(), c.want) << "text: [" << c.text << "]";
  }
}

// The numbers are not a ranking of rights: Guest has code 5, after Reader with 4, yet a guest may
// comment and a reader may not. Ask allows() instead of comparing codes.
TEST(RoleParse, CodesFollowLevels) {
  EXPECT_EQ(Role(Role::Owner).code(), 0);
  EXPECT_EQ(Role(Role::Reader).code(), 4);
  EXPECT_EQ(Role(Role::Guest).code(), 5);
}

// The type is looked at before the operation, so deleting a TASK_COMMENT needs Comment, not
// Delete. For other types Update, Content and Http all need Edit.
TEST(ActionFor, CommentsWhateverTheOperation) {
  struct Case {
    std::string_view type;
    Operation op;
    Action want;
  };
  const Case cases[] = {
      {"TASK_COMMENT", Operation::Delete, Action::Comment},
      {"Comment", Operation::Create, Action::Comment},
      {"COMMENT", Operation::Http, Action::Comment},
      {"PAGE", Operation::Http, Action::Edit},
      {"PAGE", Operation::Update, Action::Edit},
      {"ATTACHMENT", Operation::Content, Action::Edit},
      {"PAGE", Operation::Create, Action::Create},
      {"FOLDER", Operation::Delete, Action::Delete},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action_for(c.type, c.op), c.want) << c.type << " " << c.op.text();
  }
}

TEST(Allows, RuleTable) {
  // The order here must match the columns of Row::allowed, because the loop uses one index for
  // both.
  const Action all[] = {Action::Read, Action::Create, Action::Edit, Action::Delete, Action::Comment};
  struct Row {
    Role::Level role;
    std::array<bool, 5> allowed;  // Read, Create, Edit, Delete, Comment
  };
  const Row table[] = {
      {Role::Owner, {true, true, true, true, true}},
      {Role::Admin, {true, true, true, true, true}},
      {Role::Editor, {true, true, true, true, true}},
      {Role::Commenter, {true, false, false, false, true}},
      {Role::Reader, {true, false, false, false, false}},
      {Role::Guest, {true, false, false, false, true}},
  };
  for (const auto& row : table) {
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(allows(row.role, all[i]), row.allowed[i]) << "role " << int(row.role) << " action " << i;
    }
  }
}

// The same operation gets different answers for a guest because action_for() turns Create on a
// COMMENT into Comment, which the guest's row allows, and Create on a PAGE into Create, which it
// does not.
TEST(Allows, GuestMayCommentButNotCreatePages) {
  EXPECT_TRUE(allows(Role::parse("guest"), action_for("COMMENT", Operation::Create)));
  EXPECT_FALSE(allows(Role::parse("guest"), action_for("PAGE", Operation::Create)));
  EXPECT_TRUE(allows(Role::parse("editor"), action_for("PAGE", Operation::Delete)));
  for (auto op :
       {Operation::Create, Operation::Update, Operation::Delete, Operation::Content, Operation::Http}) {
    EXPECT_FALSE(allows(Role::parse("viewer"), action_for("PAGE", op)));
  }
}

}  // namespace
}  // namespace q7::sync::perm
