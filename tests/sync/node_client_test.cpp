// The node client against the simulated node: what every request carries, what each answer means,
// the feed and snapshot read from a node that keeps entities, and ranged content reads.
#include "node_fixture.h"
#include "node_client/client.h"
#include "sync/node/wire.h"

#include <gtest/gtest.h>

#include <set>

namespace q7::sync::test {
namespace {

using q7::test::SimResponse;
using q7::test::SimScript;

// Folds the result into one word so that tables of cases can compare strings. Errors come first,
// then the wait in milliseconds; whatever is left reads as "Page", so a new alternative in the
// result type needs its own branch here.
std::string describe_changes(const std::expected<node::ChangesResult, Error>& r) {
  if (!r) return describe(r.error());
  if (auto* w = std::get_if<node::Wait>(&*r)) return fmt::format("Wait {}", w->ms);
  if (std::holds_alternative<node::CursorUnknown>(*r)) return "CursorUnknown";
  return "Page";
}

// The snapshot counterpart of describe_changes, with "Restart" for an answer that makes the client
// begin the snapshot again. The same rule holds for new alternatives: without a branch they read
// as "Page".
std::string describe_snapshot(const std::expected<node::SnapshotResult, Error>& r) {
  if (!r) return describe(r.error());
  if (auto* w = std::get_if<node::Wait>(&*r)) return fmt::format("Wait {}", w->ms);
  if (std::holds_alternative<node::SnapshotRestart>(*r)) return "Restart";
  return "Page";
}

// Drops the value of a success and keeps the error, so results of different types fit into one
// list of strings.
template <class T>
std::string error_word(const std::expected<T, Error>& r) {
  return r ? std::string("ok") : describe(r.error());
}

// Keeps the order and any repeats as received, so a comparison also proves that parents come first
// and that one entity can appear twice in a feed page.
std::vector<std::string> ids_of(const std::vector<store::Entity>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.entity_type + ":" + e.id);
  return out;
}

using NodeRemote = NodeFixture;

// The cursor request stands in for the others as the simplest one. The device id travels twice, in
// the query and in a header, and both must agree.
TEST_F(NodeRemote, RequestsCarryDeviceIdBearerAndNodeHeaders) {
  auto cursor = run(remote_->snapshot_cursor());
  ASSERT_TRUE(cursor.has_value()) << cursor.error().message();
  auto r = last();
  EXPECT_EQ(r.path, "/v1/sync/cursor");
  EXPECT_EQ(r.query_value("deviceId"), std::string(kDevice));
  EXPECT_EQ(r.header("x-device-id"), kDevice);
  EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(r.header("x-ostrel-client"), "desktop");
  EXPECT_EQ(r.header("user-agent"), "q7-desktop/0.1.0");
}

// A missing token does not stop the request, unlike a missing server or a token that belongs to
// another node.
TEST_F(NodeRemote, WithoutTokenTheRequestGoesWithoutAuthorization) {
  session_->token.reset();
  ASSERT_TRUE(run(remote_->snapshot_cursor()).has_value());
  EXPECT_FALSE(last().header("authorization").has_value());
  EXPECT_EQ(last().header("x-device-id"), kDevice);
}

TEST_F(NodeRemote, WithoutServerEveryOperationIsOfflineBeforeAnyRequest) {
  session_->node.reset();
  // send_op is tried with both an entity update and an Http operation, which carries its own path
  // in the data, so neither kind can get past the check for a server.
  store::Op http_op;
  http_op.op_id = "o";
  http_op.operation = store::Operation::Http;
  http_op.data = Json{{"path", "/v1/pages/p"}};
  store::Op update;
  update.entity_type = "PAGE";
  update.entity_id = "p";
  const std::vector<std::string> results = {
      describe_changes(run(remote_->changes(0, 500))),
      error_word(run(remote_->snapshot_cursor())),
      describe_snapshot(run(remote_->snapshot_page(50, 0, std::nullopt))),
      error_word(run(remote_->get_json("/v1/pages/p"))),
      describe(run(remote_->send_op(update, {}, std::nullopt))),
      describe(run(remote_->send_op(http_op, {}, std::nullopt))),
      error_word(run(remote_->download("a"))),
  };
  for (const auto& r : results) EXPECT_EQ(r, "Offline");
  // The count of zero proves that Offline was decided before anything went out, and is not the
  // result of a failed connection.
  EXPECT_EQ(node_.request_count(), 0u);
}

// The session records which node issued the token. When that differs from the current node the
// whole request is held back as Offline; it is not sent without the token.
TEST_F(NodeRemote, TokenOfAnotherNodeIsNeverSent) {
  session_->token_node = "https://other.example/";
  auto r = run(remote_->snapshot_cursor());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<error::Offline>());
  EXPECT_EQ(node_.request_count(), 0u);
}

TEST_F(NodeRemote, TransportFailuresAreOffline) {
  sim_.drop_next("GET", "/v1/sync/cursor");
  auto dropped = run(remote_->snapshot_cursor());
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(describe(dropped.error()), "Offline");

  ASSERT_TRUE(run(remote_->snapshot_cursor()).has_value());  // a kept-alive connection now
  // The successful request just before leaves an open connection, so this break hits a reused one
  // and must still be reported as Offline.
  sim_.break_next("GET", "/v1/sync/cursor");
  auto broken = run(remote_->snapshot_cursor());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(describe(broken.error()), "Offline");

  // Refusing connections comes last, because no later request in this test would get through.
  node_.refuse_connections();
  auto refused = run(remote_->snapshot_cursor());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(describe(refused.error()), "Offline");
}

// Retry-After is read as seconds: "7" becomes 7000 ms. A date is not used, even one in the future,
// so the snapshot falls back to its own default of 6000 ms. Each busy answer serves one request,
// which is why the third call gets a page.
TEST_F(NodeRemote, BusyAndSlowNodes) {
  sim_.busy_next("GET", "/v1/sync/changes", "7");
  sim_.busy_next("GET", "/v1/sync/full", "Fri, 01 Jan 2100 00:00:00 GMT");
  EXPECT_EQ(describe_changes(run(remote_->changes(0, 500))), "Wait 7000");
  EXPECT_EQ(describe_snapshot(run(remote_->snapshot_page(50, 0, std::nullopt))), "Wait 6000");
  EXPECT_EQ(describe_changes(run(remote_->changes(0, 500))), "Page");

  // A node that stays silent past the client's read time-out is no network.
  auto settings = node_client_settings();
  // The limit of 100 ms lies far below the node's two seconds of silence, so the time-out is
  // certain to come first.
  settings.read_timeout = std::chrono::milliseconds(100);
  // This remote needs an HTTP client of its own, as the time-out belongs to the client's settings.
  // The factory captures the settings by value, so it does not depend on the local variable when
  // the client is created later.
  auto impatient = std::make_shared<node::HttpRemote>(
      std::string(kDevice), kernel::Http::lazy([settings] { return node_client::create(settings); }),
      std::make_shared<node::KernelAuth>(session_));
  sim_.slow("/v1/sync/cursor", std::chrono::seconds(2));
  auto late = run(impatient->snapshot_cursor());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(describe(late.error()), "Offline");
  sim_.slow("/v1/sync/cursor", std::chrono::milliseconds(0));
  // The same client works again once the delay is gone, so a time-out does not leave it unusable.
  EXPECT_TRUE(run(impatient->snapshot_cursor()).has_value());
}

TEST_F(NodeRemote, FeedStatusesMapToResults) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> retry_after;
    std::string body;
    std::string expected;
  };
  // The feed's default wait is 5000 ms, used when Retry-After is absent or is a date. A leading
  // plus is accepted, so "+2" gives 2000. Status 409 says that the node no longer knows the
  // cursor, and other failures keep their number.
  const std::vector<Case> cases = {
      {409, std::nullopt, "", "CursorUnknown"},
      {429, std::nullopt, "", "Wait 5000"},
      {429, "7", "", "Wait 7000"},
      {429, "+2", "", "Wait 2000"},
      {429, "Wed, 21 Oct 2015 07:28:00 GMT", "", "Wait 5000"},
      {500, std::nullopt, "boom", "Server 500"},
      {404, std::nullopt, "", "Server 404"},
      // An answer that is not JSON keeps its own status.
      {200, std::nullopt, "<html>", "Server 200"},
  };
  for (const auto& c : cases) {
    SimResponse resp = SimResponse::text(c.status, c.body);
    if (c.retry_after) resp.headers.add("Retry-After", *c.retry_after);
    node_.script(SimScript{"GET", "/v1/sync/changes", resp});
    EXPECT_EQ(describe_changes(run(remote_->changes(0, 500))), c.expected) << c.status;
  }
}

// Status 410 means Restart only when the answer carries the keyset header; without it, it is an
// ordinary server error. The default wait here is 6000 ms, not the 5000 of the feed.
TEST_F(NodeRemote, SnapshotStatusesMapToResults) {
  struct Case {
    std::uint16_t status;
    bool keyset_header;
    std::optional<std::string> retry_after;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {429, false, std::nullopt, "Wait 6000"}, {429, true, "3", "Wait 3000"},
      {410, true, std::nullopt, "Restart"},    {410, false, std::nullopt, "Server 410"},
      {500, true, std::nullopt, "Server 500"}, {403, false, std::nullopt, "Server 403"},
  };
  for (const auto& c : cases) {
    SimResponse resp = SimResponse::text(c.status, "x");
    if (c.keyset_header) resp.headers.add("x-sync-keyset", "1");
    if (c.retry_after) resp.headers.add("Retry-After", *c.retry_after);
    node_.script(SimScript{"GET", "/v1/sync/full", resp});
    EXPECT_EQ(describe_snapshot(run(remote_->snapshot_page(50, 0, std::nullopt))), c.expected) << c.status;
  }
}

// The result has two layers: the outer one holds an error, the inner one is empty when the node
// answers that the object cannot be read. 403, 404 and 410 give a success with nothing inside,
// while 502 stays an error with the status and body in its message.
TEST_F(NodeRemote, GetJsonTreatsGoneAsUnreadable) {
  sim_.put("PAGE", "p1", Json{{"title", "T"}});
  auto page = run(remote_->get_json("/v1/pages/p1"));
  ASSERT_TRUE(page.has_value() && page->has_value());
  EXPECT_EQ((**page)["title"], "T");
  for (std::uint16_t status : {403, 404, 410}) {
    sim_.fail_next("GET", "/v1/pages/p1", status);
    auto none = run(remote_->get_json("/v1/pages/p1"));
    ASSERT_TRUE(none.has_value()) << status;
    EXPECT_FALSE(none->has_value()) << status;
  }
  sim_.fail_next("GET", "/v1/pages/p1", 502, "bad gateway");
  auto failed = run(remote_->get_json("/v1/pages/p1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "сервер ответил 502: bad gateway");
}

TEST_F(NodeRemote, ErrorTextKeepsThreeHundredCharacters) {
  std::string body;
  for (int i = 0; i < 500; ++i) body += "ж";  // two bytes each
  sim_.fail_next("GET", "/v1/sync/cursor", 500, body);
  auto r = run(remote_->snapshot_cursor());
  ASSERT_FALSE(r.has_value());
  auto* server = r.error().get<error::Server>();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status_code, 500);
  EXPECT_EQ(server->body, node::first_chars(body, 300));
  // The limit counts characters, not bytes: 300 letters of two bytes each are 600 bytes. A cut at
  // 300 bytes would keep just 150 letters.
  EXPECT_EQ(server->body.size(), 600u);
}

TEST_F(NodeRemote, FeedPagesFollowTheNode) {
  sim_.put("WORKSPACE", "w1", Json{{"name", "W"}});
  sim_.put("PAGE", "p1", Json{{"title", "One"}, {"workspaceId", "w1"}});
  sim_.put("PAGE", "p2", Json{{"title", "Two"}, {"workspaceId", "w1"}});

  // Three changes are waiting and the limit is two, so the page ends at p1, reports more, and its
  // cursor is the sequence number of the last change it holds.
  auto first = run(remote_->changes(0, 2));
  ASSERT_TRUE(first.has_value());
  auto* page = std::get_if<node::ChangePage>(&*first);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(ids_of(page->entities), (std::vector<std::string>{"WORKSPACE:w1", "PAGE:p1"}));
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->cursor, 2);
  EXPECT_EQ(remote_->feed_cursor(), 2);

  sim_.remove("PAGE", "p1");
  // From here on the node sends an entity's data as JSON text. The title check below passes only
  // if the client parses that text back into an object.
  sim_.set_feed_data_as_text(true);
  sim_.patch("PAGE", "p2", Json{{"title", "Zwei"}});
  // The cursor is read from the first page before the pointer is set to the second one. The feed
  // is a log, so this page shows p2 as created, p1 as deleted, and p2 again as patched to version
  // 2.
  auto second = run(remote_->changes(page->cursor, 500));
  ASSERT_TRUE(second.has_value());
  page = std::get_if<node::ChangePage>(&*second);
  ASSERT_NE(page, nullptr);
  ASSERT_EQ(ids_of(page->entities), (std::vector<std::string>{"PAGE:p2", "PAGE:p1", "PAGE:p2"}));
  EXPECT_FALSE(page->more);
  EXPECT_TRUE(page->entities[1].deleted);
  EXPECT_EQ(page->entities[2].data["title"], "Zwei");
  EXPECT_EQ(page->entities[2].version, 2);
  EXPECT_EQ(page->cursor, sim_.now_seq());
  EXPECT_EQ(remote_->feed_cursor(), sim_.now_seq());

  sim_.forget_feed_before(sim_.now_seq());
  // Cursor 1 lies before the part of the feed the node still keeps, so the client cannot go on
  // from it. A cursor at the newest change misses nothing and still gets a page.
  EXPECT_EQ(describe_changes(run(remote_->changes(1, 500))), "CursorUnknown");
  EXPECT_EQ(describe_changes(run(remote_->changes(sim_.now_seq(), 500))), "Page");
}

// A workspace with a folder, a page inside it, an attachment on the page and a role: the snapshot
// nests them and the client unfolds them parents first.
void seed_tree(q7::test::SimSync& sim) {
  sim.put("WORKSPACE", "w1", Json{{"name", "W"}});
  // The parent is named by a different key for each type: parentId for folders and attachments,
  // folderId for pages, and just workspaceId for the role. The unfolded entities must still end up
  // with the right parent_id.
  sim.put("FOLDER", "f1", Json{{"name", "F"}, {"parentId", "w1"}, {"workspaceId", "w1"}});
  sim.put("PAGE", "p1", Json{{"title", "P"}, {"folderId", "f1"}, {"workspaceId", "w1"}});
  sim.put("ATTACHMENT", "a1", Json{{"fileName", "a.txt"}, {"parentId", "p1"}, {"workspaceId", "w1"}});
  sim.put("ROLE", "r1", Json{{"role", "OWNER"}, {"workspaceId", "w1"}});
  // Two bare workspaces bring the top level to three elements and the whole tree to seven
  // entities, the numbers the paging tests count on.
  sim.put("WORKSPACE", "w2", Json{{"name", "W2"}});
  sim.put("WORKSPACE", "w3", Json{{"name", "W3"}});
}

TEST_F(NodeRemote, SnapshotByKeysetUnfoldsTheTree) {
  seed_tree(sim_);
  // The limit counts top-level elements, not entities. Two of them bring six entities here: w1
  // with the four below it, then w2.
  auto first = run(remote_->snapshot_page(2, 0, std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto* page = std::get_if<node::SnapshotPage>(&*first);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->keyset);
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->next_after, "w2");
  EXPECT_EQ(page->next_offset, 2u);
  EXPECT_EQ(ids_of(page->entities), (std::vector<std::string>{"WORKSPACE:w1", "FOLDER:f1", "PAGE:p1",
                                                              "ATTACHMENT:a1", "ROLE:r1", "WORKSPACE:w2"}));
  EXPECT_EQ(page->entities[2].parent_id, "f1");
  EXPECT_EQ(page->entities[2].workspace_id, "w1");
  EXPECT_EQ(page->entities[3].parent_id, "p1");
  // Children leave the parent's data once they are entities of their own, otherwise the tree would
  // be stored twice.
  EXPECT_FALSE(page->entities[0].data.contains("children"));

  // Both the offset and the last id are passed on; with a keyset node the id decides where the
  // page begins, so w3 follows w2.
  auto second = run(remote_->snapshot_page(200, page->next_offset, page->next_after));
  ASSERT_TRUE(second.has_value());
  page = std::get_if<node::SnapshotPage>(&*second);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(ids_of(page->entities), (std::vector<std::string>{"WORKSPACE:w3"}));
  EXPECT_FALSE(page->more);
  EXPECT_EQ(last().query_value("afterId"), "w2");
  EXPECT_EQ(last().query_value("limit"), "200");
  EXPECT_EQ(last().query_value("depth"), "64");
  EXPECT_EQ(last().query_value("includeRelated"), "true");
  EXPECT_EQ(last().query_value("keyset"), "true");

  sim_.restart_snapshot();
  EXPECT_EQ(describe_snapshot(run(remote_->snapshot_page(200, 2, "w2"))), "Restart");
}

TEST_F(NodeRemote, SnapshotByOffsetWhenTheNodeHasNoKeyset) {
  seed_tree(sim_);
  sim_.set_keyset(false);
  std::uint64_t offset = 0;
  std::set<std::string> seen;
  int pages = 0;
  // The step counts the last page too. The first page holds w1 and w2 and is full, so more stays
  // true; the second holds w3 alone and ends the loop with pages at 2.
  for (bool more = true; more; ++pages) {
    auto r = run(remote_->snapshot_page(2, offset, std::nullopt));
    ASSERT_TRUE(r.has_value());
    auto* page = std::get_if<node::SnapshotPage>(&*r);
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(page->keyset);
    for (const auto& e : page->entities) seen.insert(e.id);
    more = page->more;
    offset = page->next_offset;
    // Stops the loop if the client keeps reporting more pages, so a paging error fails the test
    // instead of hanging it.
    ASSERT_LT(pages, 5);
  }
  // Three top-level elements in pages of two: a full page asks for one more.
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen.size(), 7u);
}

TEST_F(NodeRemote, QueryValuesArrivePercentEncoded) {
  // The id holds characters that have a meaning in a query. Without encoding, the value would end
  // at the first "&" and arrive as "a".
  auto r = run(remote_->snapshot_page(50, 0, std::string("a&b=c d/é")));
  ASSERT_TRUE(r.has_value());
  auto req = last();
  EXPECT_EQ(req.query_value("afterId"), "a&b=c d/é");
  // The raw query shows the exact form: a space is sent as %20, not as a plus, and "é" as its two
  // UTF-8 bytes C3 A9.
  EXPECT_NE(req.query.find("afterId=a%26b%3Dc%20d%2F%C3%A9"), std::string::npos) << req.query;

  auto strange =
      std::make_shared<node::HttpRemote>("dev&x=1", http_, std::make_shared<node::KernelAuth>(session_));
  ASSERT_TRUE(run(strange->changes(-3, 500)).has_value());
  req = last();
  EXPECT_EQ(req.query_value("deviceId"), "dev&x=1");
  EXPECT_EQ(req.query_value("cursorSeq"), "-3");
  // If the device id were not encoded, its "&x=1" would arrive as a parameter of its own.
  EXPECT_FALSE(req.query_value("x").has_value());
}

// The slash in the id must reach the node as %2F; a plain one would split the id into two path
// segments.
TEST_F(NodeRemote, RangedContentPieces) {
  sim_.put("ATTACHMENT", "a/1", Json{{"fileName", "f.bin"}});
  const std::string bytes = q7::test::pattern_bytes(0, 10);
  const std::int64_t version = sim_.set_content("a/1", bytes);

  auto dl = run(remote_->download("a/1"));
  ASSERT_TRUE(dl.has_value());
  EXPECT_EQ(node_.request_count(), 0u);  // prepared, not sent
  // Both ends of the range are inclusive, so 0 to 3 asks for four bytes and matches substr(0, 4).
  auto piece = run((*dl)->piece(0, 3));
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->status, 206);
  EXPECT_EQ(piece->headers.get("content-range"), "bytes 0-3/10");
  EXPECT_EQ(piece->headers.get("x-attachment-version"), std::to_string(version));
  auto got = run(node::read_piece(*piece, "a/1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes.substr(0, 4));
  EXPECT_EQ(last().path, "/v1/attachments/a%2F1/content");
  EXPECT_EQ(last().header("range"), "bytes=0-3");
  EXPECT_EQ(last().header("authorization"), "Bearer " + std::string(kToken));

  // The content has ten bytes, 0 to 9, so a range from 10 starts just past the end. The 416 comes
  // back as a response and not as an error, and its content-range still tells the full size.
  auto past = run((*dl)->piece(10, 20));
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->headers.get("content-range"), "bytes */10");
}

// The body breaks off after 40 of 100 bytes. Under 206 those 40 are returned as the start of the
// requested range. Under 200 the same break gives Offline and no bytes.
TEST_F(NodeRemote, BrokenPieceKeepsWhatArrivedOnlyForPartialContent) {
  sim_.set_content("a1", std::string(100, 'x'));
  for (std::uint16_t status : {206, 200}) {
    SimResponse cut = SimResponse::text(status, std::string(100, 'x'));
    // The break comes right behind the head, often before the client has handed the head over.
    cut.cut_after = 40;
    node_.script(SimScript{"GET", "/v1/attachments/a1/content", cut});
    auto dl = run(remote_->download("a1"));
    ASSERT_TRUE(dl.has_value());
    auto piece = run((*dl)->piece(0, 99));
    // The head has arrived, so asking for the piece succeeds; the break shows up when read_piece
    // takes in the body.
    ASSERT_TRUE(piece.has_value()) << status << " " << piece.error().message();
    auto got = run(node::read_piece(*piece, "a1"));
    if (status == 206) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), 40u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().is<error::Offline>());
    }
  }
}

TEST_F(NodeRemote, TokensTheNodeRefusesGiveServerErrors) {
  q7::test::SimAuth auth(node_);
  sim_.require_token(&auth);
  auto refused = run(remote_->snapshot_cursor());
  ASSERT_FALSE(refused.has_value());
  // A refused token is an answer from the node, so it is a server error and not Offline.
  EXPECT_EQ(describe(refused.error()), "Server 401");
  // The new token is set on the shared session and the same remote uses it, so the token is looked
  // up for each request and not kept from construction.
  session_->token = auth.sign_in("u1").access_token;
  EXPECT_TRUE(run(remote_->snapshot_cursor()).has_value());
  // The simulated node holds a pointer to auth, a local of this test, so it is detached before
  // auth goes out of scope.
  sim_.require_token(nullptr);
}

}  // namespace
}  // namespace q7::sync::test
