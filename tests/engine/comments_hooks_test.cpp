// Comments through the sync service's hooks against the simulated node: a comment written while the
// node is away shows in the node's own thread answer, marked pending, until the engine has taken it
// to the node; then the node's answer shows it once, without the mark.
#include "service_fixture.h"
#include "support/raw_socket.h"
#include "sync/api/hooks.h"

namespace q7::sync::test {
namespace {

namespace json = kernel::json;

class CommentsThroughHooks : public ServiceFixture {
 protected:
  CommentsThroughHooks() = default;

  std::string node_thread(std::string_view target) {
    q7::test::RawClient client(node_.port());
    client.send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target));
    auto answer = client.answer();
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? answer->body : std::string();
  }
};

TEST_F(CommentsThroughHooks, AnOfflineCommentIsPendingInTheNodesThreadUntilTheNodeHasIt) {
  net_.set(kernel::NetState::Offline);
  seed_workspace();
  sim_.put_at("WORKSPACE", "w", Json{{"name", "W"}}, 1);
  sim_.put_at("PAGE", "p1", Json{{"id", "p1"}, {"parentId", "w"}, {"title", "Old"}}, 3);
  auto service = start_server();
  const kernel::RequestCtx window{std::string("win-1")};
  const std::string target = "/v1/comments/tree2?parentId=p1&page=1&limit=20";

  auto written = on_rt(service.offline_write(window, "POST", kernel::Target("/v1/comments"), kernel::Headers{},
                                             R"({"parentId":"p1","text":"<p>Написано без сети</p>"})"));
  ASSERT_TRUE(written.has_value());
  ASSERT_EQ(written->status, 200);
  const std::string id = json::parse(std::get<std::string>(written->body)).value()["id"];

  // The node does not have it yet: its answer gets the comment, marked pending.
  const std::string before = node_thread(target);
  ASSERT_EQ(json::parse(before).value()["total"], 0);
  auto amended = service.amend_read(window, "GET", kernel::Target(target), before);
  ASSERT_TRUE(amended.has_value());
  const Json pending = json::parse(*amended).value();
  ASSERT_EQ(pending["items"].size(), 1u);
  EXPECT_EQ(pending["items"][0]["id"], id);
  EXPECT_EQ(pending["items"][0]["pending"], true);
  EXPECT_EQ(pending["items"][0]["text"], "<p>Написано без сети</p>");
  EXPECT_EQ(pending["total"], 1);
  EXPECT_EQ(pending["totalPages"], 1);
  // Only reads are amended.
  EXPECT_FALSE(service.amend_read(window, "POST", kernel::Target(target), before).has_value());

  // Back online: the engine takes the creation to the node.
  net_.set(kernel::NetState::Online);
  ASSERT_TRUE(wait_until([&] { return store().queue().ops().value().empty(); }));
  ASSERT_TRUE(sim_.entity("COMMENT", id).has_value());

  const std::string after = node_thread(target);
  auto kept = service.amend_read(window, "GET", kernel::Target(target), after);
  const Json shown = json::parse(kept ? *kept : after).value();
  ASSERT_EQ(shown["items"].size(), 1u);
  EXPECT_EQ(shown["items"][0]["id"], id);
  EXPECT_FALSE(shown["items"][0].contains("pending"));
  EXPECT_EQ(shown["total"], 1);
}

}  // namespace
}  // namespace q7::sync::test
