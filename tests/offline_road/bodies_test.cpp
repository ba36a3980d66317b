// A window's write body that is not one JSON text, sent with the node away to every route that writes
// or reads a JSON body: the program answers 400 with the reader's own words, and neither queues nor
// stores anything.
#include "offline_road/road.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace q7::test::road {
namespace {

namespace json = kernel::json;

struct Route {
  std::string method;
  std::string target;
};

struct Body {
  std::string name;
  std::string bytes;
};

// Every live entity of the kinds these routes make or change, and the changed ones whatever their
// state: what the routes could have stored, as one text to compare.
std::string stored(const Instance& run) {
  auto store = sync::store::Store::open_read_only(run.account_folder() / "sync.db");
  if (!store) return "unreadable: " + store.error().message();
  std::string out;
  for (const char* type : {"FOLDER", "FORM", "PAGE", "PROJECTTASK", "COMMENT", "ATTACHMENT"}) {
    auto all = (*store)->entities().list(type, std::nullopt);
    if (!all) return "unreadable: " + all.error().message();
    out += fmt::format("{} {}\n", type, all->size());
    for (const auto& e : *all) out += e.id + " " + json::dump(e.data) + "\n";
  }
  for (auto [type, id] : {std::pair{"FOLDER", seed::kSubFolder}, std::pair{"ATTACHMENT", seed::kAttachment},
                          std::pair{"COMMENT", seed::kComment}}) {
    auto e = (*store)->entities().entity(type, id);
    if (!e || !*e) return fmt::format("{} {} missing", type, id);
    out += fmt::format("{} {} {} {}\n", id, (*e)->deleted, (*e)->local_dirty, json::dump((*e)->data));
  }
  return out;
}

TEST(Hostile, AWriteBodyThatIsNotJsonIsTheWindowsMistakeOnEveryOfflineRoute) {
  const std::string attachment = std::string("/v1/attachments/") + seed::kAttachment;
  const std::string folder = std::string("/v1/folders/") + seed::kSubFolder;
  const std::vector<Route> routes = {
      {"POST", "/v1/forms"},
      {"POST", "/v1/folders"},
      {"POST", "/v1/comments"},
      {"POST", "/v1/forms/ui"},
      {"POST", "/v1/pages/ui"},
      {"POST", "/v1/project/task"},
      {"POST", "/v1/project/task/list/smart"},
      {"PUT", attachment},
      {"PATCH", attachment},
      {"PUT", folder},
      {"PATCH", folder},
      {"PUT", std::string("/v1/comments/") + seed::kComment},
      {"PATCH", attachment + "/move"},
      // Routes that refused such bodies already, kept to the same rule.
      {"PATCH", std::string("/v1/pages/") + seed::kPage},
      {"POST", "/v1/project/task/bulk/update"},
      {"POST", "/v1/project/dashboard/statistics"},
      {"POST", "/v1/search"},
  };
  const std::vector<Body> bodies = {
      {"not JSON", "{bad"},
      {"text after the value", R"({"a":1}garbage)"},
      {"a lone surrogate", R"({"title":"\ud800"})"},
      {"bytes that are not UTF-8", "\xff\xfe"},
      {"cut short", "[1,2"},
  };

  Instance run = Instance::copy();
  run.launch();
  run.node_away();
  const std::string before = stored(run);
  ASSERT_EQ(before.find("unreadable"), std::string::npos) << before;
  ASSERT_EQ(before.find("missing"), std::string::npos) << before;
  const std::size_t queued = run.ops().size();

  for (const auto& route : routes) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(route.method + " " + route.target + " with " + body.name);
      const auto answer = run.call(route.method, route.target, body.bytes);
      EXPECT_EQ(answer.status, 400) << answer.body;
      const Json reply = json::parse(answer.body).value_or(nullptr);
      ASSERT_TRUE(reply.is_object()) << answer.body;
      EXPECT_EQ(reply.value("success", true), false) << answer.body;
      // The reader's own words: where in the text it stopped.
      const std::string message = reply.value("message", "");
      EXPECT_TRUE(message.starts_with("неверный запрос: ")) << message;
      EXPECT_TRUE(message.find("line 1, column") != std::string::npos || message.find("byte") != std::string::npos)
          << message;
    }
  }
  EXPECT_EQ(run.ops().size(), queued) << "nothing queued";
  EXPECT_EQ(stored(run), before) << "nothing stored";
  run.node_back();
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
