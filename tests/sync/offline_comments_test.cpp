// Comments written offline through the write dispatcher (the stored record, the mention scan, the
// role check, repeated requests, changes of a comment the node has or has not seen), comment threads
// and attachment lists answered through the read dispatcher, over a real account store.
#include "disk_fixture.h"
#include "sync/api/dispatch.h"
#include "sync/items/comment_tree.h"
#include "sync/items/comments.h"

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;

// Drives the offline dispatchers over the account store that DiskTest opens, then checks what they
// left behind. A test sends a change through write() or comment(), which returns the dispatcher's
// answer, and compares it with the stored record from row() and with the queued operations. read()
// asks the read dispatcher inside a store reading scope, where an empty result means the request
// was not answered locally. SetUp must run the base SetUp first, because seeding the items, roles
// and user needs the open store.
class OfflineComments : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // The two pages differ in what the user may do: p1 lies in w, where the role is EDITOR, while
    // ro lies in w2, where it is READER, so a comment under ro is refused with 403.
    put_all(store(), {entity("WORKSPACE", "w", Json{{"name", "W"}}),
                      entity("PAGE", "p1", Json{{"title", "План"}}, "w", "w", 3),
                      entity("PAGE", "ro", Json{{"title", "Чужая"}}, "w2", "w2", 1)});
    set_role_tx("w", "EDITOR");
    set_role_tx("w2", "READER");
    set_user("u1");
  }

  api::SyncHandle handle() {
    return api::SyncHandle{disk(), std::make_shared<kernel::Notify>(), status_.subscribe()};
  }
  // An unanswered request fails the test here but still yields a response, so callers can go on
  // reading status and body; none of the tests expects status 599.
  HttpResponse write(std::string_view method, std::string_view uri, std::string body,
                     kernel::Headers headers = {}) {
    auto answer = api::offline_write(handle(), kernel::RequestCtx{}, method, kernel::Target(uri), headers, std::move(body));
    EXPECT_TRUE(answer.has_value()) << method << " " << uri;
    if (!answer) return HttpResponse{599, {}, std::string()};
    return std::move(answer->response);
  }
  // The handle is created outside the lambda, so it outlives the call made inside the reading
  // scope.
  std::optional<HttpResponse> read(std::string_view uri) {
    auto h = handle();
    return store().reading(
        [&](const store::ReadScope& scope) { return api::offline_read(h, scope, kernel::RequestCtx{}, "GET", kernel::Target(uri)); });
  }
  // A new comment through the dispatcher; its id.
  std::string comment(std::string_view parent, std::string_view text = "<p>x</p>") {
    auto answer = write("POST", "/v1/comments", Json{{"parentId", parent}, {"text", text}}.dump());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string.
    EXPECT_EQ(answer.status, 200) << std::get<std::string>(answer.body);
    return body_json(answer).value("id", std::string());
  }
  // Two outcomes are kept apart: a lookup that fails is reported as a test failure, while a
  // missing comment is a normal empty result. After a failed lookup the caller also sees an empty
  // result.
  std::optional<store::Entity> row(std::string_view id) {
    auto found = store().entities().entity("COMMENT", id);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  // The engine tried the comment's creation once and will try again.
  void tried_once(std::string_view id) {
    // Claiming the creation and then returning it for a retry leaves it queued, but from then on
    // the node may have received it, so later changes can no longer be folded into it.
    for (const auto& op : queued()) {
      if (op.entity_id != id || op.operation != store::Operation::Create) continue;
      ASSERT_TRUE(store().queue().claim(op.seq).has_value());
      ASSERT_TRUE(store().queue().mark_retry(op.seq, "нет сети", 0).has_value());
    }
  }
  std::int64_t count(std::string_view sql) { return one<std::int64_t>(sql); }

  kernel::Watch<engine::Status> status_{engine::Status{}};
};

TEST_F(OfflineComments, ANewCommentIsStoredAsTheNodeWouldRecordItAndQueued) {
  // This key becomes the op_id of the queued creation, which is how a repeated request is
  // recognised further down.
  const kernel::Headers headers{{"idempotency-key", "5b1c2d3e-0000-4000-8000-0000000000aa"}};
  auto answer = write("POST", "/v1/comments",
                      R"({"parentId":" p1 ","text":"  <p>Привет</p>  ","commentType":{"kind":"note"}})", headers);
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
  const Json view = body_json(answer);
  const std::string id = view["id"];
  auto stored = row(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->workspace_id, std::optional<std::string>("w"));
  EXPECT_EQ(stored->parent_id, std::optional<std::string>("p1"));
  const Json& data = stored->data;
  // The 13 members are the id and the twelve checked below. The count also shows that the members
  // added for the answer, such as reactions or pending, do not leak into the record.
  EXPECT_EQ(data.size(), 13u) << data.dump();
  // The spaces around both parentId and text in the request are gone in the record.
  EXPECT_EQ(data["text"], "<p>Привет</p>");
  EXPECT_EQ(data["parentId"], "p1");
  EXPECT_EQ(data["parentType"], "PAGE");
  EXPECT_EQ(data["authorId"], "u1");
  EXPECT_EQ(data["commentType"], (Json{{"kind", "note"}}));
  EXPECT_EQ(data["createdAt"], data["updatedAt"]);
  for (auto key : {"resolution", "resolvedByUserId", "resolvedAt"}) EXPECT_TRUE(data[key].is_null()) << key;
  EXPECT_EQ(data["deleted"], false);
  EXPECT_EQ(data["edited"], false);
  // A creation whose text holds no mention leaves the member out, whereas an edit of the text
  // writes an empty array.
  EXPECT_FALSE(data.contains("mentions"));

  // The answer is the stored record as local answers show a comment, marked unsent.
  Json expected = data;
  // These five members exist only in the answer. The exact comparison below means that a member
  // added to the local view has to be added here too.
  expected["reactions"] = expected["attachments"] = expected["children"] = Json::array();
  expected["offline"] = true;
  expected["pending"] = true;
  EXPECT_EQ(view, expected);

  auto ops = queued();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].operation, store::Operation::Create);
  EXPECT_EQ(ops[0].op_id, "5b1c2d3e-0000-4000-8000-0000000000aa");
  // The operation carries the whole record as stored, without the members meant for the answer.
  EXPECT_EQ(ops[0].data, std::optional<Json>(data));

  // The same request again answers the same comment and records nothing new.
  auto again = write("POST", "/v1/comments", R"({"parentId":"p1","text":"другой"})", headers);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(body_json(again)["id"], id);
  // The second body has another text, yet the first one comes back: the key alone decides that it
  // is the same request, and the new body is ignored.
  EXPECT_EQ(body_json(again)["text"], "<p>Привет</p>");
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE entity_type='COMMENT'"), 1);
}

// A text that is missing, blank or not a string is stored as an empty string. A parentType that is
// missing or not a string gives PAGE; "task" is translated to PROJECTTASK, and a name without a
// translation is trimmed and kept, so "  Something  " is stored as "Something" even though p1 is a
// page.
TEST_F(OfflineComments, TheRecordTakesTheBodysTextAndParentTypeOrTheirDefaults) {
  const struct {
    std::string body;
    Json text, parent_type;
  } cases[] = {
      {R"({"parentId":"p1"})", "", "PAGE"},
      {R"({"parentId":"p1","text":"   "})", "", "PAGE"},
      {R"({"parentId":"p1","text":7})", "", "PAGE"},
      {R"({"parentId":"p1","parentType":"task"})", "", "PROJECTTASK"},
      {R"({"parentId":"p1","parentType":"  Something  "})", "", "Something"},
      {R"({"parentId":"p1","parentType":true})", "", "PAGE"},
  };
  for (const auto& c : cases) {
    auto answer = write("POST", "/v1/comments", c.body);
    ASSERT_EQ(answer.status, 200) << c.body;
    // No idempotency key is sent, so each case makes its own comment and is looked up by the id
    // from its own answer.
    auto stored = row(body_json(answer)["id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data["text"], c.text) << c.body;
    EXPECT_EQ(stored->data["parentType"], c.parent_type) << c.body;
    EXPECT_TRUE(stored->data["commentType"].is_null()) << c.body;
  }
}

TEST_F(OfflineComments, TheMentionScanFindsMarkedMentionsOnce) {
  // A user id counts only if it is non-empty, its quote is closed and the marker stands in the
  // same tag; the marker is either the data attribute or the class. Repeats are dropped in order
  // of first appearance, so u4, u2, u4 gives u4, u2. Text without any angle brackets is still
  // scanned, which is how u8 is found. A given array replaces the scan only when it has elements;
  // an empty array or a value of another type falls back to scanning.
  const struct {
    std::string name;
    std::optional<Json> given;
    std::string text;
    Json expected;
  } cases[] = {
      {"nothing", std::nullopt, "<p>просто текст</p>", Json::array()},
      {"marker attribute",
       std::nullopt,
       R"(<span data-ostrel-mention data-user-id="u2">@Иван</span>)",
       Json::array({{{"userId", "u2"}}})},
      {"class", std::nullopt, R"(<a class="mention" data-user-id="u3">@П</a>)", Json::array({{{"userId", "u3"}}})},
      {"repeats and order",
       std::nullopt,
       R"(<b class="mention" data-user-id="u4">a</b><b class="mention" data-user-id="u2">b</b><b class="mention" data-user-id="u4">c</b>)",
       Json::array({{{"userId", "u4"}}, {{"userId", "u2"}}})},
      {"no marker", std::nullopt, R"(<span data-user-id="u5">x</span>)", Json::array()},
      {"marker in another tag",
       std::nullopt,
       R"(<i class="mention"></i><span data-user-id="u6">x</span>)",
       Json::array()},
      {"empty id", std::nullopt, R"(<span class="mention" data-user-id="">x</span>)", Json::array()},
      {"no closing quote", std::nullopt, R"(<span class="mention" data-user-id="u7)", Json::array()},
      {"no tag end", std::nullopt, R"(x class="mention" data-user-id="u8")", Json::array({{{"userId", "u8"}}})},
      {"given array wins", Json::array({{{"userId", "g"}}}), R"(<a class="mention" data-user-id="u9">)",
       Json::array({{{"userId", "g"}}})},
      {"empty given array scans", Json::array(), R"(<a class="mention" data-user-id="u9">)",
       Json::array({{{"userId", "u9"}}})},
      {"given non-array scans", Json("u1"), R"(<a class="mention" data-user-id="u9">)",
       Json::array({{{"userId", "u9"}}})},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a request without a mentions member, which is different from one
    // that sends an empty array.
    const Json* given = c.given ? &*c.given : nullptr;
    EXPECT_EQ(items::comment_mentions(given, c.text), c.expected) << c.name;
  }

  // A creation stores what the scan found; a given array is stored as given.
  auto scanned = write("POST", "/v1/comments",
                       Json{{"parentId", "p1"}, {"text", R"(<a class="mention" data-user-id="u2">@u2</a>)"}}.dump());
  EXPECT_EQ(row(body_json(scanned)["id"].get<std::string>())->data["mentions"], Json::array({{{"userId", "u2"}}}));
  auto given = write("POST", "/v1/comments",
                     Json{{"parentId", "p1"}, {"text", "x"}, {"mentions", Json::array({{{"userId", "u7"}}})}}.dump());
  // The text "x" has no markup to scan, so u7 can only have come from the given array.
  EXPECT_EQ(row(body_json(given)["id"].get<std::string>())->data["mentions"], Json::array({{{"userId", "u7"}}}));
}

TEST_F(OfflineComments, RefusedCreationsWriteNothing) {
  const struct {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"text":"x"})", 400, "неверный запрос: нет parentId"},
      {R"({"parentId":"  ","text":"x"})", 400, "неверный запрос: нет parentId"},
      {R"({"parentId":5})", 400, "неверный запрос: нет parentId"},
      {R"(["p1"])", 400, "неверный запрос: ждали JSON-объект"},
      {R"({"parentId":)", 400, ""},  // the reader's own words
      {R"({"parentId":"ro","text":"x"})", 403, ""},
  };
  // The cases cover a parentId that is missing, blank or not a string, a body that is not an
  // object, broken JSON and a role that may not write.
  for (const auto& c : cases) {
    auto answer = write("POST", "/v1/comments", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    const Json reply = body_json(answer);
    EXPECT_EQ(reply["offline"], true) << c.body;
    // An empty message in a case means that only the status and the offline flag are checked, not
    // the wording.
    if (!c.message.empty()) {
      EXPECT_EQ(reply["message"], c.message) << c.body;
    }
  }
  // Checked once after all the cases: a refusal must leave neither a queued creation nor a stored
  // comment, so the request has to be judged before anything is written.
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(count("SELECT count(*) FROM entities WHERE entity_type='COMMENT'"), 0);
}

// The workspace is taken from the parent's stored record. Without that record there is no
// workspace whose role could be checked, so the comment is accepted, and both the row and the
// operation carry no workspace.
TEST_F(OfflineComments, ACommentOnAnUnknownItemHasNoWorkspaceAndNoRoleCheck) {
  auto answer = write("POST", "/v1/comments", R"({"parentId":"elsewhere","text":"x"})");
  ASSERT_EQ(answer.status, 200);
  auto stored = row(body_json(answer)["id"].get<std::string>());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->workspace_id, std::nullopt);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].workspace_id, std::nullopt);
}

TEST_F(OfflineComments, OnlyAnAccountWithANodeMarksANewCommentPending) {
  // A local-only account has no node to wait for, so the answer drops pending but keeps offline.
  ASSERT_TRUE(store().set_local_only(true).has_value());
  auto answer = write("POST", "/v1/comments", R"({"parentId":"p1","text":"x"})");
  ASSERT_EQ(answer.status, 200);
  const Json view = body_json(answer);
  EXPECT_FALSE(view.contains("pending"));
  EXPECT_EQ(view["offline"], true);
}

// While the creation has never been claimed, a change rewrites the record and the queued creation
// together, so the node will receive one creation with the final state. An edit takes newText or
// text and scans it again for mentions; an explicit null is stored as null with an empty mentions
// list, while an empty body keeps the old text and still sets edited.
TEST_F(OfflineComments, ChangesOfANeverSentCommentFoldIntoItsCreation) {
  const struct {
    std::string name;
    std::string method, path, body;
    Json expected;  // members of the stored record after the change
  } cases[] = {
      {"edit", "PUT", "", R"({"newText":"<a class=\"mention\" data-user-id=\"u2\">b</a>","commentType":"T"})",
       Json{{"text", "<a class=\"mention\" data-user-id=\"u2\">b</a>"},
            {"mentions", Json::array({{{"userId", "u2"}}})},
            {"commentType", "T"},
            {"edited", true}}},
      {"edit by text", "PUT", "", R"({"text":"b"})", Json{{"text", "b"}, {"mentions", Json::array()}, {"edited", true}}},
      {"edit to null", "PUT", "", R"({"newText":null})",
       Json{{"text", nullptr}, {"mentions", Json::array()}, {"edited", true}}},
      {"empty edit", "PUT", "", "", Json{{"text", "<p>x</p>"}, {"edited", true}}},
      {"accept", "PUT", "/accept", "", Json{{"resolution", "ACCEPTED"}, {"resolvedByUserId", "u1"}}},
      {"reject", "PUT", "/reject", "{}", Json{{"resolution", "REJECTED"}, {"resolvedByUserId", "u1"}}},
  };
  for (const auto& c : cases) {
    const std::string id = comment("p1");
    auto answer = write(c.method, "/v1/comments/" + id + c.path, c.body);
    ASSERT_EQ(answer.status, 200) << c.name << " " << std::get<std::string>(answer.body);
    auto stored = row(id);
    ASSERT_TRUE(stored.has_value()) << c.name;
    // Only the members listed in the case are compared, so a case says nothing about the others.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(stored->data[key], value) << c.name << " " << key;
    EXPECT_EQ(body_json(answer)["offline"], true) << c.name;
    EXPECT_EQ(body_json(answer)["text"], stored->data["text"]) << c.name;
    // One creation carrying the final record, nothing sent as a request.
    std::vector<store::Op> mine;
    // Comments from earlier cases are still queued, so the operations are filtered by this
    // comment's id.
    for (auto& op : queued()) {
      if (op.entity_id == id) mine.push_back(op);
    }
    ASSERT_EQ(mine.size(), 1u) << c.name;
    EXPECT_EQ(mine[0].operation, store::Operation::Create) << c.name;
    // The row and the operation must change together; if only the row were updated, the node would
    // be sent the text from before the edit.
    EXPECT_EQ(mine[0].data, std::optional<Json>(stored->data)) << c.name;
  }
}

// With the creation still unsent there is nothing to delete on the node, so the record and its
// queued creation are both removed and no request takes their place.
TEST_F(OfflineComments, DeletingANeverSentCommentLeavesNoTrace) {
  const std::string id = comment("p1");
  auto answer = write("DELETE", "/v1/comments/" + id, "");
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(std::get<std::string>(answer.body), "");
  EXPECT_EQ(answer.headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
  EXPECT_FALSE(row(id).has_value());
  // Counting the table itself covers operations in any state, not just those that queued()
  // returns.
  EXPECT_EQ(count("SELECT count(*) FROM ops"), 0);
}

TEST_F(OfflineComments, ChangesOfACommentTheNodeMayHaveGoAsItsOwnRequests) {
  const std::string id = comment("p1", "<p>старый</p>");
  // This has to come before the cases: without the attempt, the changes would be folded into the
  // creation, as in the tests above, and no requests would be recorded.
  tried_once(id);
  // The recorded path is normalised to a single leading slash, whether the request had two or
  // none, and the query string is kept. A request with an empty body is recorded with a null body.
  const struct {
    std::string name;
    std::string method, uri, body;
    int status;
    Json overlay;     // members the answer shows
    Json recorded;    // the queued request
  } cases[] = {
      {"edit", "PUT", "/v1/comments/" + id, R"({"newText":"новый"})", 200,
       Json{{"text", "новый"}, {"edited", true}, {"offline", true}},
       Json{{"method", "PUT"}, {"path", "/v1/comments/" + id}, {"body", {{"newText", "новый"}}}}},
      {"accept with a query and doubled slashes", "PUT", "//v1/comments/" + id + "/accept?notify=1", "", 200,
       Json{{"resolution", "ACCEPTED"}, {"text", "<p>старый</p>"}, {"offline", true}},
       Json{{"method", "PUT"}, {"path", "/v1/comments/" + id + "/accept?notify=1"}, {"body", nullptr}}},
      {"reject without a leading slash", "PUT", "v1/comments/" + id + "/reject", "", 200,
       Json{{"resolution", "REJECTED"}},
       Json{{"method", "PUT"}, {"path", "/v1/comments/" + id + "/reject"}, {"body", nullptr}}},
      {"delete", "DELETE", "/v1/comments/" + id, "", 204, Json::object(),
       Json{{"method", "DELETE"}, {"path", "/v1/comments/" + id}, {"body", nullptr}}},
  };
  for (const auto& c : cases) {
    // The queue grows across the cases, from the one creation to five operations after the last,
    // so each case compares with its own starting size and looks at the newest entry.
    const std::size_t before = queued().size();
    auto answer = write(c.method, c.uri, c.body);
    ASSERT_EQ(answer.status, c.status) << c.name;
    // A 204 answer has no body to parse; the delete case has an empty overlay, so nothing is
    // compared against this placeholder.
    const Json view = c.status == 200 ? body_json(answer) : Json::object();
    // The answer is the stored record with only this request laid over it. That is why accept
    // still shows the old text although the edit before it is already queued.
    for (const auto& [key, value] : c.overlay.items()) EXPECT_EQ(view[key], value) << c.name << " " << key;
    auto ops = queued();
    ASSERT_EQ(ops.size(), before + 1) << c.name;
    EXPECT_EQ(ops.back().operation, store::Operation::Http) << c.name;
    EXPECT_EQ(ops.back().data, std::optional<Json>(c.recorded)) << c.name;
    EXPECT_EQ(ops.back().workspace_id, std::optional<std::string>("w")) << c.name;
  }
  // The stored record keeps what the node has; only the answers showed the changes.
  auto stored = row(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data["text"], "<p>старый</p>");
  EXPECT_TRUE(stored->data["resolution"].is_null());
  // Even the queued delete leaves the row unmarked.
  EXPECT_FALSE(stored->deleted);
}

TEST_F(OfflineComments, AChangeOfACommentNotInTheCopyIsSentAsItsRequest) {
  auto answer = write("PUT", "/v1/comments/remote-1", R"({"newText":"b"})");
  ASSERT_EQ(answer.status, 200);
  // With no stored record to start from, the answer is built from the id in the path and the body
  // alone, so it has these four members and no others.
  EXPECT_EQ(body_json(answer), (Json{{"id", "remote-1"}, {"text", "b"}, {"edited", true}, {"offline", true}}));
  auto ops = queued();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].operation, store::Operation::Http);
  EXPECT_EQ(ops[0].workspace_id, std::nullopt);

  auto bad = write("PUT", "/v1/comments/remote-1", "{not json");
  EXPECT_EQ(bad.status, 400);  // the window's mistake
  // Broken JSON is refused before anything is queued, so the count stays at the one request from
  // above.
  EXPECT_EQ(queued().size(), 1u);
}

TEST_F(OfflineComments, NotKnowingWhetherTheNodeHasTheCommentIsAnErrorNotARequest) {
  const std::string id = comment("p1");
  // The queue cannot be asked: the change must not go out as a request on a comment the node may
  // not have, where it would be lost.
  exec("ALTER TABLE ops RENAME TO ops_away");
  auto answer = write("PUT", "/v1/comments/" + id, R"({"newText":"b"})");
  // The table is put back before the checks, because queued() needs it to show that the creation
  // is unchanged.
  exec("ALTER TABLE ops_away RENAME TO ops");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(body_json(answer)["offline"], true);
  auto ops = queued();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].operation, store::Operation::Create);
  // The failed change must not touch the record either, or the row and its queued creation would
  // disagree.
  EXPECT_EQ(row(id)->data["text"], "<p>x</p>");
}

// --- Threads --------------------------------------------------------------------------------------

class CommentThreads : public OfflineComments {
 protected:
  // A comment as the node's copy, under `parent`.
  static store::Entity node_comment(std::string id, std::string parent, Json created, bool deleted = false,
                                    Json extra = Json::object()) {
    // The extra members go in first, so the fixed ones win if both name the same key. A null
    // creation time leaves createdAt out altogether instead of storing a null.
    Json data = extra;
    data["id"] = id;
    data["parentId"] = parent;
    data["text"] = "c " + id;
    if (!created.is_null()) data["createdAt"] = created;
    return entity("COMMENT", std::move(id), data, std::move(parent), "w", 1, deleted);
  }
  // A page created here, its creation not yet sent.
  void local_page(std::string_view id) {
    // Queues the creation directly instead of storing a node copy through put_all; this pending
    // creation is what makes the parent unknown to the node.
    ASSERT_TRUE(store()
                    .queue().enqueue({store::Operation::Create, "PAGE", std::string(id),
                              Json{{"id", id}, {"parentId", "w"}, {"title", "Новая"}}, std::nullopt, std::nullopt,
                              "w", std::nullopt})
                    .has_value());
  }
  Json tree(std::string_view uri) {
    auto answer = read(uri);
    // An unanswered read becomes a plain JSON string, which equals no expected tree, so the
    // comparison in the test fails.
    if (!answer) return "<none>";
    EXPECT_EQ(answer->status, 200);
    return body_json(*answer);
  }
};

TEST_F(CommentThreads, OnlyAParentTheNodeDoesNotKnowIsAnswered) {
  put_all(store(), {node_comment("c1", "p1", "2024-01-01T00:00:00.000Z")});
  comment("p1");
  // Even the unsent comment just made under p1 does not cause a local answer, because the node
  // knows p1. A request without parentId is not answered either.
  EXPECT_FALSE(read("/v1/comments/tree2?parentId=p1").has_value());
  EXPECT_FALSE(read("/v1/comments/tree2").has_value());

  local_page("np");
  const std::string mine = comment("np");
  Json answer = tree("/v1/comments/tree2?parentId=np");
  ASSERT_EQ(answer["items"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["id"], mine);
  EXPECT_EQ(answer["items"][0]["pending"], true);

  // On its way to the node: still answered here; once the node has it, no longer.
  std::int64_t seq = 0;
  // Zero serves as "not found", and the assertion below stops the test before it could claim a
  // wrong operation.
  for (const auto& op : queued()) {
    if (op.entity_id == "np") seq = op.seq;
  }
  ASSERT_NE(seq, 0);
  // A claimed creation still counts as unsent; only mark_done hands the parent over to the node.
  ASSERT_TRUE(store().queue().claim(seq).has_value());
  EXPECT_TRUE(read("/v1/comments/tree2?parentId=np").has_value());
  ASSERT_TRUE(store().queue().mark_done(seq, std::nullopt, 1, std::nullopt).has_value());
  EXPECT_FALSE(read("/v1/comments/tree2?parentId=np").has_value());
}

TEST_F(CommentThreads, AnAccountWithoutANodeAnswersEveryParent) {
  ASSERT_TRUE(store().set_local_only(true).has_value());
  // Nothing found still gives a complete page: the default limit of 20, page 1, and zero pages
  // rather than one.
  EXPECT_EQ(tree("/v1/comments/tree2?parentId=nothing-here"),
            (Json{{"items", Json::array()}, {"limit", 20}, {"page", 1}, {"total", 0}, {"totalPages", 0}}));
}

TEST_F(CommentThreads, PagesComeOldestFirstInTheReadingsOfLimitAndPage) {
  ASSERT_TRUE(store().set_local_only(true).has_value());
  std::vector<store::Entity> rows;
  // 45 top-level comments, created a minute apart but stored in reverse, one reply (not counted).
  for (int i = 0; i < 45; ++i) {
    rows.push_back(node_comment(fmt::format("c{:02}", i), "p", fmt::format("2024-01-01T00:{:02}:00.000Z", i)));
  }
  // Storing the rows newest first ensures that the expected order can come only from sorting, not
  // from insertion order.
  std::reverse(rows.begin(), rows.end());
  // The reply is older than every top-level comment, so if it were counted as one it would push
  // c00 from first place and make the total 46.
  rows.push_back(node_comment("r", "c00", "2023-01-01T00:00:00.000Z"));
  put_all(store(), rows);

  // A limit or page that is zero, negative, empty, not a number or too big for 64 bits falls back
  // to 20 or 1. The number of pages is rounded up: 45 comments give 3 pages at limit 20 and 7 at
  // limit 7. Page 3 at limit 20 skips 40 and shows the last five, starting with c40. The largest
  // 64-bit values are accepted, so the arithmetic must not wrap: 45 plus that limit no longer
  // fits, nor does 3000000000 times 9000000000, yet the answers must be one page and an empty
  // list.
  const struct {
    std::string query;
    std::uint64_t limit, page, shown;
    std::string first;
    std::uint64_t pages;
  } cases[] = {
      {"", 20, 1, 20, "c00", 3},
      {"&limit=20&page=3", 20, 3, 5, "c40", 3},
      {"&limit=0", 20, 1, 20, "c00", 3},
      {"&limit=-5", 20, 1, 20, "c00", 3},
      {"&limit=abc", 20, 1, 20, "c00", 3},
      {"&limit=", 20, 1, 20, "c00", 3},
      {"&limit=18446744073709551616", 20, 1, 20, "c00", 3},
      {"&page=0", 20, 1, 20, "c00", 3},
      {"&page=%2B2", 20, 2, 20, "c20", 3},
      // A literal "+" in front is the number's sign, not an encoded space; a space is no sign.
      {"&page=+2", 20, 2, 20, "c20", 3},
      {"&limit=+7&page=+2", 7, 2, 7, "c07", 7},
      {"&limit=%207", 20, 1, 20, "c00", 3},
      {"&limit=++7", 20, 1, 20, "c00", 3},
      {"&limit=7+", 20, 1, 20, "c00", 3},
      {"&page=4", 20, 4, 0, "", 3},
      {"&limit=7&page=2", 7, 2, 7, "c07", 7},
      {"&limit=18446744073709551615", 18446744073709551615ull, 1, 45, "c00", 1},
      {"&page=18446744073709551615", 20, 18446744073709551615ull, 0, "", 3},
      {"&limit=3000000000&page=9000000000", 3000000000ull, 9000000000ull, 0, "", 1},
  };
  for (const auto& c : cases) {
    const Json answer = tree("/v1/comments/tree2?parentId=p" + c.query);
    EXPECT_EQ(answer["limit"], c.limit) << c.query;
    EXPECT_EQ(answer["page"], c.page) << c.query;
    EXPECT_EQ(answer["total"], 45) << c.query;
    EXPECT_EQ(answer["totalPages"], c.pages) << c.query;
    ASSERT_EQ(answer["items"].size(), c.shown) << c.query;
    // A page past the end is answered with no items but with the real total, so there is no first
    // comment to compare.
    if (c.shown > 0) {
      EXPECT_EQ(answer["items"][0]["id"], c.first) << c.query;
    }
    // The times are texts of one fixed format, so comparing them as strings compares them as
    // times.
    for (std::size_t i = 1; i < c.shown; ++i) {
      EXPECT_LT(answer["items"][i - 1]["createdAt"].get<std::string>(), answer["items"][i]["createdAt"].get<std::string>())
          << c.query;
    }
  }
}

// A creation time given in milliseconds is turned into time text before sorting, which places the
// 2023 comment ahead of the one from May 2024. A comment without a time comes before both.
TEST_F(CommentThreads, CreationTimesSortAsTimeTextAndAMissingOneFirst) {
  ASSERT_TRUE(store().set_local_only(true).has_value());
  put_all(store(), {node_comment("late", "p", "2024-05-01T00:00:00.000Z"),
                    node_comment("millis", "p", 1'700'000'000'000),  // 2023-11-14T22:13:20.000Z
                    node_comment("none", "p", nullptr)});
  const Json answer = tree("/v1/comments/tree2?parentId=p");
  ASSERT_EQ(answer["items"].size(), 3u);
  EXPECT_EQ(answer["items"][0]["id"], "none");
  EXPECT_EQ(answer["items"][1]["id"], "millis");
  EXPECT_EQ(answer["items"][1]["createdAt"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(answer["items"][2]["id"], "late");
}

// The chain d1 to d10 hangs each comment under the one before it, and the tree stops at d8. A
// deleted comment is left out together with everything below it, even replies that are not deleted
// themselves.
TEST_F(CommentThreads, RepliesNestEightLevelsAndDeletedCommentsHideTheirReplies) {
  ASSERT_TRUE(store().set_local_only(true).has_value());
  std::vector<store::Entity> rows{node_comment("d1", "p", "2024-01-01T00:00:00.000Z")};
  for (int depth = 2; depth <= 10; ++depth) {
    // Only d8 stores a children member of its own. As the last level is not filled in, that stored
    // value comes through unchanged, which shows where nesting ends.
    const Json extra = depth == 8 ? Json{{"children", Json::array({"stored"})}} : Json::object();
    rows.push_back(node_comment(fmt::format("d{}", depth), fmt::format("d{}", depth - 1), "2024-01-01T00:00:00.000Z",
                                false, extra));
  }
  rows.push_back(node_comment("gone", "p", "2024-01-02T00:00:00.000Z", true));
  rows.push_back(node_comment("under-gone", "gone", "2024-01-02T00:00:00.000Z"));
  rows.push_back(node_comment("gone-reply", "d1", "2024-01-02T00:00:00.000Z", true));
  put_all(store(), rows);

  const Json answer = tree("/v1/comments/tree2?parentId=p");
  EXPECT_EQ(answer["total"], 1);
  ASSERT_EQ(answer["items"].size(), 1u);
  const Json* node = &answer["items"][0];
  // Seven steps lead from d1 to d8. A single child at each level also proves that the deleted
  // reply under d1 is missing.
  for (int depth = 1; depth < 8; ++depth) {
    EXPECT_EQ((*node)["id"], fmt::format("d{}", depth));
    ASSERT_EQ((*node)["children"].size(), 1u) << depth;
    node = &(*node)["children"][0];
  }
  EXPECT_EQ((*node)["id"], "d8");
  EXPECT_EQ((*node)["children"], Json::array({"stored"}));
  // All three hidden ids contain "gone", so one search over the whole answer covers them.
  EXPECT_FALSE(answer.dump().find("gone") != std::string::npos);
}

TEST_F(CommentThreads, UnsentCommentsAndRepliesAreMarkedPending) {
  local_page("np");
  // The date in 2000 puts this comment ahead of the one created during the test. It has no queued
  // operation, so it must not be marked, although the page above it is still unsent.
  put_all(store(), {node_comment("sent", "np", "2000-01-01T00:00:00.000Z")});
  const std::string mine = comment("np");
  auto reply = write("POST", "/v1/comments", Json{{"parentId", "sent"}, {"text", "ответ"}}.dump());
  const std::string reply_id = body_json(reply)["id"];
  const Json answer = tree("/v1/comments/tree2?parentId=np");
  ASSERT_EQ(answer["items"].size(), 2u);
  EXPECT_EQ(answer["items"][0]["id"], "sent");
  EXPECT_FALSE(answer["items"][0].contains("pending"));
  ASSERT_EQ(answer["items"][0]["children"].size(), 1u);
  EXPECT_EQ(answer["items"][0]["children"][0]["id"], reply_id);
  // The mark is decided for each comment separately: this reply is pending under a parent that is
  // not.
  EXPECT_EQ(answer["items"][0]["children"][0]["pending"], true);
  EXPECT_EQ(answer["items"][1]["id"], mine);
  EXPECT_EQ(answer["items"][1]["pending"], true);
  EXPECT_EQ(answer["items"][1]["offline"], true);
}

// --- Attachments by parent ------------------------------------------------------------------------

TEST_F(CommentThreads, AttachmentsOfAnItemAreListedByNameWithTheirOwnIds) {
  // a2 is stored first and carries a different id in its data, so the answer has to sort by file
  // name and take the id from the record itself. The deleted a3 is left out.
  put_all(store(), {entity("ATTACHMENT", "a2", Json{{"id", "other"}, {"originalFileName", "b.pdf"},
                                                    {"createdAt", 1'700'000'000'000}, {"updatedAt", "x"}},
                           "p1", "w", 1),
                    entity("ATTACHMENT", "a1", Json{{"originalFileName", "A.txt"}}, "p1", "w", 1),
                    entity("ATTACHMENT", "a3", Json{{"originalFileName", "c.txt"}}, "p1", "w", 1, true)});
  auto answer = read("/v1/attachments/by-parent?parentId=p1");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->headers.get("x-ostrel-data-source"), std::optional<std::string_view>("local"));
  // A numeric createdAt becomes time text, while an updatedAt that is already text, here "x", is
  // passed through as it is. Members the record lacks are not added.
  EXPECT_EQ(body_json(*answer),
            Json::array({{{"id", "a1"}, {"originalFileName", "A.txt"}},
                         {{"id", "a2"}, {"originalFileName", "b.pdf"}, {"createdAt", "2023-11-14T22:13:20.000Z"},
                          {"updatedAt", "x"}}}));

  // Unlike comment threads, attachments are listed for p1 although the node knows it; a parent
  // that is neither stored nor queued is left unanswered.
  EXPECT_FALSE(read("/v1/attachments/by-parent?parentId=elsewhere").has_value());
  EXPECT_FALSE(read("/v1/attachments/by-parent").has_value());
  local_page("np");
  auto empty = read("/v1/attachments/by-parent?parentId=np");
  ASSERT_TRUE(empty.has_value());
  // No attachments under an unsent page is a definite answer, so the result is an empty array
  // rather than no answer.
  EXPECT_EQ(body_json(*empty), Json::array());
  ASSERT_TRUE(store().set_local_only(true).has_value());
  // The same parent that went unanswered above is answered once the account has no node.
  ASSERT_TRUE(read("/v1/attachments/by-parent?parentId=elsewhere").has_value());
}

}  // namespace
}  // namespace q7::sync::test
