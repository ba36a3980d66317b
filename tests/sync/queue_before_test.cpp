// The state a recorded write was made on ("before") as the queue keeps it: read without it where an
// operation is sent, settled or listed, its compared members read on their own, and kept as it stands
// when later edits fold into the operation, whether it holds the whole detail (an operation stored by
// an earlier version) or the compared and short members with the names of the long ones left out.
#include "kernel/json.h"
#include "queue_fixture.h"
#include "sync/store/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q7::sync::test {
namespace {

namespace json = kernel::json;

// A long member, as a document's blocks are.
std::string blocks(char mark) {
  std::string out = "[";
  for (int i = 0; i < 200; ++i) out += fmt::format(R"({}{{"t":"{}","c":[1,2,3]}})", i ? "," : "", mark);
  return out + "]";
}

class QueueBefore : public StoreTest {
 protected:
  std::int64_t enqueue(Json data) {
    auto done = store_->queue().enqueue(change(Operation::Http, "PROJECTTASK", "t1", std::move(data)));
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message());
    return done ? done->seq : 0;
  }
  std::string stored(std::int64_t seq) { return one<std::string>(fmt::format("SELECT data FROM ops WHERE seq={}", seq)); }
  static Json edit(std::string_view body, std::optional<std::string> before = std::nullopt) {
    Json data{{"body", j(body)}, {"method", "PATCH"}, {"path", "/v1/project/task/t1"}};
    data["before"] = before ? j(*before) : Json(nullptr);
    return data;
  }
};

TEST_F(QueueBefore, ReadsForSendingLeaveTheBeforeInTheStore) {
  const std::string whole = R"({"blocks":)" + blocks('a') + R"(,"status":"open","title":"Old"})";
  const auto seq = enqueue(edit(R"({"title":"Mine"})", whole));
  // The full read still has it; the reads of the push and of the queue's view do not.
  auto full = store_->queue().op(seq);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((**full).data->at("before"), j(whole));
  auto listed = store_->queue().listed_ops();
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(*listed->front().data, j(R"({"body":{"title":"Mine"},"method":"PATCH","path":"/v1/project/task/t1"})"));
  auto ready = store_->queue().ready_ops(store::now_ms(), 10);
  ASSERT_TRUE(ready && ready->size() == 1u);
  EXPECT_FALSE(ready->front().data->contains("before"));

  // The check's members come out on their own, whatever the text around them.
  const std::vector<std::string> wanted = {"title", "updatedAt", "status"};
  auto members = store_->queue().before_members(seq, wanted);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(*members, j(R"({"status":"open","title":"Old"})"));
}

TEST_F(QueueBefore, TheBeforeMembersOfEveryShape) {
  const std::vector<std::string> wanted = {"title", "n"};
  struct Case {
    std::string data;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"before":{"n":1.5,"title":"x\"y","z":[1]},"body":{}})", R"({"n":1.5,"title":"x\"y"})"},
      {R"({"before":null,"body":{}})", std::nullopt},
      {R"({"body":{}})", std::nullopt},
      {R"({"before":["a"],"body":{}})", R"(["a"])"},
      // Not in the compact form: read whole.
      {R"({"before": {"title": "s", "q": 1}, "body": {}})", R"({"title":"s"})"},
      {R"({"before":{"title" : "t"}})", R"({"title":"t"})"},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = store::before_members_of(c.data, wanted);
    EXPECT_EQ(got, c.want ? std::optional<Json>(j(*c.want)) : std::nullopt) << c.data;
    // The lean read gives what the full read gives, less the member.
    auto full = store::read_op_data(c.data);
    if (full && full->is_object()) full->erase("before");
    EXPECT_EQ(store::read_op_data_lean(Operation::Http, c.data), full) << c.data;
  }
}

TEST_F(QueueBefore, AFoldKeepsAWholeBeforeAsItWasStored) {
  const std::string whole = R"({"blocks":)" + blocks('a') + R"(,"title":"Old"})";
  const auto seq = enqueue(edit(R"({"title":"A"})", whole));
  const std::string first = stored(seq);
  EXPECT_EQ(enqueue(edit(R"({"status":"done"})")), seq);
  // What the fold always wrote: the first state, the merged body.
  Json expected = j(first);
  expected["body"] = j(R"({"status":"done","title":"A"})");
  EXPECT_EQ(stored(seq), json::dump(expected));
}

TEST_F(QueueBefore, AFoldTakesALeftOutMemberItNamesFromTheLocalCopy) {
  // The local copy as the first edit left it: its title changed, its blocks as they were.
  ASSERT_TRUE(store_->caches().put_detail("PROJECTTASK", "t1", 3,
                                          j(R"({"blocks":)" + blocks('a') + R"(,"title":"A","z":1})")));
  Json first = edit(R"({"title":"A"})", R"({"title":"Old","z":1})");
  first["beforeOmitted"] = Json::array({"blocks", "notes"});
  const auto seq = enqueue(first);
  EXPECT_EQ(enqueue(edit(R"({"z":2})")), seq);
  EXPECT_EQ(j(stored(seq))["before"], j(R"({"title":"Old","z":1})"));
  EXPECT_EQ(j(stored(seq))["beforeOmitted"], Json::array({"blocks", "notes"}));

  EXPECT_EQ(enqueue(edit(R"({"blocks":[]})")), seq);
  const Json data = j(stored(seq));
  EXPECT_EQ(data["before"], j(R"({"blocks":)" + blocks('a') + R"(,"title":"Old","z":1})"));
  EXPECT_EQ(data["beforeOmitted"], Json::array({"notes"}));
  EXPECT_EQ(data["body"], j(R"({"blocks":[],"title":"A","z":2})"));
}

TEST_F(QueueBefore, AnEditFoldedIntoAConflictKeepsItsBefore) {
  const std::string whole = R"({"blocks":)" + blocks('a') + R"(,"title":"Old"})";
  const auto seq = enqueue(edit(R"({"title":"A"})", whole));
  exec(fmt::format("UPDATE ops SET state='conflict' WHERE seq={}", seq));
  EXPECT_EQ(enqueue(edit(R"({"title":"B"})")), seq);
  const Json data = j(stored(seq));
  EXPECT_EQ(data["before"], j(whole));
  EXPECT_EQ(data["body"], j(R"({"title":"B"})"));
}

}  // namespace
}  // namespace q7::sync::test
