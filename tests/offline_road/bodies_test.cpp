// The bodies of offline writes, sent with the node away. A body that is not one JSON text, sent to a
// route whose handler reads JSON: the program answers 400 with the reader's own words, and neither
// queues nor stores anything. Every offline write route with the four shapes of a body: a route reads
// only what its handler uses, and a route that needs a JSON value takes an empty body for a malformed one.
#include "offline_road/road.h"
#include "sync/store/store.h"

#include <gtest/gtest.h>

#include <array>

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

// One write route and its answers to the four body shapes of `kShapes`, in that order: a status, or
// kAnswered for an answer that is no refusal of the body (the route's own, whatever the earlier rows
// left behind).
constexpr int kAnswered = 0;
struct ShapeRow {
  std::string method;
  std::string target;
  std::string valid;  // the fourth shape: a body the route takes
  std::array<int, 4> status;
};

constexpr std::array<std::string_view, 3> kShapes = {"not json", "[]", ""};

TEST(OfflineBodies, EachRouteReadsOnlyTheBodyItsHandlerUses) {
  const std::string form = std::string("/v1/forms/") + seed::kForm;
  // Rows in order: a later row may find what an earlier one changed (a deleted page restored).
  const std::vector<ShapeRow> rows = {
      // Creations and changes that need a JSON object.
      {"POST", "/v1/forms", R"({"parentId":"f1","name":"Анкета"})", {400, 400, 400, 200}},
      {"POST", "/v1/folders", R"({"name":"Папка","parentId":"f1"})", {400, 400, 400, 200}},
      {"POST", "/v1/comments", R"({"parentId":"t0001","text":"слово"})", {400, 400, 400, 200}},
      {"POST", "/v1/forms/ui", R"({"parentId":"f1","name":"Анкета 2"})", {400, 400, 400, 200}},
      {"POST", "/v1/pages/ui", R"({"parentId":"f1","title":"Страница"})", {400, 400, 400, 201}},
      {"POST", "/v1/project/task", R"({"parentId":"s1","title":"Задача"})", {400, 400, 400, 200}},
      {"PATCH", "/v1/attachments/a1", R"({"name":"a.txt"})", {400, 400, 400, 200}},
      {"PUT", "/v1/folders/f2", R"({"name":"Архив"})", {400, 400, 400, 200}},
      {"PATCH", "/v1/attachments/a1/move", R"({"parentId":"f1"})", {400, 400, 400, 200}},
      {"POST", "/v1/project/task/bulk/update", R"({"taskIds":["t0005"],"name":"Общее"})", {400, 400, 400, 200}},
      {"POST", "/v1/project/dashboard/statistics", R"({"projectId":"pr1"})", {400, 400, 400, 200}},
      // Recorded as sent: a JSON value when there is a body, none when it is empty.
      {"PATCH", "/v1/pages/p1", R"({"title":"Главная 2"})", {400, 200, 200, 200}},
      {"PUT", form, R"({"name":"Анкета 3"})", {400, 200, 200, 200}},
      {"PATCH", "/v1/project/task/t0003", R"({"name":"Три"})", {400, 200, 200, 200}},
      {"PUT", "/v1/comments/c1", R"({"text":"правка"})", {400, kAnswered, kAnswered, 200}},
      {"DELETE", "/v1/pages/p2", "{}", {400, 200, 200, 200}},
      {"DELETE", "/v1/workspaces/items/t0010", "{}", {400, 200, 404, 404}},
      {"DELETE", "/v1/comments/c2", "{}", {400, 204, kAnswered, kAnswered}},
      // A task list's body is an object when there is one.
      {"POST", "/v1/project/task/list/smart", R"({"parentId":"pr1","parentType":"PROJECT"})", {400, 400, 200, 200}},
      // Never read, or read with its defaults: no body is refused.
      {"POST", "/v1/search?query=Главная", R"({"size":5})", {200, 200, 200, 200}},
      {"PATCH", "/v1/attachments/a1/rename?newName=b.txt", "{}", {200, 200, 200, 200}},
      {"POST", "/v1/attachments/a1/duplicate", "{}", {kAnswered, kAnswered, kAnswered, kAnswered}},
      {"POST", "/v1/attachments/a1/restore", "{}", {404, 404, 404, 404}},
      {"PUT", "/v1/workspaces/items/p2/restore", "{}", {200, 404, 404, 404}},
      // A workspace item's deletion reads the body only for an item that is no file or folder: a file
      // or a folder is deleted whatever came (and is gone for the later shapes).
      {"DELETE", "/v1/workspaces/items/a1", "{}", {200, 404, 404, 404}},
      {"DELETE", "/v1/workspaces/items/f2", "{}", {200, 404, 404, 404}},
      {"DELETE", "/v1/attachments/a1", "{}", {200, kAnswered, kAnswered, kAnswered}},
      {"DELETE", "/v1/folders/f2", "{}", {200, kAnswered, kAnswered, kAnswered}},
  };

  Instance run = Instance::copy();
  run.launch();
  run.node_away();
  for (const auto& row : rows) {
    for (std::size_t shape = 0; shape < row.status.size(); ++shape) {
      const std::string body = shape < kShapes.size() ? std::string(kShapes[shape]) : row.valid;
      SCOPED_TRACE(row.method + " " + row.target + " with '" + body + "'");
      const std::size_t queued = run.ops().size();
      const auto answer = run.call(row.method, row.target, body);
      const int want = row.status[shape];
      if (want == kAnswered) {
        EXPECT_NE(answer.status, 400) << answer.body;
        EXPECT_NE(answer.status, 500) << answer.body;
      } else {
        EXPECT_EQ(answer.status, want) << answer.body;
      }
      if (answer.status == 400) {
        EXPECT_EQ(run.ops().size(), queued) << "nothing queued";
      }
    }
  }
  // Stopped with its writes unsent: the node the other tests share keeps its seed.
  run.stop();
  World::get().node.reset();
}

}  // namespace
}  // namespace q7::test::road
