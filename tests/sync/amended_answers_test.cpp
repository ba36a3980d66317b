// Node answers amended with what the account has not sent: details kept as served and cached, the
// entity's own recorded edits laid over them, pending comments added to the first page of a thread
// and of a task's activity; answers that cannot be amended are left alone.
#include "disk_fixture.h"
#include "faulty_vfs.h"
#include "sync/api/dispatch.h"
#include "sync/items/amend.h"

#include <chrono>
#include <future>
#include <limits>
#include <thread>

namespace q7::sync::test {
namespace {

// Largest value a JSON integer count can take here; adding one pending comment to it must not
// wrap.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Fixture with a small account on disk: one workspace, a page, two tasks and a user. Its helpers
// queue writes as if offline and run node answers through items::amend_read.
class AmendedAnswers : public DiskTest {
 protected:
  // Some values are chosen for later checks: page P has version 4, which its cached detail must
  // carry, and u1 has an empty email, which an activity's actor must show as null.
  void SetUp() override {
    DiskTest::SetUp();
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("PAGE", "P", Json{{"title", "Old"}}, "w", "w", 4),
                      entity("PROJECTTASK", "T", Json{{"title", "Задача"}}, "w", "w", 2),
                      entity("PROJECTTASK", "T2", Json{{"title", "Другая"}}, "w", "w", 2),
                      entity("USER", "u1", Json{{"displayName", "Анна"}, {"email", ""}, {"avatarUrl", "a.png"}})});
    set_role_tx("w", "EDITOR");
    set_user("u1");
  }

  // Feeds `answer` to amend_read as text and parses what comes back. Nullopt means the node's
  // answer stands as it was sent. That differs from an equal document, which some tests expect
  // instead. The strings are kept in locals because amend_read is given views of them.
  std::optional<Json> amend(std::string_view uri, std::optional<Json> answer, std::optional<std::string> window = {}) {
    const std::optional<std::string> body = answer ? std::optional<std::string>(answer->dump()) : std::nullopt;
    const std::optional<std::string_view> w = window ? std::optional<std::string_view>(*window) : std::nullopt;
    auto out = items::amend_read(disk(), w, kernel::Target(uri),
                                 body ? std::optional<std::string_view>(*body) : std::nullopt);
    if (!out) return std::nullopt;
    auto parsed = kernel::json::parse(*out);
    EXPECT_TRUE(parsed.has_value()) << *out;
    return parsed ? std::optional<Json>(*parsed) : std::nullopt;
  }
  // A comment written offline through the write dispatcher; its id.
  std::string comment(Json body) {
    // A default status and a fresh notifier are enough for the handle. The write goes through the
    // real offline path, so the queued operation and the stored comment have the shape amend_read
    // meets in use.
    kernel::Watch<engine::Status> status{engine::Status{}};
    const api::SyncHandle h{disk(), std::make_shared<kernel::Notify>(), status.subscribe()};
    auto answer = api::offline_write(h, kernel::RequestCtx{}, "POST", kernel::Target("/v1/comments"), kernel::Headers{},
                                          body.dump());
    EXPECT_TRUE(answer && answer->response.status == 200);
    auto parsed = kernel::json::parse(std::get<std::string>(answer->response.body));
    return (*parsed)["id"];
  }
  // Queues an HTTP operation directly, bypassing the dispatcher, so a test can record requests of
  // any shape, such as one with a lower-case method or without a body.
  void recorded(std::string_view type, std::string_view id, Json request) {
    ASSERT_TRUE(store()
                    .queue().enqueue({store::Operation::Http, std::string(type), std::string(id), std::move(request),
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt})
                    .has_value());
  }
  // Whether the cached detail is `value` within a few seconds (a job of the blocking pool writes it).
  bool detail_becomes(std::string_view type, std::string_view id, const Json& value) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // The value is read before the clock is checked, so at least one look is taken, and a
      // timeout is reported as false and not as a hang.
      if (store().caches().detail(type, id).value() == std::optional<Json>(value)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Sequence number of the newest operation, so it must be called right after the enqueue it
  // refers to.
  std::int64_t last_seq() { return one<std::int64_t>("SELECT max(seq) FROM ops"); }
  // Takes an operation through claim and then completion, as if the node had accepted it, after
  // which it no longer counts as unsent.
  void settle(std::int64_t seq) {
    ASSERT_TRUE(store().queue().claim(seq).has_value());
    ASSERT_TRUE(store().queue().mark_done(seq, std::nullopt, 5, std::nullopt).has_value());
  }
};

TEST_F(AmendedAnswers, DetailPathsAreTheThreeDetailReads) {
  // A trailing slash, a doubled leading slash and a query string do not change the result. Words
  // such as "bulk", "search" or "workspace" in the id position are routes of their own and not
  // ids, but only for the kind that has them: "ui" is no page, yet it is a valid form id.
  const struct {
    std::string path;
    std::optional<items::DetailPath> expected;
  } cases[] = {
      {"/v1/project/task/t1", items::DetailPath{"PROJECTTASK", "t1"}},
      {"/v1/project/task/bulk", std::nullopt},
      {"/v1/project/task/t1/activity", std::nullopt},
      {"/v1/pages/p1/", items::DetailPath{"PAGE", "p1"}},
      {"//v1/pages/p1", items::DetailPath{"PAGE", "p1"}},
      {"/v1/pages/p1?withContent=true", items::DetailPath{"PAGE", "p1"}},
      {"/v1/pages/search", std::nullopt},
      {"/v1/pages/ui", std::nullopt},
      {"/v1/pages/workspace", std::nullopt},
      {"/v1/forms/ui", items::DetailPath{"FORM", "ui"}},
      {"/v1/forms/f/uiConfig", std::nullopt},
      {"/v2/pages/p1", std::nullopt},
      {"/v1/pages", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(items::detail_read(kernel::Target(c.path)), c.expected) << c.path;
}

TEST_F(AmendedAnswers, ADetailIsKeptAsServedAndAsTheCachedDetailWhenNothingIsUnsent) {
  const Json node{{"id", "P"}, {"title", "С узла"}};
  // With no queued edits there is nothing to lay over, so the call answers nullopt, yet it still
  // stores the copies checked next.
  EXPECT_EQ(amend("/v1/pages/P", node, "win-1"), std::nullopt);
  // Served copies are kept per window: the same page asked for without a window finds nothing.
  EXPECT_EQ(store().caches().served("win-1", "PAGE", "P").value(), std::optional<Json>(node));
  EXPECT_EQ(store().caches().served(std::nullopt, "PAGE", "P").value(), std::nullopt);
  EXPECT_TRUE(detail_becomes("PAGE", "P", node));
  // The version is that of the seeded entity P; the node's answer carries none.
  EXPECT_EQ(one<std::int64_t>("SELECT version FROM details WHERE id='P'"), 4);

  // With an edit not sent yet the node's copy is served but is not the cached detail.
  recorded("PAGE", "P", Json{{"method", "PATCH"}, {"path", "/v1/pages/P"}, {"body", {{"icon", "*"}}}});
  // The served copy follows the node's newest answer, while the cached detail stays at the one
  // read before the edit was queued.
  const Json newer{{"id", "P"}, {"title", "Новее"}};
  auto amended = amend("/v1/pages/P", newer, "win-1");
  EXPECT_EQ(amended, std::optional<Json>(Json{{"id", "P"}, {"title", "Новее"}, {"icon", "*"}}));
  EXPECT_EQ(store().caches().served("win-1", "PAGE", "P").value(), std::optional<Json>(newer));
  EXPECT_EQ(store().caches().detail("PAGE", "P").value(), std::optional<Json>(node));

  // An answer of another id (a task read by its key) is neither; its own writes are still found.
  recorded("PROJECTTASK", "KEY-1", Json{{"method", "PUT"}, {"path", "/v1/project/task/KEY-1"}, {"body", {{"title", "Т"}}}});
  // The edit is queued under "KEY-1" while the answer's id is "T". The edit is found by the id in
  // the path, but because the two ids differ, no copy is stored under either of them.
  auto by_key = amend("/v1/project/task/KEY-1", Json{{"id", "T"}, {"title", "x"}}, "win-1");
  EXPECT_EQ(by_key, std::optional<Json>(Json{{"id", "T"}, {"title", "Т"}}));
  EXPECT_EQ(store().caches().served("win-1", "PROJECTTASK", "KEY-1").value(), std::nullopt);
  EXPECT_EQ(store().caches().served("win-1", "PROJECTTASK", "T").value(), std::nullopt);
  EXPECT_EQ(store().caches().detail("PROJECTTASK", "KEY-1").value(), std::nullopt);
}

// The node's text is never built as a document on its way to the copies, yet what is kept and what
// is answered are the bytes dump() writes of it, whatever the node's spelling: floats, escapes, keys
// out of order at any depth, a repeated key, spaces.
TEST_F(AmendedAnswers, KeptAndAmendedDetailsAreDumpsBytesOfTheNodesText) {
  const std::string texts[] = {
      R"({"title":"a\/b \u00e9\u0041","id":"P","n":[1.50,2e3,-0.0,1E-2,0.1],"c":{"z":1,"y":{"b":[],"a":null}}})",
      R"( { "id" : "P" , "title" : "x" , "title" : "last" , "blocks" : [ {"t":"p","c":[1,2,3]} , {"c":[],"t":"h"} ] } )",
      R"({"id":"\u0050","\u0062":true,"a\"b":"q","":0,"ё":"ж"})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The expectation is made by a full parse and dump, the slow route whose bytes the kept copies
    // must equal.
    const std::string expected = kernel::json::dump(*kernel::json::parse(text));
    // Each round starts without the previous round's two queued edits, which would otherwise be
    // laid over this text and make the first call answer a document. The old detail goes too, so
    // the wait below can only be met by this round's write.
    exec("DELETE FROM ops");
    exec("DELETE FROM details");
    EXPECT_EQ(items::amend_read(disk(), std::string_view("win-1"), kernel::Target("/v1/pages/P"), std::string_view(text)),
              std::nullopt);
    // Needed before the raw query below, which reads the served table itself and not through
    // caches().
    ASSERT_TRUE(store().write_served_marks());
    // A served row's id joins the entity id and the window with the unit separator, character 31.
    EXPECT_EQ(one<std::string>("SELECT json FROM served WHERE entity_type='PAGE' AND id='P'||char(31)||'win-1'"), expected);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (store().caches().detail_stored("PAGE", "P").value() != std::optional<std::string>(expected) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Compared again after the loop, so a timeout fails with both texts printed.
    EXPECT_EQ(store().caches().detail_stored("PAGE", "P").value(), std::optional<std::string>(expected));

    // With edits not sent yet: the edits' members over the node's, in dump()'s bytes.
    recorded("PAGE", "P", Json{{"method", "PUT"}, {"path", "/v1/pages/P"}, {"body", {{"title", "Т"}, {"n", 2.5}}}});
    recorded("PAGE", "P", Json{{"method", "PATCH"}, {"path", "/v1/pages/P/draftContent"}, {"body", {{"draftContent", "<p>\\/</p>"}}}});
    // Expected result of both edits: the PUT's body is copied over by member, while the draft
    // PATCH sets "content" as well as "draftContent" and turns "hasDraft" on. "n" replaces an
    // array in the first text and is a new member in the other two.
    Json amended = *kernel::json::parse(text);
    amended["title"] = "Т";
    amended["n"] = 2.5;
    // The C++ literal holds a real backslash before the slash, so the amended bytes must escape
    // that backslash again.
    amended["content"] = "<p>\\/</p>";
    amended["draftContent"] = "<p>\\/</p>";
    amended["hasDraft"] = true;
    EXPECT_EQ(items::amend_read(disk(), std::string_view("win-1"), kernel::Target("/v1/pages/P"), std::string_view(text)),
              std::optional<std::string>(kernel::json::dump(amended)));
  }
}

// A first sync holds the main connection a page transaction at a time: a detail read online meanwhile
// is amended, served and answered without waiting for it, and cached once it has ended.
TEST_F(AmendedAnswers, ADetailReadDoesNotWaitForAWriteTransaction) {
  HeldWriteTransaction held(store());
  const Json node{{"id", "P"}, {"title", "С узла"}};
  // Runs on its own thread so that a read stuck behind the transaction shows up as a timeout. The
  // served copy is checked inside the task, while the transaction is still held.
  auto amended = std::async(std::launch::async, [&] {
    return amend("/v1/pages/P", node, "win-1") == std::nullopt &&
           store().caches().served("win-1", "PAGE", "P").value() == std::optional<Json>(node);
  });
  const bool in_time = amended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion: the future from std::async waits for its task when destroyed,
  // so returning early with the transaction held could block the test for good.
  held.release();
  ASSERT_TRUE(in_time) << "the amended read waited for the write transaction";
  EXPECT_TRUE(amended.get());
  // Checked only after the release, because writing the detail does have to wait for the
  // transaction.
  EXPECT_TRUE(detail_becomes("PAGE", "P", node));
  ASSERT_TRUE(store().write_served_marks());
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM served"), 1);
}

TEST_F(AmendedAnswers, OnlyTheEntitysQueuedPutsAndPatchesAreLaidOver) {
  const Json node{{"id", "P"}, {"title", "Old"}, {"content", "c0"}};
  // `expected` is nullopt where the operation must be ignored. In the draft case "draftContent"
  // also becomes "content", "draftPlain" also becomes "plainText", and the unknown member "other"
  // is dropped.
  const struct {
    std::string name;
    Json request;
    bool fail = false;
    std::optional<Json> expected;
  } cases[] = {
      {"draft", Json{{"method", "PATCH"}, {"path", "/v1/pages/P/draftContent?x=1"},
                     {"body", {{"draftContent", "<p>d</p>"}, {"draftPlain", "d"}, {"other", 1}}}},
       false,
       Json{{"id", "P"}, {"title", "Old"}, {"content", "<p>d</p>"}, {"draftContent", "<p>d</p>"}, {"hasDraft", true},
            {"plainText", "d"}, {"draftPlain", "d"}}},
      {"put", Json{{"method", "PUT"}, {"path", "/v1/pages/P"}, {"body", {{"title", "T"}}}}, false,
       Json{{"id", "P"}, {"title", "T"}, {"content", "c0"}}},
      {"post", Json{{"method", "POST"}, {"path", "/v1/pages/P"}, {"body", {{"title", "T"}}}}, false, std::nullopt},
      {"delete", Json{{"method", "DELETE"}, {"path", "/v1/pages/P"}, {"body", nullptr}}, false, std::nullopt},
      {"lower-case method", Json{{"method", "put"}, {"path", "/v1/pages/P"}, {"body", {{"title", "T"}}}}, false,
       std::nullopt},
      {"failed", Json{{"method", "PUT"}, {"path", "/v1/pages/P"}, {"body", {{"title", "T"}}}}, true, std::nullopt},
      {"no body member", Json{{"method", "PUT"}, {"path", "/v1/pages/P"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Leaves exactly one operation in the queue, so each result comes from this case's request
    // alone and last_seq() names it.
    exec("DELETE FROM ops");
    recorded("PAGE", "P", c.request);
    if (c.fail) {
      ASSERT_TRUE(store().queue().mark_failed(last_seq(), "отказ").has_value());
    }
    EXPECT_EQ(amend("/v1/pages/P", node), c.expected) << c.name;
  }

  // In queue order, a later edit over an earlier one; other kinds of operation are not requests.
  exec("DELETE FROM ops");
  recorded("PAGE", "P", Json{{"method", "PUT"}, {"path", "/v1/pages/P"}, {"body", {{"title", "A"}}}});
  ASSERT_TRUE(store().queue().enqueue({store::Operation::Update, "PAGE", "P", Json{{"title", "U"}}, std::nullopt,
                               std::nullopt, std::nullopt, std::nullopt}));
  // The path carries a query and still counts as the page's own, so this later title replaces "A".
  recorded("PAGE", "P", Json{{"method", "PATCH"}, {"path", "/v1/pages/P?y"}, {"body", {{"title", "B"}}}});
  EXPECT_EQ(amend("/v1/pages/P", node), std::optional<Json>(Json{{"id", "P"}, {"title", "B"}, {"content", "c0"}}));
}

TEST_F(AmendedAnswers, AnswersThatAreNotObjectsOrNotJsonAreLeftAlone) {
  recorded("PAGE", "P", Json{{"method", "PUT"}, {"path", "/v1/pages/P"}, {"body", {{"title", "T"}}}});
  EXPECT_EQ(items::amend_read(disk(), std::nullopt, kernel::Target("/v1/pages/P"), std::string_view("<html>")), std::nullopt);
  EXPECT_EQ(amend("/v1/pages/P", Json::array({1, 2})), std::nullopt);
  EXPECT_EQ(amend("/v1/pages/P", Json("text")), std::nullopt);
  // A null answer is treated as an empty object, so the edit's members alone make up the result.
  // An array or a string has no members to lay over and is left alone.
  EXPECT_EQ(amend("/v1/pages/P", Json(nullptr)), std::optional<Json>(Json{{"title", "T"}}));
  EXPECT_EQ(items::amend_read(disk(), std::nullopt, kernel::Target("/v1/comments/tree2?parentId=P"), std::string_view("{")),
            std::nullopt);
  // A valid object, but its path is neither a detail nor a comment list.
  EXPECT_EQ(amend("/v1/me", Json{{"id", "u1"}}), std::nullopt);
  // None of the answers above may end up as the page's cached detail.
  EXPECT_EQ(store().caches().detail("PAGE", "P").value(), std::nullopt);
}

TEST_F(AmendedAnswers, PendingCommentsJoinTheFirstPageOfTheirThread) {
  // The answer gives replies three kinds of parent: c1a sits one level down and has no "children"
  // member, c2 has a "children" that is not an array, and c1 has a normal list.
  const Json node{{"items", Json::array({{{"id", "c1"}, {"children", Json::array({{{"id", "c1a"}}})}},
                                         {{"id", "c2"}, {"children", "odd"}}})},
                  {"limit", 2},
                  {"page", 1},
                  {"total", 3},
                  {"totalPages", 2}};
  // One comment for each place: the thread's top level, a nested parent, the parent with the odd
  // "children", and a parent the answer does not contain.
  const std::string top = comment(Json{{"parentId", "P"}, {"text", "новый"}});
  const std::string reply = comment(Json{{"parentId", "c1a"}, {"text", "ответ"}});
  const std::string odd = comment(Json{{"parentId", "c2"}, {"text", "ответ"}});
  const std::string stray = comment(Json{{"parentId", "c9"}, {"text", "мимо"}});

  auto amended = amend("/v1/comments/tree2?parentId=P", node);
  ASSERT_TRUE(amended.has_value());
  const Json& items = (*amended)["items"];
  ASSERT_EQ(items.size(), 3u);
  // New top-level comments go after the node's own items.
  EXPECT_EQ(items[2]["id"], top);
  EXPECT_EQ(items[2]["pending"], true);
  EXPECT_EQ(items[2]["children"], Json::array());
  EXPECT_EQ(items[2]["offline"], true);
  ASSERT_EQ(items[0]["children"][0]["children"].size(), 1u);
  EXPECT_EQ(items[0]["children"][0]["children"][0]["id"], reply);
  EXPECT_EQ(items[0]["children"][0]["children"][0]["pending"], true);
  // The string "odd" has been replaced by an array holding just the reply.
  ASSERT_EQ(items[1]["children"].size(), 1u);
  EXPECT_EQ(items[1]["children"][0]["id"], odd);
  // The whole text is searched, since a comment with an unknown parent must not surface at any
  // level.
  EXPECT_EQ(amended->dump().find(stray), std::string::npos);
  // Only the new top-level comment counts; the pages follow the node's own page size.
  EXPECT_EQ((*amended)["total"], 4);
  // Four comments at the answer's limit of 2 make 2 pages, the same number as before the addition.
  EXPECT_EQ((*amended)["totalPages"], 2);

  // Already in the answer (the node has it now, or shows it anyway): not added twice.
  Json shown = *amended;
  // Feeds the amended answer back in. Ids already present are skipped at every depth, and the
  // total stays at 4 as nothing new was added.
  auto again = amend("/v1/comments/tree2?parentId=P", shown);
  EXPECT_EQ(again, std::optional<Json>(shown));

  // Not the first page, no parent named, or a shape that is not a thread: nothing added.
  EXPECT_EQ(amend("/v1/comments/tree2?parentId=P&page=2", node), std::optional<Json>(node));
  // Without a parent, or without an "items" array, the call answers nullopt, while page 2 above
  // gets back a document equal to the node's.
  EXPECT_EQ(amend("/v1/comments/tree2", node), std::nullopt);
  EXPECT_EQ(amend("/v1/comments/tree2?parentId=P", Json{{"items", "x"}}), std::nullopt);
  EXPECT_EQ(amend("/v1/comments/tree2?parentId=P", Json::array()), std::nullopt);

  // Once the node has accepted the comment it is no longer added.
  const auto unsent = store().queue().ops().value();
  // Only the top-level comment is settled. The replies stay queued, but they are not part of the
  // top-level size or of the total checked below.
  for (const auto& op : unsent) {
    if (op.entity_id == top) settle(op.seq);
  }
  auto settled = amend("/v1/comments/tree2?parentId=P", node);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ((*settled)["items"].size(), 2u);
  EXPECT_EQ((*settled)["total"], 3);
}

TEST_F(AmendedAnswers, CountsFromTheNodeSaturateInsteadOfOverflowing) {
  // One pending comment on the page and one on the task, so every case adds exactly one to its
  // total in both kinds of list.
  comment(Json{{"parentId", "P"}, {"text", "новый"}});
  comment(Json{{"parentId", "T"}, {"parentType", "TASK"}, {"text", "к задаче"}});
  // Pages are the new total divided by the page size, rounded up: 41 at 7 a page gives 6. The
  // largest total leaves a remainder when divided by 20, hence the extra page. With the largest
  // limit, 6 comments still fit on 1 page, a sum that would overflow if the limit were added
  // before dividing. A total of -9 gives 0 pages, and a total that is not an integer counts as 0
  // before the addition.
  const struct {
    std::string name;
    Json total, limit;
    std::string query;
    Json expected_total, expected_pages;
  } cases[] = {
      {"largest total", kMax, 20, "", kMax, kMax / 20 + 1},
      {"largest total, page size one", kMax, 1, "", kMax, kMax},
      {"largest limit", 5, kMax, "", 6, 1},
      {"no limit in the answer: the parameter", 40, nullptr, "&limit=7", 41, 6},
      {"limit not an integer: the parameter", 40, 2.5, "&limit=7", 41, 6},
      {"negative total", -10, 20, "", -9, 0},
      {"total not an integer", "x", 20, "", 1, 1},
  };
  for (const auto& c : cases) {
    Json node{{"items", Json::array()}, {"page", 1}, {"total", c.total}};
    // A null limit in the table means the member is left out, not sent as null.
    if (!c.limit.is_null()) node["limit"] = c.limit;
    auto amended = amend("/v1/comments/tree2?parentId=P" + c.query, node);
    ASSERT_TRUE(amended.has_value()) << c.name;
    EXPECT_EQ((*amended)["total"], c.expected_total) << c.name;
    EXPECT_EQ((*amended)["totalPages"], c.expected_pages) << c.name;

    // The same numbers under the activity list's names: "totalElements" for the total, "size" for
    // the limit, and a first page numbered 0 instead of 1.
    Json activity{{"content", Json::array()}, {"page", 0}, {"totalElements", c.total}};
    if (!c.limit.is_null()) activity["size"] = c.limit;
    // The activity's page size parameter is "size", so the thread's "limit=7" is rewritten to
    // carry the same 7.
    const std::string query = c.query.empty() ? "" : "?size=7";
    auto listed = amend("/v1/project/task/T/activity" + query, activity);
    ASSERT_TRUE(listed.has_value()) << c.name;
    EXPECT_EQ((*listed)["totalElements"], c.expected_total) << c.name;
    EXPECT_EQ((*listed)["totalPages"], c.expected_pages) << c.name;
  }
}

TEST_F(AmendedAnswers, PendingTaskCommentsJoinTheFirstPageOfItsActivity) {
  // Both "PROJECTTASK" and "TASK" name a task as the parent. The two comments after these must
  // stay out, one for its parent type and one for its parent id.
  const std::string first = comment(Json{{"parentId", "T"}, {"parentType", "PROJECTTASK"}, {"text", "1"}});
  const std::string second = comment(Json{{"parentId", "T"}, {"parentType", "TASK"}, {"text", "2"}});
  comment(Json{{"parentId", "T"}, {"parentType", "PAGE"}, {"text", "не задача"}});
  comment(Json{{"parentId", "T2"}, {"parentType", "PROJECTTASK"}, {"text", "другая"}});
  // The creation times are fixed a day apart, so the order under test does not depend on how fast
  // the two comments were written.
  exec(fmt::format("UPDATE entities SET data=json_set(data,'$.createdAt','2024-01-02T00:00:00.000Z') WHERE id='{}'",
                   second));
  exec(fmt::format("UPDATE entities SET data=json_set(data,'$.createdAt','2024-01-01T00:00:00.000Z') WHERE id='{}'",
                   first));
  const Json node{{"content", Json::array({{{"id", "e1"}, {"comment", {{"id", "old"}}}}})},
                  {"page", 0},
                  {"size", 10},
                  {"totalElements", 1},
                  {"totalPages", 1}};
  // The author as the activity shows it, built from the seeded user: "displayName" becomes "name",
  // "avatarUrl" becomes "avatar", and the empty email becomes null.
  const Json actor{{"avatar", "a.png"}, {"email", nullptr}, {"id", "u1"}, {"name", "Анна"}};

  auto newest_first = amend("/v1/project/task/T/activity", node);
  ASSERT_TRUE(newest_first.has_value());
  const Json& content = (*newest_first)["content"];
  ASSERT_EQ(content.size(), 3u);
  // Without a sort parameter the newest comes first, so pending comments go ahead of the node's
  // entries.
  EXPECT_EQ(content[0], (Json{{"actor", actor},
                              {"comment", {{"deleted", false}, {"id", second}}},
                              {"createdAt", "2024-01-02T00:00:00.000Z"},
                              {"id", second},
                              {"pending", true},
                              {"type", "TASK_COMMENT"}}));
  EXPECT_EQ(content[1]["id"], first);
  EXPECT_EQ(content[2]["id"], "e1");
  // One entry from the node plus two pending ones; 3 at 10 a page is still one page.
  EXPECT_EQ((*newest_first)["totalElements"], 3);
  EXPECT_EQ((*newest_first)["totalPages"], 1);

  auto oldest_last = amend("/v1/project/task/T/activity?sort=ASC", node);
  ASSERT_TRUE(oldest_last.has_value());
  // Ascending order reverses both things: pending comments follow the node's entries, and the
  // older of them comes first.
  EXPECT_EQ((*oldest_last)["content"][0]["id"], "e1");
  EXPECT_EQ((*oldest_last)["content"][1]["id"], first);
  EXPECT_EQ((*oldest_last)["content"][2]["id"], second);

  // The history filter is never amended; later pages and other tasks' lists get nothing.
  EXPECT_EQ(amend("/v1/project/task/T/activity?filter=history", node), std::optional<Json>(node));
  EXPECT_EQ(amend("/v1/project/task/T/activity?page=1", node), std::optional<Json>(node));
  EXPECT_EQ(amend("/v1/project/task/T3/activity", node), std::optional<Json>(node));
  EXPECT_EQ(amend("/v1/project/task/T/activity", Json{{"content", 1}}), std::nullopt);

  // A comment the answer already shows is not added again.
  Json shown = node;
  // The added entry has no id of its own, so the match must be on the id inside "comment". Only
  // the second comment is still missing: two entries plus one make the 3 expected below.
  shown["content"].push_back(Json{{"comment", {{"id", first}}}});
  auto once = amend("/v1/project/task/T/activity", shown);
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ((*once)["content"].size(), 3u);
}

// The same account behind a file layer that can be told to fail chosen reads.
class AmendedAnswersUnreadable : public AmendedAnswers {
 protected:
  void SetUp() override {
    // Created before the base SetUp, which already writes to the store and so needs the layer in
    // place.
    vfs_.emplace();
    AmendedAnswers::SetUp();
  }
  // Also covers a test body that ends before its own heal_reads().
  void TearDown() override { vfs_->heal_reads(); }
  std::optional<FaultyVfs> vfs_;
};

TEST_F(AmendedAnswersUnreadable, AnUnreadableAuthorLeavesTheActivityAsTheNodeSentIt) {
  comment(Json{{"parentId", "T"}, {"parentType", "PROJECTTASK"}, {"text", "1"}});
  const Json node{{"content", Json::array()}, {"page", 0}, {"size", 10}, {"totalElements", 0}, {"totalPages", 0}};
  // Only the author's row becomes unreadable. The queued comment and the task can still be read,
  // so the author lookup is the step that fails.
  vfs_->fail_reads_of_rows(dir_ / "acct" / "sync.db", "entities", "data", "id='u1'");
  const auto amended = amend("/v1/project/task/T/activity", node);
  vfs_->heal_reads();
  // Not the comment under a nameless author: nothing is laid over the node's answer.
  EXPECT_EQ(amended, std::nullopt);
  // The same call after healing adds the comment with its author's name, which shows that the
  // failure lost nothing and was not remembered.
  const auto readable = amend("/v1/project/task/T/activity", node);
  ASSERT_TRUE(readable.has_value());
  EXPECT_EQ((*readable)["content"][0]["actor"]["name"], "Анна");
}

}  // namespace
}  // namespace q7::sync::test
