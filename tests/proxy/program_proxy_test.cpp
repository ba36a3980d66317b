// The real program forwards a signed-in window's calls to the node and, with the node gone, answers
// the read it saw before from its response cache.
#include "kernel/contracts.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/program.h"
#include "support/sim_node.h"
#include "support/sim_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using q7::test::SimRequest;
using q7::test::SimResponse;

std::optional<q7::test::RawResponse> call(std::uint16_t port, std::string method, std::string_view path,
                                          std::string headers, std::string body = {}) {
  std::string req = method + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  auto bytes = q7::test::raw_exchange(port, req, 10s);
  if (!bytes) return std::nullopt;
  return q7::test::parse_response(*bytes);
}

// The real program, signed in against the simulated node as the sign-in routes would leave it: account
// and tokens, and a window session. A test sets the node's routes up, then starts the program.
class ProgramProxy : public ::testing::Test {
 protected:
  ProgramProxy()
      : tmp(fs::temp_directory_path() / ("q7-program-proxy-" + std::to_string(::getpid()))),
        node(std::make_unique<q7::test::SimNode>()) {
    fs::remove_all(tmp);
    fs::create_directories(tmp / "data");
    node->on("GET", "/v1/mode", [](const SimRequest&) { return SimResponse::json(200, "\"SERVER\""); });
  }
  ~ProgramProxy() override {
    if (program) {
      program->send_signal(SIGTERM);
      EXPECT_TRUE(program->wait_exit(5s).has_value());
    }
    fs::remove_all(tmp);
  }

  void start() {
    const fs::path data = tmp / "data";
    const fs::path secrets_file = tmp / "secrets.json";
    {
      auto db = q7::session::db::Db::open(data / "desktop.db");
      ASSERT_TRUE(db);
      auto store = std::make_shared<q7::session::secrets::FileStore>(secrets_file);
      auto sessions = q7::session::SessionManager::create(*db, store, q7::kernel::Http::lazy([] { return nullptr; }));
      q7::session::Tokens tokens{.access_token = "access-1", .refresh_token = "refresh-1", .expires_in = 86400};
      ASSERT_TRUE(sessions->store_tokens_from(node->origin(), "user@example.org", tokens, std::nullopt));
      auto id = sessions->open_local_session();
      ASSERT_TRUE(id);
      cookie = "Cookie: accessToken=" + *id + "\r\n";
    }
    q7::test::ProgramSetup setup;
    setup.args = {"--data-dir", data.string(), "--port=0", "--no-watch-stdin"};
    setup.env = {{"HOME", tmp.string()},
                 {"PATH", "/usr/bin:/bin"},
                 {"Q7_KEYCHAIN_DIR", (tmp / "keychain").string()},
                 {"Q7_SECRETS_FILE", secrets_file.string()},
                 {"Q7_LOG", "debug"}};
    program = q7::test::Program::start(q7::test::desktop_binary(Q7_DESKTOP_BINARY), setup);
    ASSERT_TRUE(program);
    auto ready = program->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
    ASSERT_TRUE(ready);
    auto parsed = q7::kernel::json::parse(ready->substr(17));
    ASSERT_TRUE(parsed);
    port = static_cast<std::uint16_t>(parsed->value("port", 0));
  }

  const fs::path tmp;
  std::unique_ptr<q7::test::SimNode> node;
  std::unique_ptr<q7::test::Program> program;
  std::uint16_t port = 0;
  std::string cookie;  // the window's, as a header line
};

TEST_F(ProgramProxy, SignedInWindowReadsWritesAndFallsBackToTheCache) {
  node->on("GET", "/v1/workspaces", [](const SimRequest&) {
    return SimResponse::json(200, R"([{"id":"w1","name":"Работа"}])");
  });
  node->on("PUT", "/v1/items/{id}", [](const SimRequest& r) { return q7::test::echo_answer(r); });
  ASSERT_NO_FATAL_FAILURE(start());

  auto read = call(port, "GET", "/v1/workspaces", cookie);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->body, R"([{"id":"w1","name":"Работа"}])");
  EXPECT_EQ(read->headers["x-ostrel-data-source"], "remote");

  auto write = call(port, "PUT", "/v1/items/a", cookie, R"({"title":"новое"})");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 200);
  EXPECT_EQ(write->body, R"({"title":"новое"})");

  bool token_sent = false;
  for (const auto& r : node->requests()) {
    if (r.path == "/v1/workspaces" || r.path == "/v1/items/a") {
      EXPECT_EQ(r.header("authorization"), "Bearer access-1") << r.path;
      EXPECT_FALSE(r.header("cookie").has_value()) << r.path;
      token_sent = true;
    }
  }
  EXPECT_TRUE(token_sent);

  // The node goes away: every connection is closed without an answer.
  SimResponse gone;
  gone.drop = true;
  node->script({.method = "*", .path = "/*", .response = gone, .times = 1000});
  auto cached = call(port, "GET", "/v1/workspaces", cookie);
  ASSERT_TRUE(cached) << [&] {
    std::string all;
    for (const auto& l : program->stderr_lines()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(cached->body, R"([{"id":"w1","name":"Работа"}])");
  EXPECT_EQ(cached->headers["x-ostrel-data-source"], "local-cache");
  EXPECT_TRUE(cached->headers.contains("x-ostrel-data-age"));
  auto stranger = call(port, "GET", "/v1/workspaces", "");
  ASSERT_TRUE(stranger);
  EXPECT_NE(stranger->status, 200) << "no window, no cached data";

}

// A node that breaks its answer off inside the head (a status line and a field, no blank line) gave
// no answer: the window is told so with the prompt 502 of an answer that cannot be read, for a write
// as for a read, never a 200 with nothing in it.
TEST_F(ProgramProxy, AnAnswerCutOffInsideItsHeadIsA502) {
  SimResponse cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  node->script({.method = "*", .path = "/v1/pages/*", .response = cut, .times = 1000});
  ASSERT_NO_FATAL_FAILURE(start());
  for (const std::string method : {"PATCH", "GET"}) {
    SCOPED_TRACE(method);
    auto answer = call(port, method, "/v1/pages/p1", cookie, method == "PATCH" ? R"({"title":"новое"})" : "");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502) << answer->body;
    EXPECT_EQ(answer->body, R"({"message":"ответ узла не читается"})");
  }
}

// A node answering a forwarded read with a head far past any real one (64 MB of long header lines, or
// 4 MB of short ones; one endless line is the node client's own test) costs the window a prompt 502, not minutes of reading; the program keeps
// answering its liveness route meanwhile, and the next read is served as before.
TEST_F(ProgramProxy, AnAnswerHeadPastTheLimitIsAPrompt502) {
  enum class Shape { LongLines, ShortLines };
  // Held by the route too, which the node keeps past this test's body.
  auto shape = std::make_shared<std::atomic<Shape>>(Shape::LongLines);
  auto long_head = std::make_shared<std::atomic<bool>>(true);
  node->on("GET", "/v1/workspaces", [shape, long_head](const SimRequest&) {
    SimResponse r = SimResponse::json(200, R"([{"id":"w1"}])");
    if (!*long_head) return r;
    const int length = *shape == Shape::LongLines ? 60000 : 1000;
    const int total = *shape == Shape::LongLines ? 64 << 20 : 4 << 20;
    for (int i = 0; i < total / length; ++i) {
      r.headers.add("X-Line-" + std::to_string(i), std::string(static_cast<std::size_t>(length), 'b'));
    }
    return r;
  });
  ASSERT_NO_FATAL_FAILURE(start());

  for (Shape s : {Shape::LongLines, Shape::ShortLines}) {
    SCOPED_TRACE(s == Shape::LongLines ? "long lines" : "short lines");
    *shape = s;
    *long_head = true;
    std::atomic<bool> done{false};
    std::atomic<int> live_ok{0};
    std::atomic<int> live_failed{0};
    std::thread liveness([&] {
      while (!done) {
        auto live = call(port, "GET", "/desktop/health/live", "");
        (live && live->status == 200 ? live_ok : live_failed)++;
        std::this_thread::sleep_for(20ms);
      }
    });
    auto answer = call(port, "GET", "/v1/workspaces", cookie);
    done = true;
    liveness.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(answer->body, R"({"message":"ответ узла не читается"})");
    EXPECT_EQ(live_failed.load(), 0);
    EXPECT_GT(live_ok.load(), 0);

    *long_head = false;
    auto next = call(port, "GET", "/v1/workspaces", cookie);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, R"([{"id":"w1"}])");
  }
}

}  // namespace
