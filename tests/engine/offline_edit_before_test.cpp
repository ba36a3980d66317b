// The state an offline edit was made on, as its operation keeps it: the members its check compares and
// the short ones, the long ones left out by name. Operations stored whole by an earlier version and
// those stored this way meet the same verdicts when the node is back, edits folded into them included.
#include "kernel/router.h"
#include "service_fixture.h"
#include "sync/api/hooks.h"

#include <string>
#include <vector>

namespace q7::sync::test {
namespace {

using kernel::HttpResponse;
namespace json = kernel::json;

// A long member, as a document's blocks are.
Json blocks(std::string_view mark) {
  Json out = Json::array();
  for (int i = 0; i < 100; ++i) out.push_back(Json{{"c", Json::array({1, 2, 3})}, {"t", mark}});
  return out;
}

Json task(std::string_view id) {
  return Json{{"blocks", blocks("a")}, {"id", id}, {"status", "open"}, {"title", "Old"}};
}

class OfflineEditBefore : public ServiceFixture {
 protected:
  OfflineEditBefore() {
    net_.set(kernel::NetState::Offline);
    seed_workspace();
    sim_.put_at("WORKSPACE", "w", Json{{"name", "W"}}, 1);
  }

  HttpResponse edit(SyncService& service, const std::string& id, std::string body) {
    const kernel::Headers headers{{"x-ostrel-window", "win-1"}, {"content-type", "application/json"}};
    auto answer = on_rt(service.offline_write(kernel::RequestCtx{kernel::window_from(headers)}, "PATCH",
                                              kernel::Target("/v1/project/task/" + id), headers, std::move(body)));
    EXPECT_TRUE(answer.has_value()) << id;
    return answer ? std::move(*answer) : kernel::text_response(599, "");
  }
  // A task the node and the local copy both have, its detail kept.
  void add_task(const std::string& id) {
    sim_.put_at("PROJECTTASK", id, task(id), 2);
    put_all(store(), {entity("PROJECTTASK", id, Json{{"id", id}, {"title", "Old"}}, "w", "w", 2)});
    ASSERT_TRUE(store().caches().put_detail("PROJECTTASK", id, 2, task(id)).has_value());
  }
  // The operation an earlier version stored for an edit: the whole detail as its before.
  void enqueue_whole(const std::string& id, std::string_view body) {
    store::Change c;
    c.operation = store::Operation::Http;
    c.entity_type = "PROJECTTASK";
    c.entity_id = id;
    c.workspace_id = "w";
    c.base_version = 2;
    c.data = Json{{"before", task(id)}, {"body", *json::parse(body)}, {"method", "PATCH"}, {"path", "/v1/project/task/" + id}};
    ASSERT_TRUE(store().queue().enqueue(std::move(c)).has_value());
  }
  std::string stored_data(const std::string& id) {
    for (const auto& op : queued_ops()) {
      if (op.entity_id == id) {
        auto text = main_conn(store())->query_one<std::string>(fmt::format("SELECT data FROM ops WHERE seq={}", op.seq));
        return text ? *text : std::string();
      }
    }
    return {};
  }
  bool settled(const std::string& id) {
    for (const auto& op : queued_ops()) {
      if (op.entity_id == id && op.state != store::OpState::Conflict) return false;
    }
    return true;
  }
  bool in_conflict(const std::string& id) {
    for (const auto& op : queued_ops()) {
      if (op.entity_id == id && op.state == store::OpState::Conflict) return true;
    }
    return false;
  }
};

TEST_F(OfflineEditBefore, AnEditKeepsTheComparedAndShortMembersAndEditsTheCopyInPlace) {
  add_task("t9");
  auto service = start_server();
  auto answer = edit(service, "t9", R"({"title":"Mine"})");
  ASSERT_EQ(answer.status, 200);
  auto shown = json::parse(std::get<std::string>(answer.body));
  ASSERT_TRUE(shown.has_value());
  Json expected = task("t9");
  expected["title"] = "Mine";
  expected["offline"] = true;
  expected["updatedAt"] = (*shown)["updatedAt"];
  EXPECT_EQ(*shown, expected);
  expected.erase("offline");
  EXPECT_EQ(*store().caches().detail("PROJECTTASK", "t9").value(), expected);

  auto data = json::parse(stored_data("t9"));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ((*data)["before"], (Json{{"id", "t9"}, {"status", "open"}, {"title", "Old"}}));
  EXPECT_EQ((*data)["beforeOmitted"], Json::array({"blocks"}));
}

TEST_F(OfflineEditBefore, WholeAndKeptStatesMeetTheSameVerdicts) {
  struct Case {
    std::string name;
    std::vector<std::string> edits;  // bodies, in order
    Json node;                       // what the node changed meanwhile
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"unchanged", {R"({"title":"Mine"})"}, Json::object(), false},
      {"title", {R"({"title":"Mine"})"}, Json{{"title", "Node"}}, true},
      {"blocks", {R"({"title":"Mine"})"}, Json{{"blocks", blocks("n")}}, false},
      {"status", {R"({"title":"Mine"})"}, Json{{"status", "done"}}, false},
      {"status-edited", {R"({"title":"Mine"})", R"({"status":"mine"})"}, Json{{"status", "done"}}, true},
      {"blocks-edited", {R"({"title":"Mine"})", R"({"blocks":[]})"}, Json{{"blocks", blocks("n")}}, true},
      {"blocks-edited-status", {R"({"title":"Mine"})", R"({"blocks":[]})"}, Json{{"status", "done"}}, false},
  };
  // The node's changes reach the program only through the check before each edit is sent: the feed
  // is read from where it stands and holds them back.
  ASSERT_TRUE(store().set_meta("cursor", std::to_string(sim_.now_seq())).has_value());
  sim_.hold_feed(true);
  for (const auto& c : cases) {
    for (const bool whole : {false, true}) add_task(c.name + (whole ? "-whole" : "-kept"));
  }
  auto service = start_server();
  for (const auto& c : cases) {
    for (const bool whole : {false, true}) {
      const std::string id = c.name + (whole ? "-whole" : "-kept");
      for (std::size_t i = 0; i < c.edits.size(); ++i) {
        if (whole && i == 0) {
          enqueue_whole(id, c.edits[i]);
        } else {
          ASSERT_EQ(edit(service, id, c.edits[i]).status, 200) << id;
        }
      }
      if (!c.node.empty()) {
        Json now = task(id);
        for (const auto& [key, value] : c.node.items()) now[key] = value;
        sim_.put_at("PROJECTTASK", id, now, 3);
      }
    }
  }
  net_.set(kernel::NetState::Online);
  for (const auto& c : cases) {
    for (const bool whole : {false, true}) {
      const std::string id = c.name + (whole ? "-whole" : "-kept");
      ASSERT_TRUE(wait_until([&] { return settled(id); })) << id;
      EXPECT_EQ(in_conflict(id), c.conflict) << id;
      if (!c.conflict) {
        EXPECT_EQ(sim_.entity("PROJECTTASK", id)->data["title"], "Mine") << id;
      }
    }
  }
}

}  // namespace
}  // namespace q7::sync::test
