// What every offline creation shares: parent types, the body readers, the client's operation id, the
// order of a new item, the owning project, the first sprint, the common object of a new entity and
// the recording of a creation.
#include "disk_fixture.h"
#include "kernel/http.h"
#include "sync/items/creation.h"
#include "sync/items/parent_types.h"
#include "sync/items/readers.h"

#include <limits>

namespace q7::sync::test {
namespace {

// The two ends of the 64-bit range, where the readers and next_order must stop rather than wrap
// around.
constexpr std::int64_t kOfflineItemsMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// A parent type appears as a name or as a number, and the functions here translate between the
// two. Names are trimmed and matched in any case; a type that cannot be a parent, such as TAG, has
// no number, and 14 has no name.
TEST(ParentTypes, NumbersAndRawValues) {
  EXPECT_EQ(items::parent_type_num(" task "), 5);
  EXPECT_EQ(items::parent_type_num("Folder"), 7);
  EXPECT_EQ(items::parent_type_num("ASSISTANTCHAT"), 15);
  EXPECT_EQ(items::parent_type_num("TAG"), std::nullopt);
  EXPECT_EQ(items::parent_type_name(14), std::nullopt);
  EXPECT_EQ(items::parent_type_name(0), std::optional<std::string_view>("NONE"));

  // Integers and integer text are looked up alike, so 5, "5" and "task" agree and "+4" is SPRINT.
  // A floating 5.0, a boolean or an array is no type, and a number too large for the range gives
  // none instead of wrapping to a valid one.
  const struct {
    Json value;
    std::optional<std::string> want;
  } cases[] = {
      {" task ", "PROJECTTASK"},
      {"TaSk", "PROJECTTASK"},
      {"PROJECTTASK", "PROJECTTASK"},
      {"5", "PROJECTTASK"},
      {5, "PROJECTTASK"},
      {"14", std::nullopt},
      {14, std::nullopt},
      {99, std::nullopt},
      {"+4", "SPRINT"},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {5.0, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::array({5}), std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), std::nullopt},
      {"99999999999999999999", std::nullopt},
      {" folder ", "FOLDER"},
  };
  for (const auto& c : cases) EXPECT_EQ(items::parent_type_from_value(&c.value), c.want) << c.value.dump();
  // A null pointer stands for an absent member and gives the same result as a JSON null.
  EXPECT_EQ(items::parent_type_from_value(nullptr), std::nullopt);

  // Unlike the strict lookup, this reader lets an unknown word through, trimmed but in its own
  // case, and falls back to "PAGE" for a null or absent value.
  const Json word = "  someThing ", seven = 7, none = nullptr;
  EXPECT_EQ(items::parent_type_text(&word), "someThing");
  EXPECT_EQ(items::parent_type_text(&seven), "FOLDER");
  EXPECT_EQ(items::parent_type_text(&none), "PAGE");
  EXPECT_EQ(items::parent_type_text(nullptr), "PAGE");

  // Writes the number only where the member is absent or null, so the 5 set for "task" survives
  // the call with "FOLDER". "TAG" has no number and leaves null, which "PAGE" then replaces with
  // 2.
  Json data = Json::object();
  items::ensure_parent_type(data, "task");
  EXPECT_EQ(data["parentType"], 5);
  items::ensure_parent_type(data, "FOLDER");
  EXPECT_EQ(data["parentType"], 5);
  data["parentType"] = nullptr;
  items::ensure_parent_type(data, "TAG");
  EXPECT_EQ(data["parentType"], Json(nullptr));
  items::ensure_parent_type(data, "PAGE");
  EXPECT_EQ(data["parentType"], 2);
}

// Text must be a whole decimal integer within range: one above the maximum gives no value. JSON
// numbers always give one: fractions are cut toward zero, so -4.9 is -4, values out of range stop
// at the nearest end, and NaN becomes 0.
TEST(ItemReaders, IntValue) {
  const struct {
    Json value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {" 42 ", 42},
      {"+7", 7},
      {"-0", 0},
      {"4.5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {"9223372036854775807", kOfflineItemsMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {4.9, 4},
      {-4.9, -4},
      {1e30, kOfflineItemsMax},
      {-1e30, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<std::uint64_t>::max(), kOfflineItemsMax},
      {-12, -12},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(items::int_value(&c.value), c.want) << c.value.dump();
  EXPECT_EQ(items::int_value(nullptr), std::nullopt);
}

TEST(ItemReaders, TextFieldValueOrNullAndTaskKeys) {
  // text_field treats a blank string and a value of another type as absent, and trims what it
  // returns. value_or_null hands over the value unchanged, with null for an absent member.
  const Json body{{"blank", "   "}, {"num", 12}, {"name", "  Имя "}, {"nil", nullptr}};
  EXPECT_EQ(items::text_field(body, "blank"), std::nullopt);
  EXPECT_EQ(items::text_field(body, "num"), std::nullopt);
  EXPECT_EQ(items::text_field(body, "name"), std::optional<std::string>("Имя"));
  EXPECT_EQ(items::text_field(body, "absent"), std::nullopt);
  EXPECT_EQ(items::value_or_null(body, "num"), Json(12));
  EXPECT_EQ(items::value_or_null(body, "absent"), Json(nullptr));

  // A key is a word, one hyphen and digits. The word starts with a letter, not necessarily a Latin
  // one, and may go on with digits, so "A1-0" passes and "1PRJ-2" does not; a second hyphen as in
  // "AB-CD-7" is refused.
  const struct {
    std::string_view text;
    bool key;
  } keys[] = {
      {"PRJ-12", true}, {"Задачи-7", true}, {"A1-0", true},   {"1PRJ-2", false}, {"PRJ-1a", false},
      {"PRJ-", false},  {"-12", false},     {"P RJ-3", false}, {"AB-CD-7", false}, {"PRJ12", false},
  };
  for (const auto& k : keys) EXPECT_EQ(items::is_task_key(k.text), k.key) << k.text;
}

// The first header that is present decides, even if its value is empty or no UUID, and the second
// name is then not consulted. Only a value with bytes outside ASCII is passed over. An accepted id
// is trimmed but otherwise kept as sent, in its own case and with any braces.
TEST(ItemReaders, ClientOpId) {
  const std::string upper = "0E8AD3F1-7C4B-4D2A-9F10-AABBCCDDEEFF";
  const std::string other = "5b1c2d3e-0000-4000-8000-000000000001";
  const struct {
    std::string name;
    kernel::Headers headers;
    std::optional<std::string> want;
  } cases[] = {
      {"upper-case UUID kept as sent", {{"idempotency-key", upper}}, upper},
      {"trimmed", {{"idempotency-key", "  " + other + "\t"}}, other},
      {"not a UUID decides", {{"idempotency-key", "abc"}, {"x-idempotency-key", other}}, std::nullopt},
      {"empty decides", {{"idempotency-key", ""}, {"x-idempotency-key", other}}, std::nullopt},
      {"unclean skipped", {{"idempotency-key", other + "\xC3\xA9"}, {"x-idempotency-key", upper}}, upper},
      {"second name alone", {{"x-idempotency-key", "{" + other + "}"}}, "{" + other + "}"},
      {"none", {{"content-type", "application/json"}}, std::nullopt},
      {"first value only", {{"idempotency-key", "x"}, {"idempotency-key", other}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(items::client_op_id(c.headers), c.want) << c.name;
}

// Fixture with one workspace holding a folder, a tag and a project. The tag is there as a stored
// entity that cannot serve as a parent type, the project as the end of the walk upwards.
class ItemCreation : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("FOLDER", "f", Json{{"name", "F"}}, "w", "w"),
                      entity("TAG", "tag", Json{{"name", "T"}}, "w", "w"),
                      entity("PROJECT", "pr", Json{{"name", "P"}}, "w", "w")});
    set_role_tx("w", "EDITOR");
    set_user("u1");
  }
};

// The stored type of the parent wins over the type in the request, so f is a FOLDER although the
// body says PAGE. Where the parent is unknown or its type cannot be a parent, the request's type
// is used, and without one "WORKSPACE".
TEST_F(ItemCreation, ResolveParentTypeTakesTheLocalParentFirst) {
  const Json page = "PAGE";
  EXPECT_EQ(items::resolve_parent_type(store(), "f", &page), "FOLDER");
  EXPECT_EQ(items::resolve_parent_type(store(), "tag", &page), "PAGE");
  EXPECT_EQ(items::resolve_parent_type(store(), "tag", nullptr), "WORKSPACE");
  EXPECT_EQ(items::resolve_parent_type(store(), "unknown", &page), "PAGE");
  EXPECT_EQ(items::resolve_parent_type(store(), std::nullopt, nullptr), "WORKSPACE");
}

TEST_F(ItemCreation, NextOrderSaturatesAtTheLargestInteger) {
  // Asked before the folder has any children, so the first item gets 0.
  EXPECT_EQ(items::next_order(store(), "PAGE", "f", store::OrderField::Order), 0);
  put_all(store(), {entity("PAGE", "p1", Json{{"order", 4}}, "f"), entity("PAGE", "p2", Json{{"order", "2x"}}, "f"),
                    entity("PAGE", "p3", Json{{"name", "no order"}}, "f"),
                    entity("PAGE", "p4", Json{{"order", 40}}, "f", std::nullopt, 1, true),
                    entity("FORM", "x", Json{{"order", 90}}, "f"),
                    entity("PROJECTTASK", "t1", Json{{"sortOrder", kOfflineItemsMax}}, "pr"),
                    entity("PROJECTTASK", "t2", Json{{"title", "none"}}, "f"),
                    entity("TAG", "g1", Json{{"orderIndex", 2.9}}, "pr")});
  // Only p1 counts: "2x" is no integer, p3 has no order, p4 is deleted and x is of another type.
  // The result is 4 + 1.
  EXPECT_EQ(items::next_order(store(), "PAGE", "f", store::OrderField::Order), 5);
  EXPECT_EQ(items::next_order(store(), "PAGE", "f", store::OrderField::SortOrder), 0);
  EXPECT_EQ(items::next_order(store(), "PROJECTTASK", "f", store::OrderField::SortOrder), 0);
  // The highest order is already the largest integer, so the next one stays there instead of
  // overflowing.
  EXPECT_EQ(items::next_order(store(), "PROJECTTASK", "pr", store::OrderField::SortOrder), kOfflineItemsMax);
  // 2.9 is read as 2, and the next order is 3.
  EXPECT_EQ(items::next_order(store(), "TAG", "pr", store::OrderField::OrderIndex), 3);
}

// A "projectId" in the entity's own data is taken before any parent is looked at, even if no such
// project is stored. Otherwise the walk goes up, as in sub, s, pr, and a project owns itself.
// Reaching the top without a project gives no value, not an error.
TEST_F(ItemCreation, OwningProjectWalksUpAtMost32Entities) {
  put_all(store(), {entity("SPRINT", "s", Json{{"name", "S"}}, "pr"),
                    entity("PROJECTTASK", "t", Json{{"projectId", "from-data"}}, "s"),
                    entity("PROJECTTASK", "sub", Json{{"title", "sub"}}, "s")});
  EXPECT_EQ(items::owning_project(store(), "t").value(), std::optional<std::string>("from-data"));
  EXPECT_EQ(items::owning_project(store(), "sub").value(), std::optional<std::string>("pr"));
  EXPECT_EQ(items::owning_project(store(), "pr").value(), std::optional<std::string>("pr"));
  EXPECT_EQ(items::owning_project(store(), "f").value(), std::nullopt);
  EXPECT_EQ(items::owning_project(store(), std::nullopt).value(), std::nullopt);

  // A chain of 40 folders under a project: the project lies beyond the 32 visited entities.
  std::vector<store::Entity> chain;
  // Each folder lies in the one before it and c0 in the project. From c30 the walk visits 31
  // folders and finds the project as the 32nd entity; from c39 there are 40 folders in the way, so
  // the limit ends it first.
  for (int i = 0; i < 40; ++i) {
    chain.push_back(entity("FOLDER", fmt::format("c{}", i), Json{{"name", "c"}},
                           i == 0 ? std::string("pr") : fmt::format("c{}", i - 1)));
  }
  put_all(store(), chain);
  EXPECT_EQ(items::owning_project(store(), "c39").value(), std::nullopt);
  EXPECT_EQ(items::owning_project(store(), "c30").value(), std::optional<std::string>("pr"));
}

TEST_F(ItemCreation, FirstSprintByOrderThenCreatedSkippingEnded) {
  EXPECT_EQ(items::first_sprint(store(), "pr").value(), std::nullopt);
  // Stores the same three sprints again with new statuses. Note the argument order: the status of
  // s1 comes last, matching the fields of the table below.
  const auto sprints = [&](std::string_view second_status, std::string_view third_status,
                           std::string_view first_status) {
    put_all(store(), {entity("SPRINT", "s1", Json{{"name", "a"}, {"order", 2}, {"status", first_status}}, "pr"),
                      entity("SPRINT", "s2",
                             Json{{"name", "b"}, {"order", "1"}, {"createdAt", "2024-01-01"}, {"status", second_status}},
                             "pr"),
                      entity("SPRINT", "s3",
                             Json{{"name", "c"}, {"order", 1}, {"createdAt", "2024-02-01"}, {"status", third_status}},
                             "pr")});
  };
  // s2 and s3 share order 1, once as text and once as a number, so the earlier createdAt puts s2
  // first; s1 follows with order 2. Ended sprints are skipped, but if all have ended the first is
  // still given. Only the exact "END" counts, so "end" leaves s2 in place.
  const struct {
    std::string_view s2, s3, s1;
    std::string want;
  } cases[] = {
      {"ACTIVE", "ACTIVE", "ACTIVE", "s2"},
      {"END", "ACTIVE", "ACTIVE", "s3"},
      {"END", "END", "END", "s2"},
      {"end", "ACTIVE", "ACTIVE", "s2"},
      {"END", "END", "ACTIVE", "s1"},
  };
  for (const auto& c : cases) {
    sprints(c.s2, c.s3, c.s1);
    EXPECT_EQ(items::first_sprint(store(), "pr").value(), std::optional<std::string>(c.want)) << c.s2 << c.s3 << c.s1;
  }
}

// The parent type goes in as "folder" and is stored as its number 7. One time is used for both
// created and updated, the author is the current user, and a live entity still carries a
// deletedAt, the zero time, beside "deleted": false.
TEST_F(ItemCreation, NewEntityObjectHoldsTheCommonMembers) {
  const Json made = items::new_entity_object(store(), "PAGE", "n1", "f", "folder", "w", true, "T").value();
  EXPECT_EQ(made, Json::parse(R"({"accessMethods":null,"createdAt":"T","createdBy":"u1","deleted":false,
      "deletedAt":"1970-01-01T00:00:00.000Z","id":"n1","inheritAccess":true,"inheritRoles":true,"parentId":"f",
      "parentType":7,"public":false,"publicRootId":null,"rootId":"w","type":"PAGE","updatedAt":"T",
      "updatedBy":"u1","workspaceId":"w"})"));
  const Json bare = items::new_entity_object(store(), "PAGE", "n2", "f", "TAG", std::nullopt, false, "T").value();
  // These members must be present with a null value: reading a missing key of a const Json is not
  // allowed.
  EXPECT_EQ(bare["parentType"], Json(nullptr));
  EXPECT_EQ(bare["rootId"], Json(nullptr));
  EXPECT_EQ(bare["workspaceId"], Json(nullptr));
}

// The client's operation id makes a repeated creation harmless. The first call returns no value,
// meaning it was recorded; the second returns "first", the entity already made under that id, and
// leaves neither a row nor an operation for "second".
TEST_F(ItemCreation, ARepeatedOperationIdIsRecordedOnce) {
  const std::string op_id = "5b1c2d3e-0000-4000-8000-000000000001";
  int writes = 0;
  // Runs inside the creation's own transaction, through the tx it is given. Counting its runs
  // shows that the repeat does not reach the cache write.
  const items::CreateWrites detail = [&](store::Tx& tx) -> store::Result<void> {
    ++writes;
    return store().caches().put_detail_tx(tx, "PAGE", "first", std::nullopt, Json{{"id", "first"}});
  };
  auto first = items::enqueue_create_op(disk(), "PAGE", "first", op_id, Json{{"id", "first"}, {"parentId", "f"}},
                                        "w", detail);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, std::nullopt);
  auto again = items::enqueue_create_op(disk(), "PAGE", "second", op_id,
                                        Json{{"id", "second"}, {"parentId", "f"}}, "w", detail);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, std::optional<std::string>("first"));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(queued_kinds(), std::vector<std::string>{"PAGE CREATE"});
  EXPECT_FALSE(store().entities().entity("PAGE", "second").value().has_value());
  EXPECT_TRUE(store().caches().detail("PAGE", "first").value().has_value());
}

TEST_F(ItemCreation, ARefusedRoleOrAFailingCacheWriteRecordsNothing) {
  set_role_tx("w", "READER");
  auto refused = items::enqueue_create_op(disk(), "PAGE", "n", std::nullopt, Json{{"id", "n"}, {"parentId", "f"}}, "w");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<error::Forbidden>());

  // The role is raised again so that the next failure can come only from the callback.
  set_role_tx("w", "EDITOR");
  auto failed = items::enqueue_create_op(disk(), "PAGE", "n", std::nullopt, Json{{"id", "n"}, {"parentId", "f"}}, "w",
                                         [](store::Tx&) -> store::Result<void> {
                                           return std::unexpected(Error(error::BadRequest{"кэш"}));
                                         });
  ASSERT_FALSE(failed.has_value());
  // The callback's error undoes the operation and the row with it; this also covers the refused
  // call above, as the queue was never cleared in between.
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(store().entities().entity("PAGE", "n").value().has_value());
}

// The user id is read from the store on each call, and once its meta row is gone the answer is a
// JSON null rather than an error. local_only likewise follows the stored flag at once.
TEST_F(ItemCreation, CurrentUserIdAndLocalOnly) {
  EXPECT_EQ(items::current_user_id(store()).value(), Json("u1"));
  EXPECT_FALSE(items::local_only(disk()));
  ASSERT_TRUE(store().set_local_only(true).has_value());
  EXPECT_TRUE(items::local_only(disk()));
  exec("DELETE FROM meta WHERE key='user_id'");
  EXPECT_EQ(items::current_user_id(store()).value(), Json(nullptr));
}

}  // namespace
}  // namespace q7::sync::test
