// A page made while the node is away, end to end: handed to the sync service's write hook as the proxy
// hands it, answered as the node would answer it, and pushed once by the running engine when the node
// is back, after which the node holds the page under its id and the local copy carries the node's
// version.
#include "service_fixture.h"
#include "kernel/router.h"
#include "sync/api/hooks.h"

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;
namespace json = kernel::json;

class OfflineCreationEndToEnd : public ServiceFixture {
 protected:
  OfflineCreationEndToEnd() {
    net_.set(kernel::NetState::Offline);
    seed_workspace();
    sim_.put_at("WORKSPACE", "w", Json{{"name", "W"}}, 1);
    sim_.put_at("FOLDER", "f1", Json{{"id", "f1"}, {"name", "Folder"}}, 1);
  }

  HttpResponse write(SyncService& service, std::string uri, std::string body, kernel::Headers headers = {}) {
    headers.add("content-type", "application/json");
    auto answer = on_rt(service.offline_write(kernel::RequestCtx{}, "POST", kernel::Target(uri), headers, std::move(body)));
    EXPECT_TRUE(answer.has_value()) << uri;
    return answer ? std::move(*answer) : kernel::text_response(599, "");
  }
  std::size_t pushes_of(std::string_view id) {
    std::size_t n = 0;
    for (const auto& record : sim_.pushed()) n += json::get_str(record, "entityId") == id ? 1 : 0;
    return n;
  }
};

TEST_F(OfflineCreationEndToEnd, APageMadeOfflineReachesTheNodeOnceAndKeepsItsId) {
  auto service = start_server();
  const kernel::Headers once{{"idempotency-key", "5b1c2d3e-0000-4000-8000-0000000000bb"}};
  const HttpResponse answer = write(service, "/v1/pages/ui", R"({"parentId":"f1","title":"Заметки"})", once);
  ASSERT_EQ(answer.status, 201);
  auto parsed = json::parse(std::get<std::string>(answer.body));
  ASSERT_TRUE(parsed && parsed->is_object());
  const std::string id(json::get_str(*parsed, "id").value_or(""));
  ASSERT_FALSE(id.empty());
  // The interface's retry of the same request while still offline changes nothing.
  EXPECT_EQ(write(service, "/v1/pages/ui", R"({"parentId":"f1","title":"Заметки"})", once).status, 201);
  ASSERT_EQ(queued_ops().size(), 1u);

  // While offline the page reads back from the local copy as the node's page answer.
  auto read = on_rt(service.offline_read(kernel::RequestCtx{}, "GET", kernel::Target("/v1/pages/" + id), {}));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json::parse(std::get<std::string>(read->body)).value()["title"], "Заметки");

  net_.set(kernel::NetState::Online);
  ASSERT_TRUE(wait_until([&] { return queued_ops().empty(); }));
  EXPECT_EQ(pushes_of(id), 1u);
  auto on_node = sim_.entity("PAGE", id);
  ASSERT_TRUE(on_node.has_value());
  EXPECT_EQ(on_node->data["title"], "Заметки");
  EXPECT_EQ(on_node->data["parentId"], "f1");
  ASSERT_TRUE(wait_until([&] {
    auto local = store().entities().entity("PAGE", id);
    return local && *local && (*local)->version == on_node->version;
  }));
}

}  // namespace
}  // namespace q7::sync::test
