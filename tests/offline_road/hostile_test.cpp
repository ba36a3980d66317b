// The real program against a node and a page that break the rules on purpose: contents longer than
// announced, with the wrong digest or a size that drifts, answers that are not JSON or not UTF-8, ids
// no address can hold; pages that send broken bodies, foreign headers and paths that step up. Nothing
// crashes, nothing is fetched again and again, and every failure says what it is.
#include "offline_road/road.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

namespace q7::test::road {
namespace {

namespace json = kernel::json;
using namespace std::chrono_literals;

constexpr std::int64_t kBigFile = 60 * 1024 * 1024;  // above the size a window reads through the engine
constexpr std::size_t kPiece = 4 * 1024 * 1024;

Json status_of(Instance& run) {
  return json::parse(run.shell("GET", "/desktop/sync/status").body).value_or(nullptr);
}

// A member of the engine's status inside the route's answer; null when there is none.
Json engine_status(Instance& run, std::string_view key) {
  const Json s = status_of(run);
  const Json* engine = s.is_object() ? json::find(s, "status") : nullptr;
  const Json* member = engine && engine->is_object() ? json::find(*engine, key) : nullptr;
  return member ? *member : Json(nullptr);
}

std::int64_t synced_at(Instance& run) {
  const Json at = engine_status(run, "last_sync_at");
  return at.is_number_integer() ? at.get<std::int64_t>() : 0;
}

std::string last_error(Instance& run) {
  const Json e = engine_status(run, "last_error");
  return e.is_string() ? e.get<std::string>() : std::string();
}

std::size_t requests_to(const SimNode& node, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : node.requests()) n += r.path == path ? 1 : 0;
  return n;
}

// A piece of `length` bytes saying it covers `range` of a file of `total` bytes.
SimResponse piece(std::size_t length, std::string range) {
  SimResponse r;
  r.status = 206;
  r.headers.add("content-type", "application/octet-stream");
  r.headers.add("content-range", std::move(range));
  r.body = std::string(length, 'x');
  return r;
}

struct ContentCase {
  std::string name;
  std::string id;
  Json extra;                         // members of the attachment besides its size
  std::vector<SimResponse> answers;   // the node's answers to its content reads, in order
  std::string says;                   // the failure's own text, in the window's answer and the status
};

TEST(HostileNode, ContentTheNodeBreaksIsAnsweredWithTheRealErrorAndNotFetchedAgain) {
  World& world = World::get();
  const std::vector<ContentCase> cases = {
      {"more than announced", "hostile-over", Json::object(),
       {piece(kPiece, fmt::format("bytes 0-{}/1000", kPiece - 1))}, "узел прислал больше, чем объявил"},
      // The node's whole file is shorter than the size it announced: refused before its digest is looked at.
      {"digest that does not match, file shorter than announced", "hostile-sha", Json{{"sha256", std::string(64, '0')}},
       {piece(1000, "bytes 0-999/1000")}, "узел отдал 1000 байт из"},
      {"size that drifts between pieces", "hostile-drift", Json::object(),
       {piece(kPiece, fmt::format("bytes 0-{}/9000000", kPiece - 1)),
        piece(kPiece, fmt::format("bytes {}-{}/9000001", kPiece, 2 * kPiece - 1))},
       "версия файла сменилась во время скачивания"},
  };
  for (const auto& c : cases) {
    Json data = {{"workspaceId", "w1"}, {"parentId", "f2"}, {"originalFileName", c.id + ".bin"},
                 {"fileSize", kBigFile}, {"contentType", "application/octet-stream"}};
    for (const auto& [k, v] : c.extra.items()) data[k] = v;
    world.sync.put("ATTACHMENT", c.id, data);
    for (const auto& answer : c.answers) {
      world.node.script({.method = "GET", .path = "/v1/attachments/" + c.id + "/content", .response = answer});
    }
  }
  Instance run = Instance::copy();
  run.launch();
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return run.entity("ATTACHMENT", c.id).has_value(); })) << c.name;
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/v1/attachments/" + c.id + "/content";
    auto answer = run.call("GET", path + "?download=true");
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find(R"("success":false)"), std::string::npos) << answer.body;
    EXPECT_TRUE(eventually([&] { return last_error(run).find(c.says) != std::string::npos; }, 30s))
        << "status: " << json::dump(status_of(run));
  }

  // A node that sent more than it announced is not asked for that version again, by the engine or
  // for the window.
  const std::string over = "/v1/attachments/hostile-over/content";
  const std::size_t asked = requests_to(world.node, over);
  EXPECT_EQ(asked, 1u);
  auto again = run.call("GET", over + "?download=true");
  EXPECT_EQ(again.status, 502) << again.body;
  run.shell("POST", "/local/manualSync");
  const auto before = synced_at(run);
  EXPECT_TRUE(eventually([&] { return synced_at(run) > before; }, 30s));
  EXPECT_EQ(requests_to(world.node, over), asked);
  world.node.clear_scripts();
}

// A node that keeps sending a file, but slowly, never stalls the download; the window waiting for the
// file is still answered once its wait in all is over, with what has arrived so far.
TEST(HostileNode, TheWindowsWaitForAFileIsBoundedInTotal) {
  World& world = World::get();
  const std::string id = "hostile-slow";
  world.sync.set_content(id, std::string(kBigFile, 's'));
  world.sync.slow("/v1/attachments/" + id, 2s);  // every piece: the whole file takes half a minute
  Instance run = Instance::copy();
  run.extra_env["Q7_TEST_CONTENT_WAIT_MS"] = "3000";
  run.launch();
  ASSERT_TRUE(eventually([&] { return run.entity("ATTACHMENT", id).has_value(); }));
  auto answer = run.call("GET", "/v1/attachments/" + id + "/content?download=true");
  EXPECT_EQ(answer.status, 503) << answer.body.substr(0, 300);
  const Json body = json::parse(answer.body).value_or(nullptr);
  ASSERT_TRUE(body.is_object()) << answer.body.substr(0, 300);
  EXPECT_EQ(body.value("code", ""), "CONTENT_PARTIAL");
  EXPECT_LT(body.value("received", std::int64_t{0}), kBigFile);
  world.sync.slow("/v1/attachments/" + id, 0ms);
  run.stop();
}

// Point of each row: one hostile input, what the program must do with it.
struct HostileRow {
  std::string name;
  std::function<void(Instance&, World&)> check;
};

RawResponse raw(Instance& run, const std::string& request) {
  auto bytes = raw_exchange(run.port(), request, 30s);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? parse_response(*bytes).value_or(RawResponse{}) : RawResponse{};
}

std::string head(Instance& run, std::string_view method, std::string_view target, std::string_view more) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nCookie: {}\r\n{}", method, target,
                     run.port(), World::get().cookie, more);
}

const SimRequest* last_request(const std::vector<SimRequest>& all, std::string_view path) {
  const SimRequest* found = nullptr;
  for (const auto& r : all) {
    if (r.path == path) found = &r;
  }
  return found;
}

std::vector<HostileRow> online_rows() {
  return {
      {"headers named in Connection, and the page's own client names, stay behind",
       [](Instance& run, World& world) {
         auto a = raw(run, head(run, "GET", "/v1/hostile/headers",
                                "Connection: close, X-Drop-Me\r\nX-Drop-Me: 1\r\nX-Keep-Me: 2\r\n"
                                "User-Agent: EvilPage/1.0\r\nX-Ostrel-Client: evil\r\n\r\n"));
         EXPECT_NE(a.status, 0);
         const auto all = world.node.requests();
         const SimRequest* r = last_request(all, "/v1/hostile/headers");
         ASSERT_NE(r, nullptr);
         EXPECT_FALSE(r->header("x-drop-me").has_value());
         EXPECT_EQ(r->header("x-keep-me"), "2");
         EXPECT_EQ(r->header("x-ostrel-client"), "desktop");
         EXPECT_EQ(std::string(r->header("user-agent").value_or("")).find("EvilPage"), std::string::npos);
       }},
      {"a path that steps up or hides a segment is refused, never forwarded with the token",
       [](Instance& run, World& world) {
         const std::size_t before = world.node.request_count();
         for (std::string target :
              {"/v1/../x", "/v1/%2e%2e/x", "/v1/.%2E/x", "/v1/./x", "/v1/hostile/..%2fme", "/v1/hostile/..%2Fme",
               "/v1/hostile/%5c..%5cme", "/v1/hostile/%252e%252e/me", "/v1/hostile/%252fme", "/v1/hostile/x/..;/me",
               "/v1/hostile/x;a=b/me", "/v1/hostile/x/%3b/me"}) {
           for (std::string method : {"GET", "PATCH"}) {
             auto a = run.call(method, target, method == "GET" ? "" : R"({"a":1})");
             EXPECT_EQ(a.status, 400) << method << " " << target << " " << a.body;
           }
         }
         for (const auto& r : world.node.requests()) {
           // The program's own downloads of the world's attachments (some named "hostile-…") go on
           // meanwhile: only what a page asked for is looked at.
           if (r.seq <= before || (r.path.starts_with("/v1/attachments/") && r.path.ends_with("/content"))) continue;
           EXPECT_EQ(r.path.find("hostile"), std::string::npos) << r.path;
           EXPECT_NE(r.path, "/x");
           EXPECT_EQ(r.path.find(".."), std::string::npos) << r.path;
           EXPECT_EQ(r.path.find("%2e"), std::string::npos) << r.path;
         }
       }},
      {"a proxy's credentials and its challenge stay on their own hop",
       [](Instance& run, World& world) {
         SimResponse challenge = SimResponse::json(200, "{}");
         challenge.headers.add("Proxy-Authenticate", "Basic realm=\"node\"");
         for (std::string method : {"GET", "PATCH"}) {
           world.node.script({.method = method, .path = "/v1/hostile/proxy", .response = challenge});
           const std::string body = method == "GET" ? "\r\n" : "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
           auto a = raw(run, head(run, method, "/v1/hostile/proxy", "Proxy-Authorization: Basic cGFnZTpwYWdl\r\n" + body));
           EXPECT_EQ(a.status, 200) << method << " " << a.body;
           EXPECT_FALSE(a.headers.contains("proxy-authenticate")) << method;
           const auto all = world.node.requests();
           const SimRequest* r = last_request(all, "/v1/hostile/proxy");
           ASSERT_NE(r, nullptr);
           EXPECT_EQ(r->method, method);
           EXPECT_FALSE(r->header("proxy-authorization").has_value()) << method;
         }
         world.node.clear_scripts();
       }},
      {"a body that ends before its length is the page's fault, not a body too large",
       [](Instance& run, World& world) {
         const std::size_t before = world.node.request_count();
         RawClient client(run.port());
         ASSERT_TRUE(client.connected());
         client.send(head(run, "PATCH", "/v1/hostile/short",
                          "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":1"));
         client.half_close();
         auto a = client.answer(30s);
         ASSERT_TRUE(a.has_value()) << "[" << client.buffer() << "]";
         EXPECT_EQ(a->status, 400) << a->body;
         EXPECT_NE(a->body.find("тело запроса оборвалось"), std::string::npos) << a->body;
         for (const auto& r : world.node.requests()) {
           if (r.seq > before) {
             EXPECT_NE(r.path, "/v1/hostile/short");
           }
         }
       }},
      {"a broken chunked body from the page is the page's fault",
       [](Instance& run, World&) {
         auto a = raw(run, head(run, "PATCH", "/v1/hostile/chunked",
                                "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\n{\"a\":\r\nzz\r\n1\r\n}\r\n0\r\n\r\n"));
         EXPECT_EQ(a.status, 400) << a.body;
         EXPECT_EQ(a.body.find("Нет связи"), std::string::npos) << a.body;
       }},
      {"a node answer that is not JSON is reported with its own status",
       [](Instance& run, World& world) {
         SimResponse html = SimResponse::text(200, "<html>шлюз</html>");
         html.headers.set("content-type", "text/html");
         world.node.script({.method = "GET", .path = "/v1/sync/changes", .response = html, .times = 1000});
         run.shell("POST", "/local/manualSync");
         EXPECT_TRUE(eventually([&] { return last_error(run).find("сервер ответил 200") != std::string::npos; }, 30s))
             << last_error(run);
         world.node.clear_scripts();
       }},
      {"an entity id too long for any address does not fail the details refresh",
       [](Instance& run, World& world) {
         const std::string id(10 * 1024, 'p');
         world.sync.put("PAGE", id, Json{{"workspaceId", "w1"}, {"parentId", "f2"}, {"title", "длинный"}});
         ASSERT_TRUE(eventually([&] { return run.entity("PAGE", id).has_value(); }));
         const auto before = synced_at(run);
         run.shell("POST", "/local/manualSync");
         EXPECT_TRUE(eventually([&] { return synced_at(run) > before; }, 30s)) << json::dump(status_of(run));
         EXPECT_EQ(last_error(run), "");
         world.sync.remove("PAGE", id);
       }},
      {"a feed record that is not UTF-8 does not hold up the feed",
       [](Instance& run, World& world) {
         // The node's own feed page, with one text made of bytes that are not UTF-8.
         world.sync.put("PAGE", "hostile-utf8", Json{{"workspaceId", "w1"}, {"parentId", "f2"}, {"title", "МЕТКА"}});
         const std::int64_t seq = world.sync.now_seq();
         auto page = raw_exchange(world.node.port(),
                                  fmt::format("GET /v1/sync/changes?deviceId=x&cursorSeq={}&limit=500 HTTP/1.1\r\n"
                                              "Host: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                              seq - 1),
                                  10s);
         ASSERT_TRUE(page);
         auto parsed = parse_response(*page);
         ASSERT_TRUE(parsed);
         std::string body = parsed->body;
         const auto at = body.find("МЕТКА");
         ASSERT_NE(at, std::string::npos) << body;
         body.replace(at, std::string("МЕТКА").size(), "\xff\xfe\xfd");
         world.node.script({.method = "GET", .path = "/v1/sync/changes", .response = SimResponse::json(200, body),
                            .times = 1000});
         run.shell("POST", "/local/manualSync");
         EXPECT_TRUE(eventually([&] { return run.entity("PAGE", "hostile-utf8").has_value(); }, 30s))
             << last_error(run);
         EXPECT_EQ(last_error(run).find("JSON"), std::string::npos) << last_error(run);
         world.node.clear_scripts();
       }},
  };
}

std::vector<HostileRow> offline_rows() {
  auto refused_body = [](std::string body) {
    return [body](Instance& run, World&) {
      const std::size_t queued = run.ops().size();
      auto a = run.call("PATCH", "/v1/pages/p1", body);
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_NE(a.body.find("неверный запрос"), std::string::npos) << a.body;
      EXPECT_EQ(run.ops().size(), queued) << "nothing queued";
    };
  };
  return {
      {"a write body with bytes that are not UTF-8", refused_body("{\"title\":\"\xff\xfe\"}")},
      {"a write body with NaN", refused_body(R"({"title":NaN})")},
      {"a write body with a number out of range", refused_body(R"({"title":1e999})")},
      {"a write body cut short by a NUL byte", refused_body(std::string(R"({"title":"a"})") + '\0' + R"({"x":[)")},
      {"a multipart body that is no form is not made an attachment",
       [](Instance& run, World& world) {
         const std::size_t queued = run.ops().size();
         const std::string body =
             "--b0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"mixed.txt\"\r\n"
             "Content-Type: text/plain\r\n\r\nnot a form\r\n--b0und--\r\n";
         auto a = run.call("POST", std::string("/v1/attachments?parentId=") + seed::kFolder, body,
                           "Cookie: " + world.cookie + "\r\nContent-Type: multipart/mixed; boundary=b0und\r\n");
         EXPECT_EQ(a.status, 400) << a.body;
         EXPECT_EQ(run.ops().size(), queued) << "nothing queued";
       }},
      {"a disk-full refusal names the room the upload needs",
       [](Instance& run, World&) {
         // Less than is free, but not with the room an upload keeps beside it. Tests running beside
         // this one free and fill the same disk, so the room is measured again for each try: a try
         // the program admits (the disk freed more than the margin meanwhile) waits for a body that
         // never comes and is given up after a few seconds.
         const std::string form = "multipart/form-data; boundary=b0und";
         RawResponse a;
         std::uint64_t declared_last = 0;
         for (int attempt = 0; attempt < 4 && a.status != 507; ++attempt) {
           const std::uint64_t declared = std::filesystem::space(run.data()).available - 1024 * 1024;
           declared_last = declared;
           auto bytes = raw_exchange(run.port(),
                                     head(run, "POST", "/v1/attachments",
                                          fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n\r\n--b0und\r\n",
                                                      form, declared)),
                                     5s);
           a = bytes ? parse_response(*bytes).value_or(RawResponse{}) : RawResponse{};
         }
         EXPECT_EQ(a.status, 507) << a.body;
         auto answer = json::parse(a.body).value_or(nullptr);
         const std::string message = answer.is_object() ? answer.value("message", "") : "";
         std::uint64_t need = 0;
         std::uint64_t left = 0;
         ASSERT_EQ(std::sscanf(message.c_str(), "на диске не хватает места: нужно %lu байт, свободно %lu", &need, &left),
                   2)
             << message;
         // The file itself, as the blob store counts it: the room kept beside it is not the file's.
         EXPECT_EQ(need, declared_last) << message;
         EXPECT_LT(left, need + 64 * 1024 * 1024) << message;
       }},
  };
}

TEST(HostileNode, HostileInputFromAPageOrANodeGetsItsOwnAnswer) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  ASSERT_TRUE(eventually([&] { return synced_at(run) > 0; }));
  for (const auto& row : online_rows()) {
    SCOPED_TRACE(row.name);
    row.check(run, world);
  }
  run.node_away();
  for (const auto& row : offline_rows()) {
    SCOPED_TRACE(row.name);
    row.check(run, world);
  }
  world.node.reset();
}

// The program's write reached the node but its answer did not (the program was killed, or the
// answer broke off): the node's feed then shows the program's own edit before the operation is
// settled, and the next queued edit of the same page must build on it, not clash with it.
TEST(HostileNode, TheNextEditBuildsOnTheProgramsOwnWriteWhoseAnswerWasLost) {
  World& world = World::get();
  Instance run = Instance::copy();
  run.launch();
  run.node_away();
  auto keyed = [&](std::string key) {
    return "Cookie: " + world.cookie + "\r\nIdempotency-Key: " + key + "\r\n";
  };
  ASSERT_EQ(run.call("PATCH", "/v1/pages/p6", R"({"title":"первая"})", keyed("50000000-0000-4000-8000-000000000001"))
                .status,
            200);
  // The node takes the first edit slowly and its answer breaks off; meanwhile the window edits again,
  // and that edit waits in the queue behind the first.
  run.node_back([&] {
    SimResponse broken = SimResponse::json(200, "{}");
    broken.cut_after = 0;
    broken.delay = 3s;
    world.node.script({.method = "PATCH", .path = "/v1/pages/p6", .response = broken, .after_route = true});
  });
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : world.node.requests()) {
      if (r.method == "PATCH" && r.path == "/v1/pages/p6") return true;
    }
    return false;
  }));
  auto second = run.call("PATCH", "/v1/pages/p6", R"({"title":"вторая"})", keyed("50000000-0000-4000-8000-000000000002"));
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(run.drained());
  for (const auto& op : run.ops(true)) {
    EXPECT_NE(op.state, sync::store::OpState::Conflict) << op.entity_id << " " << op.seq;
  }
  EXPECT_EQ(world.sync.entity("PAGE", "p6")->data["title"], "вторая");
  std::size_t applied = 0;
  for (const auto& w : world.sync.writes()) {
    applied += w.target == "/v1/pages/p6" && !w.replayed && w.status == 200 ? 1 : 0;
  }
  EXPECT_EQ(applied, 2u);
}

}  // namespace
}  // namespace q7::test::road
