// Offline edits end to end: requests handed to the sync service's hooks as the proxy hands them, with
// the sync API the program uses, pushed by the running engine to the simulated node once it is back;
// failed operations and conflicts steered through the sync control routes.
#include "service_fixture.h"
#include "sync/api/control.h"
#include "sync/api/hooks.h"

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;
namespace json = kernel::json;

// Each test starts offline, so edits are answered locally and wait in the queue. Setting net_ to
// Online lets the running engine push them, and the tests then compare the queue, the simulated
// node and the control routes.
class OfflineEditsEndToEnd : public ServiceFixture {
 protected:
  OfflineEditsEndToEnd() {
    net_.set(kernel::NetState::Offline);
    seed_workspace();
    sim_.put_at("WORKSPACE", "w", Json{{"name", "W"}}, 1);
    sim_.put_at("PAGE", "p1", Json{{"id", "p1"}, {"title", "Old"}, {"updatedAt", 1'700'000'000'000}}, 3);
    sim_.put_at("PROJECTTASK", "t1", Json{{"id", "t1"}, {"title", "Task"}}, 2);
  }

  HttpResponse edit(SyncService& service, std::string method, std::string uri, std::string body) {
    // The same window id as in the tests' put_served calls, which store the copy a window was
    // shown.
    const kernel::Headers headers{{"x-ostrel-window", "win-1"}, {"content-type", "application/json"}};
    auto answer = on_rt(service.offline_write(kernel::RequestCtx{kernel::window_from(headers)}, method, kernel::Target(uri),
                                              headers, std::move(body)));
    EXPECT_TRUE(answer.has_value()) << uri;
    // A missing answer becomes a 599, so a caller that checks the status fails there and never
    // reads an empty optional.
    return answer ? std::move(*answer) : kernel::text_response(599, "");
  }
  // One control route of the service, as the program's pass-through hands it over.
  Json control(SyncService& service, std::string method, std::string target, std::string body = {}) {
    auto router = std::make_shared<kernel::Router>(api::control_router(service.handle()));
    kernel::IncomingRequest request;
    request.http.method = std::move(method);
    request.http.target = std::move(target);
    if (!body.empty()) {
      request.http.headers.add("content-type", "application/json");
      request.http.headers.add("content-length", std::to_string(body.size()));
      request.http.body = kernel::stream_from_bytes(body);
    } else {
      // Without a body the request carries an empty string and no content headers, as the GET
      // routes are called.
      request.http.body = std::string();
    }
    HttpResponse res = on_rt(router->handle(std::move(request)));
    EXPECT_LT(res.status, 300) << target << " " << std::get<std::string>(res.body);
    auto parsed = json::parse(std::get<std::string>(res.body));
    // An answer that is not JSON comes back as null, which fails the caller's comparison.
    return parsed ? *parsed : Json();
  }
  // Counts the writes that took effect: one refused through fail_next is not among them.
  std::size_t writes_to(std::string_view method, std::string_view target) {
    std::size_t n = 0;
    for (const auto& w : sim_.writes()) n += w.method == method && w.target == target ? 1 : 0;
    return n;
  }
  bool queue_empty() {
    auto ops = store().queue().ops();
    // A queue that cannot be read counts as not empty, so wait_until goes on waiting and does not
    // pass by mistake.
    return ops && ops->empty();
  }
  std::optional<std::int64_t> seq_of(std::string_view entity_id, store::OpState state) {
    for (const auto& op : queued_ops()) {
      if (op.entity_id == entity_id && op.state == state) return op.seq;
    }
    return std::nullopt;
  }
};

TEST_F(OfflineEditsEndToEnd, AnOfflinePageEditReachesTheNodeOnceWithItsBeforeCopy) {
  // The copy the window was shown becomes the edit's before. It has no updatedAt, unlike the
  // node's page, so the exact comparison below tells the two apart.
  ASSERT_TRUE(store().caches().put_served("win-1", "PAGE", "p1", Json{{"id", "p1"}, {"title", "Old"}}));
  auto service = start_server();
  auto answer = edit(service, "PATCH", "/v1/pages/p1", R"({"title":"Mine"})");
  ASSERT_EQ(answer.status, 200);
  ASSERT_EQ(queued_ops().size(), 1u);
  EXPECT_EQ(queued_ops()[0].data->at("before"), (Json{{"id", "p1"}, {"title", "Old"}}));

  net_.set(kernel::NetState::Online);
  ASSERT_TRUE(wait_until([&] { return queue_empty(); }));
  EXPECT_EQ(writes_to("PATCH", "/v1/pages/p1"), 1u);
  EXPECT_EQ(sim_.entity("PAGE", "p1")->data["title"], "Mine");
}

TEST_F(OfflineEditsEndToEnd, AFailedOperationIsRetriedAndAnotherDiscarded) {
  // Each refusal is used up by one request, so the first push of either edit fails with 422 and a
  // later retry gets through.
  sim_.fail_next("PATCH", "/v1/pages/p1", 422, R"({"message":"нет"})");
  sim_.fail_next("PATCH", "/v1/project/task/t1", 422, R"({"message":"нет"})");
  auto service = start_server();
  ASSERT_EQ(edit(service, "PATCH", "/v1/pages/p1", R"({"title":"Mine"})").status, 200);
  ASSERT_EQ(edit(service, "PATCH", "/v1/project/task/t1", R"({"title":"Lost"})").status, 200);
  net_.set(kernel::NetState::Online);
  ASSERT_TRUE(wait_until([&] {
    return seq_of("p1", store::OpState::Failed) && seq_of("t1", store::OpState::Failed);
  }));
  // The control routes name operations by seq, so both are taken while the operations are still in
  // the queue as failed.
  const auto page = *seq_of("p1", store::OpState::Failed);
  const auto task = *seq_of("t1", store::OpState::Failed);

  // Discard is given an object with one seq, retry below a bare array of them; each answers with
  // the number it acted on.
  EXPECT_EQ(control(service, "POST", "/desktop/sync/queue/discard", R"({"seq":)" + std::to_string(task) + "}"),
            (Json{{"discarded", 1}}));
  EXPECT_EQ(control(service, "POST", "/desktop/sync/queue/retry", "[" + std::to_string(page) + "]"),
            (Json{{"retried", 1}}));
  // Empty only once the discarded edit is gone and the retried one has been accepted.
  ASSERT_TRUE(wait_until([&] { return queue_empty(); }));
  EXPECT_EQ(sim_.entity("PAGE", "p1")->data["title"], "Mine");
  EXPECT_EQ(sim_.entity("PROJECTTASK", "t1")->data["title"], "Task");
  // The discarded edit never reached the task (its one try was refused before it took effect).
  EXPECT_EQ(writes_to("PATCH", "/v1/project/task/t1"), 0u);
  EXPECT_EQ(writes_to("PATCH", "/v1/pages/p1"), 1u);
  // The local copy has to read "Task" as well, not the discarded "Lost".
  EXPECT_EQ(json::get_str(store().entities().entity("PROJECTTASK", "t1").value()->data, "title"), "Task");
  EXPECT_EQ(control(service, "GET", "/desktop/sync/queue"), (Json{{"ops", Json::array()}}));
}

TEST_F(OfflineEditsEndToEnd, AConflictWithTheNodesNewerCopyIsResolved) {
  ASSERT_TRUE(store().caches().put_served("win-1", "PAGE", "p1", Json{{"id", "p1"}, {"title", "Old"}}));
  // The node's title moves on at version 4 while the window still holds "Old", so an edit of the
  // same title meets a change it was not made on.
  sim_.put_at("PAGE", "p1", Json{{"id", "p1"}, {"title", "Node edit"}}, 4);
  auto service = start_server();
  ASSERT_EQ(edit(service, "PATCH", "/v1/pages/p1", R"({"title":"Mine"})").status, 200);
  net_.set(kernel::NetState::Online);
  // An operation in conflict stays in the queue, so the test waits for its state and not for an
  // empty queue.
  ASSERT_TRUE(wait_until([&] { return seq_of("p1", store::OpState::Conflict).has_value(); }));

  Json listed = control(service, "GET", "/desktop/sync/conflicts");
  ASSERT_EQ(listed["conflicts"].size(), 1u);
  const Json entry = listed["conflicts"][0];
  EXPECT_EQ(entry["entityId"], "p1");
  EXPECT_EQ(entry["kind"], "both_edited");
  Json status = control(service, "GET", "/desktop/sync/status");
  EXPECT_EQ(status["phase"], "BOOTSTRAP_DONE");

  // The id is taken from the listing and written into the path as JSON text, which for a number is
  // its bare digits.
  Json resolved = control(service, "POST", "/desktop/sync/conflicts/" + entry["id"].dump() + "/resolve",
                          R"({"choice":"keep_mine"})");
  EXPECT_EQ(resolved["resolved"], true);
  // Choosing keep_mine sends the held edit after all: the queue drains and "Mine" replaces "Node
  // edit" on the node.
  ASSERT_TRUE(wait_until([&] { return queue_empty(); }));
  EXPECT_EQ(sim_.entity("PAGE", "p1")->data["title"], "Mine");
  EXPECT_EQ(control(service, "GET", "/desktop/sync/conflicts")["conflicts"], Json::array());
}

}  // namespace
}  // namespace q7::sync::test
