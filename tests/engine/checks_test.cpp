// The field helpers, the window clash and the prechecks against the node, as tables.
#include "engine/engine_fixture.h"

namespace q7::sync::test {
namespace {

using namespace engine;

TEST(EngineChecks, FieldHelpers) {
  // Matching is case-sensitive: a bare "At" counts as a meta key, while "updatedat" and "Version"
  // do not.
  for (auto [key, meta] : {std::pair{"updatedAt", true}, {"At", true}, {"lastSeenAt", true}, {"createdBy", true},
                           {"version", true}, {"updatedat", false}, {"Version", false}, {"createdby", false},
                           {"title", false}}) {
    EXPECT_EQ(is_meta_key(key), meta) << key;
  }
  const Json iso = "2024-01-01T00:00:00.000Z";
  // 599 ms past the ISO time, within the same second, so it counts as equal; the next value, 1000
  // ms past it, counts as a change.
  const Json near = std::int64_t{1704067200599};
  const Json far = std::int64_t{1704067201000};
  EXPECT_FALSE(differs("updatedAt", &iso, &near));
  EXPECT_TRUE(differs("updatedAt", &iso, &far));
  // Outside time fields the kind of number matters too: 5 and 5.0 differ. A missing value equals
  // only another missing one.
  const Json five = 5, five_f = 5.0;
  EXPECT_TRUE(differs("title", &five, &five_f));
  EXPECT_FALSE(differs("title", nullptr, nullptr));
  EXPECT_TRUE(differs("title", &five, nullptr));
  // Edge inputs for value_millis: a number above the signed range is capped at its maximum, NaN
  // gives 0, spaces around a numeric string are ignored, and 03:00 at +03:00 is midnight UTC,
  // 1704067200000.
  const Json huge = std::numeric_limits<std::uint64_t>::max(), nan = std::nan(""), text = " -42 ", offset = "2024-01-01T03:00:00+03:00";
  EXPECT_EQ(value_millis(&huge), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(value_millis(&nan), 0);
  EXPECT_EQ(value_millis(&text), -42);
  EXPECT_EQ(value_millis(&offset), 1704067200000);
  // A key already present keeps its value, so "a" stays 1 and only "b" is added.
  EXPECT_EQ(with_missing_patch(Json{{"a", 1}}, Json{{"a", 2}, {"b", 3}}), (Json{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(clone_err(Error(error::NotFound{"x"})).message(), "сервер ответил 500: " + Error(error::NotFound{"x"}).message());
  // The slash in the id is escaped, so it can't add a path segment.
  EXPECT_EQ(node_path("projecttask", "a/b"), std::optional<std::string>("/v1/project/task/a%2Fb"));
  EXPECT_EQ(node_path("ATTACHMENT", "a1"), std::optional<std::string>("/v1/attachments/a1/details"));
  // A type without a path gives nullopt, so callers have to handle that case.
  EXPECT_EQ(node_path("COMMENT", "c1"), std::nullopt);
}

TEST(EngineChecks, WindowClash) {
  struct Case {
    std::string name;
    Json body;
    std::optional<Json> before;
    Json current;
    bool content;
    bool before_unknown;
    bool clash;
  };
  // A draft is compared with the node's "content": from "x" to "y" on the node clashes with
  // "mine", but not with a draft that is already "y". A field the body doesn't set can't clash, as
  // in OnlyNameSet. With no before, the body is held against the node's value directly, and a null
  // there is no clash. A moved updatedAt clashes by itself, though 1000 to 1500 is too small a
  // move.
  const Case cases[] = {
      {"DraftBeforeEqualsNode", {{"draftContent", "mine"}}, Json{{"draftContent", "x"}}, {{"content", "x"}}, true, true, false},
      {"DraftAlreadyNodeText", {{"draftContent", "y"}}, Json{{"draftContent", "x"}}, {{"content", "y"}}, true, false, false},
      {"DraftNodeMoved", {{"draftContent", "mine"}}, Json{{"draftContent", "x"}}, {{"content", "y"}}, true, false, true},
      {"TitleChangedElsewhere", {{"title", "c"}}, Json{{"title", "a"}}, {{"title", "b"}}, false, false, true},
      {"TitleSetToNodes", {{"title", "b"}}, Json{{"title", "a"}}, {{"title", "b"}}, false, false, false},
      {"OnlyNameSet", {{"name", "n"}}, Json{{"title", "a"}}, {{"title", "b"}}, false, false, false},
      {"UnknownBeforeNullOnNode", {{"title", "b"}, {"note", "n"}}, std::nullopt, {{"title", "b"}, {"note", nullptr}}, false, true, false},
      {"UnknownBeforeDiffers", {{"title", "c"}}, std::nullopt, {{"title", "b"}}, false, true, true},
      {"TimestampMoved", {{"draftContent", "d"}}, Json{{"updatedAt", 1000}}, {{"updatedAt", 5000}}, true, false, true},
      {"TimestampSame", {{"draftContent", "d"}}, Json{{"updatedAt", 1000}}, {{"updatedAt", 1500}}, true, false, false},
  };
  for (const Case& c : cases) {
    // An absent before is passed as a null pointer, not as a JSON null.
    EXPECT_EQ(window_clash(c.body, c.before ? &*c.before : nullptr, c.current, c.content, c.before_unknown), c.clash)
        << c.name;
  }
}

class EnginePrecheck : public EngineFixture {};

TEST_F(EnginePrecheck, ImportedUpdateAgainstTheNodesVersion) {
  struct Case {
    std::int64_t node_version;
    bool conflict;
  };
  // Both edits are based on version 4: a node at 6 has moved on and conflicts, a node still at 4
  // lets the edit go.
  for (const Case& c : {Case{6, true}, Case{4, false}}) {
    sim_.put_at("PAGE", "p1", Json{{"title", "node"}}, c.node_version);
    store::Op op = make_op(store::Operation::Update, "PAGE", "p1", Json{{"title", "mine"}}, 4);
    op.device_id = "legacy";
    auto queued = store().queue().enqueue({op.operation, "PAGE", "p1", op.data, 4});
    ASSERT_TRUE(queued);
    auto stored = store().queue().ops();
    ASSERT_TRUE(stored && !stored->empty());
    // The op built by hand takes the seq of the row just queued, so the precheck works on an op
    // the store knows.
    op.seq = stored->back().seq;
    // The engine is built but its loop is not started, so nothing pushes the queued op before the
    // precheck.
    auto e = make_engine();
    auto result = run(e->precheck_seen(op));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(std::holds_alternative<PrecheckConflict>(*result), c.conflict) << c.node_version;
    if (!c.conflict) {
      // The send result carries the node's current entity, here still at version 4.
      EXPECT_EQ(std::get<PrecheckSend>(*result).current.value()["version"], 4);
    }
  }
}

TEST_F(EnginePrecheck, GoneState) {
  sim_.put("PAGE", "live", Json{{"title", "a"}});
  sim_.put("PAGE", "dead", Json{{"title", "a"}});
  sim_.remove("PAGE", "dead");
  auto e = make_engine();
  struct Case {
    std::string type, id;
    Gone gone;
  };
  // "missing" was never put on the node. COMMENT is the type node_path has no path for, and the
  // answer is Unknown rather than Gone.
  for (const Case& c : {Case{"PAGE", "live", Gone::Present}, Case{"PAGE", "missing", Gone::Gone},
                        Case{"COMMENT", "live", Gone::Unknown}}) {
    EXPECT_EQ(run(e->gone_state(make_op(store::Operation::Update, c.type, c.id))), c.gone) << c.id;
  }
  // Redirects the existing engine to an address where no node is expected to answer. The same
  // "live" page then turns from Present to Unknown: a failed request must not pass for a deletion.
  session_->node = "http://127.0.0.1:1/";
  EXPECT_EQ(run(e->gone_state(make_op(store::Operation::Update, "PAGE", "live"))), Gone::Unknown);
}

}  // namespace
}  // namespace q7::sync::test
