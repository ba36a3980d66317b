// Field rights: which members of an edit carry access, authorship or ownership, and their removal.
#include "sync/perm/field_rights.h"

#include <gtest/gtest.h>

namespace q7::sync::perm::field_rights {
namespace {

using kernel::json::Json;

// Names match letter for letter. The snake_case forms are separate entries, not the result of
// folding the spelling.
TEST(AccessKeys, ExactNamesOnly) {
  for (std::string_view key :
       {"inheritAccess", "inheritRoles", "accessIsolated", "accessMethods", "accessMethodList", "public",
        "isPublic", "publicFlag", "publicRootId", "publicAccess", "createdBy", "created_by", "updatedBy",
        "updated_by", "ownerId", "owner_id", "isShared"}) {
    EXPECT_TRUE(is_access_key(key)) << key;
  }
  // Near misses: another letter case, a shorter word, an ordinary field, the empty name and a
  // trailing blank.
  for (std::string_view key : {"IsPublic", "ownerID", "owner", "title", "", "public "}) {
    EXPECT_FALSE(is_access_key(key)) << key;
  }
}

// strip_on_edit changes the object in place and returns how many members it took out. Roles and
// permissions are exempt in any letter case, since there these members are the content itself.
TEST(StripOnEdit, Table) {
  struct Case {
    const char* type;
    const char* before;
    const char* after;
    std::size_t removed;
  };
  // The FOLDER row holds all 17 names that AccessKeys accepts plus one plain field, so a name
  // added to the list belongs in both tests.
  const Case cases[] = {
      {"PAGE", R"({"title":"t","public":true,"createdBy":"u"})", R"({"title":"t"})", 2},
      {"role", R"({"title":"t","public":true,"createdBy":"u"})",
       R"({"title":"t","public":true,"createdBy":"u"})", 0},
      {"Permission", R"({"ownerId":"u"})", R"({"ownerId":"u"})", 0},
      {"PAGE", R"({})", R"({})", 0},
      {"FOLDER",
       R"({"inheritAccess":1,"inheritRoles":1,"accessIsolated":1,"accessMethods":1,"accessMethodList":1,"public":1,
           "isPublic":1,"publicFlag":1,"publicRootId":1,"publicAccess":1,"createdBy":1,"created_by":1,"updatedBy":1,
           "updated_by":1,"ownerId":1,"owner_id":1,"isShared":1,"name":"n"})",
       R"({"name":"n"})", 17},
  };
  for (const auto& c : cases) {
    Json j = Json::parse(c.before);
    EXPECT_EQ(strip_on_edit(c.type, j), c.removed) << c.type << " " << c.before;
    EXPECT_EQ(j, Json::parse(c.after)) << c.type << " " << c.before;
  }
}

// A create, in any letter case, loses only its authorship and keeps inheritAccess and ownerId. The
// other kinds, even an unknown one, lose the access members too.
TEST(StripLegacy, Table) {
  struct Case {
    const char* kind;
    const char* before;
    const char* after;
  };
  // The last two rows are not objects: a listed name that appears as a value is not a member, so
  // the JSON must come out unchanged.
  const Case cases[] = {
      {"create", R"({"createdBy":"u","inheritAccess":true,"x":1})", R"({"inheritAccess":true,"x":1})"},
      {"CREATE", R"({"updated_by":"u","ownerId":"o"})", R"({"ownerId":"o"})"},
      {"UPDATE", R"({"createdBy":"u","inheritAccess":true,"x":1})", R"({"x":1})"},
      {"HTTP", R"({"isShared":false})", R"({})"},
      {"whatever", R"({"publicAccess":"r"})", R"({})"},
      {"UPDATE", R"(["createdBy"])", R"(["createdBy"])"},
      {"UPDATE", R"("createdBy")", R"("createdBy")"},
  };
  for (const auto& c : cases) {
    Json j = Json::parse(c.before);
    strip_legacy(c.kind, j);
    EXPECT_EQ(j, Json::parse(c.after)) << c.kind << " " << c.before;
  }
}

}  // namespace
}  // namespace q7::sync::perm::field_rights
