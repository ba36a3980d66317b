// With the node away, every write the offline copy can carry out is answered by the real program in
// the node's shape, leaves exactly one queued operation as the node would have made it and reads back
// offline; when the node returns the engine sends each of them once, in queue order, under its
// operation id, and the feed brings the node's versions back.
#include "offline_road/road.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

namespace q7::test::road {
namespace {

namespace json = kernel::json;

struct ReadBack {
  std::string method = "GET";
  std::string target;  // "@ID@" stands for the id the write answered with
  std::string body;
  std::vector<std::string> holds;
  std::vector<std::string> lacks;
};

struct WriteRow {
  std::string method;
  std::string target;
  std::string body;
  int status;
  // The operations this write queues, in order: "OPERATION TYPE id [path]" ("*" for an id made here).
  std::vector<std::string> queued;
  std::optional<ReadBack> back;
  std::string content_type = "application/json";
  // A change of an entity whose earlier change is still unsent joins that operation instead.
  std::string folds_into;
};

const std::string kWritesForm = seed::kForm;

std::string multipart(const std::string& boundary) {
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"parentId\"\r\n\r\nf1\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"offline.txt\"\r\nContent-Type: text/plain\r\n\r\n"
         "written without the node\r\n--" +
         boundary + "--\r\n";
}

std::vector<WriteRow> write_rows() {
  const ReadBack task_list{"POST", "/v1/project/task/list/smart", R"({"parentId":"pr1","parentType":"PROJECT","size":300})"};
  auto list_with = [&](std::vector<std::string> holds, std::vector<std::string> lacks = {}) {
    ReadBack b = task_list;
    b.holds = std::move(holds);
    b.lacks = std::move(lacks);
    return b;
  };
  return {
      {"POST", "/v1/folders", R"({"name":"Новая папка","parentId":"f1"})", 200, {"CREATE FOLDER *"},
       ReadBack{"GET", "/v1/folders/f1/contents", "", {"Новая папка"}}},
      {"PATCH", "/v1/folders/f2", R"({"name":"Архив 2"})", 200, {"UPDATE FOLDER f2"},
       ReadBack{"GET", "/v1/folders/f2", "", {"Архив 2"}}},
      {"PATCH", "/v1/pages/p1", R"j({"title":"Главная (правка)"})j", 200, {"HTTP PAGE p1 /v1/pages/p1"},
       ReadBack{"GET", "/v1/pages/p1", "", {"Главная (правка)"}}},
      {"PATCH", "/v1/pages/p1/draftContent", R"({"draftContent":"черновик"})", 200,
       {"HTTP PAGE p1 /v1/pages/p1/draftContent"}},
      {"PUT", "/v1/forms/" + kWritesForm, R"({"name":"Анкета 2"})", 200, {"HTTP FORM " + kWritesForm + " /v1/forms/" + kWritesForm}},
      {"PATCH", "/v1/project/task/t0003", R"({"name":"Задача три"})", 200,
       {"HTTP PROJECTTASK t0003 /v1/project/task/t0003"}, list_with({"Задача три"})},
      {"DELETE", "/v1/project/task/t0004", "", 200, {"HTTP PROJECTTASK t0004 /v1/project/task/t0004"},
       list_with({"PR-3\""}, {"PR-4\""})},
      {"POST", "/v1/project/task/bulk/update", R"({"taskIds":["t0005","t0007"],"name":"Общее имя"})", 200,
       {"HTTP PROJECTTASK t0005 /v1/project/task/t0005", "HTTP PROJECTTASK t0007 /v1/project/task/t0007"},
       list_with({"Общее имя"})},
      {"POST", "/v1/comments", R"({"parentId":"t0001","text":"без сети"})", 200, {"CREATE COMMENT *"}},
      {"PUT", "/v1/comments/c1", R"({"text":"правка"})", 200, {"HTTP COMMENT c1 /v1/comments/c1"}},
      {"PATCH", "/v1/attachments/a1/rename?newName=b1.txt", "", 200, {"UPDATE ATTACHMENT a1"},
       ReadBack{"GET", "/v1/attachments/by-parent?parentId=f1", "", {"b1.txt"}, {"a1.txt"}}},
      {"PATCH", "/v1/attachments/a1/move", R"({"parentId":"f2"})", 200, {},
       ReadBack{"GET", "/v1/folders/f2/contents", "", {"b1.txt"}}, "application/json", "UPDATE ATTACHMENT a1"},
      {"POST", "/v1/attachments", multipart("b0und"), 200,
       {"CREATE ATTACHMENT *", "CREATE ROLE *", "CREATE PERMISSION *", "CONTENT ATTACHMENT *"},
       ReadBack{"GET", "/v1/folders/f1/contents", "", {"offline.txt"}}, "multipart/form-data; boundary=b0und"},
      {"DELETE", "/v1/pages/p2", "", 200, {"HTTP PAGE p2 /v1/pages/p2"},
       ReadBack{"GET", "/v1/items/tree/p1?depth=1", "", {"Главная"}, {"Подстраница"}}},
      {"DELETE", "/v1/workspaces/items/f2", "", 200, {},
       ReadBack{"GET", "/v1/folders/f1/contents", "", {"Новая папка"}, {"Архив 2"}}, "application/json", "DELETE FOLDER f2"},
      // The deletion never left: taking it back leaves the rename it had swallowed, and nothing to restore.
      {"PUT", "/v1/workspaces/items/f2/restore", "", 200, {},
       ReadBack{"GET", "/v1/folders/f1/contents", "", {"Архив 2"}}, "application/json", "UPDATE FOLDER f2"},
      // Creations: the node's ids are made here, the reply is the node's shape.
      {"POST", "/v1/pages/ui", R"({"parentId":"f1","title":"Новая страница"})", 201, {"CREATE PAGE *"},
       ReadBack{"GET", "/v1/pages/@ID@", "", {"Новая страница"}}},
      {"POST", "/v1/forms", R"({"parentId":"f1","name":"Новая анкета"})", 200, {"CREATE FORM *"},
       ReadBack{"GET", "/v1/forms/@ID@", "", {"Новая анкета"}}},
      {"POST", "/v1/forms/ui", R"({"parentId":"f1","name":"Вторая анкета"})", 200, {"CREATE FORM *"},
       ReadBack{"GET", "/v1/folders/f1/contents", "", {"Вторая анкета", "Новая анкета"}}},
      {"POST", "/v1/project/task", R"({"parentId":"s1","title":"Новая задача"})", 200, {"CREATE PROJECTTASK *"},
       ReadBack{"GET", "/v1/project/task/@ID@", "", {"Новая задача", R"("projectId":"pr1")"}}},
      // Refused before anything is queued: a body that is not an object, a workspace the user only reads.
      {"POST", "/v1/folders", R"({"parentId":"f1"})", 400, {}},
      {"PATCH", "/v1/pages/p3", R"({"title":"чужое"})", 403, {}},
  };
}

std::string describe(const sync::store::Op& op) {
  std::string out = std::string(op.operation.text()) + " " + op.entity_type + " " + op.entity_id;
  if (op.data) {
    if (auto path = json::get_str(*op.data, "path")) out += " " + std::string(*path);
  }
  return out;
}

bool same_op(const std::string& want, const sync::store::Op& op) {
  const std::string got = describe(op);
  const auto star = want.find(" *");
  if (star == std::string::npos) return got == want;
  return got.starts_with(want.substr(0, star + 1));
}

// The operation ids in the order the node received them: push records and recorded writes.
std::vector<std::string> arrivals(const SimNode& node) {
  std::vector<std::string> out;
  for (const auto& r : node.requests()) {
    if (r.path == "/v1/sync/push") {
      for (const auto& record : json::parse(r.body).value_or(Json::array())) {
        if (auto id = json::get_str(record, "clientOpId")) out.emplace_back(*id);
      }
    } else if (auto key = r.header("idempotency-key")) {
      out.emplace_back(*key);
    }
  }
  return out;
}

TEST(OfflineWrites, EveryWriteIsQueuedReadsBackAndReachesTheNodeOnce) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  run.node_away();

  int n = 0;
  for (const WriteRow& row : write_rows()) {
    SCOPED_TRACE(row.method + " " + row.target);
    const auto before = run.ops().size();
    const std::string key = fmt::format("00000000-0000-4000-8000-{:012}", ++n);
    const std::string headers = "Cookie: " + world.cookie + "\r\nIdempotency-Key: " + key +
                                "\r\nContent-Type: " + row.content_type + "\r\n";
    auto answer = run.call(row.method, row.target, row.body, headers);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    const auto ops = run.ops();
    std::string queued_now;
    for (std::size_t i = before; i < ops.size(); ++i) queued_now += describe(ops[i]) + "\n";
    ASSERT_EQ(ops.size(), before + row.queued.size()) << answer.body << "\n" << queued_now;
    if (!row.folds_into.empty()) {
      EXPECT_TRUE(std::ranges::any_of(ops, [&](const auto& op) { return same_op(row.folds_into, op); }));
    }
    for (std::size_t i = 0; i < row.queued.size(); ++i) {
      EXPECT_TRUE(same_op(row.queued[i], ops[before + i])) << "want " << row.queued[i] << "\ngot  " << describe(ops[before + i]);
    }
    if (row.back) {
      std::string target = row.back->target;
      if (const auto at = target.find("@ID@"); at != std::string::npos) {
        const Json made = json::parse(answer.body).value_or(nullptr);
        const auto id = json::get_str(made, "id");
        ASSERT_TRUE(id) << answer.body;
        target.replace(at, 4, *id);
      }
      auto read = run.call(row.back->method, target, row.back->body);
      EXPECT_EQ(read.status, 200) << row.back->target << " " << read.body;
      for (const auto& text : row.back->holds) EXPECT_NE(read.body.find(text), std::string::npos) << text << "\n" << read.body;
      for (const auto& text : row.back->lacks) EXPECT_EQ(read.body.find(text), std::string::npos) << text << "\n" << read.body;
    }
  }
  const auto queued = run.ops();
  for (const auto& op : queued) {
    if (op.data && op.operation == sync::store::Operation::Http) {
      const auto path = json::get_str(*op.data, "path").value_or("");
      EXPECT_TRUE(path.starts_with("/v1/")) << "one leading slash: " << path;
    }
  }

  // The node returns.
  world.node.clear();
  run.node_back();
  if (!run.drained(std::chrono::seconds(30))) {
    for (const auto& op : run.ops()) {
      ADD_FAILURE() << "left in the queue: " << describe(op) << " " << sync::store::op_state_text(op.state) << " "
                    << op.last_error.value_or("") << " attempts " << op.attempts;
    }
  }
  const auto received = world.sync.received_ops();
  const auto applied = world.sync.applied_ops();
  std::vector<std::string> expected_order;
  for (const auto& op : queued) {
    SCOPED_TRACE(describe(op));
    if (op.operation == sync::store::Operation::Content) {
      // A file's bytes go up whole, under the operation's key like any other write.
      EXPECT_EQ(world.sync.content(op.entity_id), "written without the node");
    }
    EXPECT_EQ(received.contains(op.op_id) ? received.at(op.op_id) : 0u, 1u) << op.op_id;
    EXPECT_EQ(applied.contains(op.op_id) ? applied.at(op.op_id) : 0u, 1u) << op.op_id;
    expected_order.push_back(op.op_id);
  }
  EXPECT_EQ(arrivals(world.node), expected_order) << "in queue order, each once";

  // The next round's feed brings the node's versions (the interface asks for it, as after any sync);
  // online reads are the node's.
  EXPECT_EQ(run.call("POST", "/local/manualSync").status, 202);
  auto node_page = world.sync.entity("PAGE", seed::kPage);
  ASSERT_TRUE(node_page);
  EXPECT_EQ(node_page->data.value("title", ""), "Главная (правка)");
  EXPECT_TRUE(eventually([&] {
    auto local = run.entity("PAGE", seed::kPage);
    return local && local->version == node_page->version;
  }, std::chrono::seconds(15)));
  EXPECT_TRUE(eventually([&] { return true;
  }));
  auto online = run.call("GET", "/v1/pages/p1");
  EXPECT_EQ(online.status, 200);
  EXPECT_EQ(online.headers["x-ostrel-data-source"], "remote");
  EXPECT_EQ(json::parse(online.body).value_or(nullptr)["title"], "Главная (правка)");
  run.stop();
}

// A window whose session ended (another user signed in, or a cookie the program never issued) is no
// caller of the signed-in user's local copy: nothing read from it, nothing queued in it, whether the
// node is away or its gateway fails the write. The user's own window keeps both.
TEST(OfflineWrites, AWindowWhoseSessionEndedNeitherReadsNorQueuesWithoutTheNode) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  const std::string ended = "Cookie: accessToken=" + std::string(64, 'a') + "\r\n";
  const std::string patch = R"({"name":"Чужая правка"})";

  // The node's gateway fails the write: only the user's own window has it queued.
  world.node.script({"PATCH", "/v1/folders/f2", SimResponse::json(502, R"({"message":"bad gateway"})"), 2});
  auto through_gateway = run.call("PATCH", "/v1/folders/f2", patch, ended);
  EXPECT_EQ(through_gateway.status, 502) << through_gateway.body;
  EXPECT_TRUE(run.ops().empty());
  EXPECT_EQ(run.call("PATCH", "/v1/folders/f2", R"({"name":"Своя правка"})").status, 200);
  // Done ones count too: the engine may send the user's own edit as soon as the gateway recovers.
  EXPECT_EQ(run.ops(true).size(), 1u);
  world.node.clear_scripts();

  run.node_away();
  auto read = run.call("GET", "/v1/folders/f2", {}, ended);
  EXPECT_EQ(read.status, 401) << read.body;
  EXPECT_EQ(read.body.find("Архив"), std::string::npos) << read.body;
  EXPECT_EQ(read.body.find("правка"), std::string::npos) << read.body;
  auto write = run.call("PATCH", "/v1/folders/f2", patch, ended);
  EXPECT_EQ(write.status, 401) << write.body;
  EXPECT_EQ(run.ops(true).size(), 1u);

  auto own = run.call("GET", "/v1/folders/f2");
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body.find("Своя правка"), std::string::npos) << own.body;
  EXPECT_EQ(run.call("PATCH", "/v1/folders/f2", R"({"name":"Своя правка 2"})").status, 200);
  run.stop();
}

}  // namespace
}  // namespace q7::test::road
