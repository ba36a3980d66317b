// The real program with the shell's --spa-dir: the web interface's files load (one too large to be
// read in one go streams, HEAD comes without a body, the interface's routes get "index.html"), and a
// node image fetched while the node answers is still served once the node is gone.
#include "kernel/fs.h"
#include "kernel/json.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/program.h"
#include "support/sim_node.h"
#include "support/sim_proxy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using q7::test::SimRequest;
using q7::test::SimResponse;

// Checks the desktop program from outside, as a separate process spoken to in raw HTTP/1.1 over a
// loopback port. The test writes a small interface to a temporary directory, stores tokens for a
// simulated node, and only then starts the program, which finds both through its arguments and
// environment. A table of requests then runs in order through program_spa_call. One row fetches a
// node image, and the last request asks for it again after the node is destroyed, so that row must
// come first.
std::optional<q7::test::RawResponse> program_spa_call(std::uint16_t port, std::string method, std::string_view path,
                                          std::string headers = {}) {
  // The extra headers go in just before the empty line that ends the head, so each one must bring
  // its own CRLF, as "Range: bytes=5242000-\r\n" does. An empty string adds nothing.
  std::string req = method + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + headers + "\r\n";
  auto bytes = q7::test::raw_exchange(port, req, 20s);
  if (!bytes) return std::nullopt;
  return q7::test::parse_response(*bytes);
}

TEST(ProgramSpa, ServesTheInterfaceAndKeepsNodeImages) {
  // The process id keeps test processes running at the same time apart. The directory is cleared
  // first because an earlier run may have had the same id.
  const fs::path tmp = fs::temp_directory_path() / ("q7-program-spa-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  const fs::path data = tmp / "data";
  const fs::path spa = tmp / "spa";
  fs::create_directories(data);
  fs::create_directories(spa / "assets");
  ASSERT_TRUE(q7::kernel::fs::write_durable(spa / "index.html", "<html>q7</html>", 0644));
  // 5 * 1024 * 1024 + 7 is 5242887 bytes. The odd 7 keeps the size off a round block boundary, so
  // a short or repeated last piece changes the body.
  const std::string bundle = q7::test::pattern_bytes(0, 5 * 1024 * 1024 + 7);
  ASSERT_TRUE(q7::kernel::fs::write_durable(spa / "assets" / "app.js", bundle, 0644));
  const fs::path secrets_file = tmp / "secrets.json";

  auto node = std::make_unique<q7::test::SimNode>();
  node->on("GET", "/v1/mode", [](const SimRequest&) { return SimResponse::json(200, "\"SERVER\""); });
  q7::test::serve_images(*node);
  {
    // The inner scope drops the database and the session manager before the program starts and
    // opens the same data directory. What carries over is on disk: desktop.db and the secrets
    // file.
    auto db = q7::session::db::Db::open(data / "desktop.db");
    ASSERT_TRUE(db);
    auto store = std::make_shared<q7::session::secrets::FileStore>(secrets_file);
    auto sessions = q7::session::SessionManager::create(*db, store, q7::kernel::Http::lazy([] { return nullptr; }));
    q7::session::Tokens tokens;
    tokens.access_token = "access-1";
    tokens.refresh_token = "refresh-1";
    tokens.expires_in = 86400;
    // The tokens are stored under the simulated node's own origin, which ties the sign-in to the
    // node that serves the images below.
    ASSERT_TRUE(sessions->store_tokens_from(node->origin(), "user@example.org", tokens, std::nullopt));
  }

  q7::test::ProgramSetup setup;
  // Port 0 lets the system pick a free port, so the test has to learn the real one from the ready
  // line.
  setup.args = {"--data-dir", data.string(), "--spa-dir", spa.string(), "--port=0", "--no-watch-stdin"};
  setup.env = {{"HOME", tmp.string()},
               {"PATH", "/usr/bin:/bin"},
               {"Q7_KEYCHAIN_DIR", (tmp / "keychain").string()},
               {"Q7_SECRETS_FILE", secrets_file.string()}};
  auto program = q7::test::Program::start(q7::test::desktop_binary(Q7_DESKTOP_BINARY), setup);
  ASSERT_TRUE(program);
  auto ready = program->wait_stdout_prefix("Q7_DESKTOP_READY ", 30s);
  ASSERT_TRUE(ready);
  // The prefix "Q7_DESKTOP_READY " is 17 characters long with its space; what follows is JSON that
  // holds the port.
  const auto port = static_cast<std::uint16_t>(q7::kernel::json::parse(ready->substr(17))->value("port", 0));

  struct Case {
    std::string method;
    std::string path;
    std::string headers;
    int status;
    std::string body;
    std::string type;
    std::string cache_control;
  };
  // An empty type or cache_control means the header is not checked, but an empty body is still
  // compared. The range row starts at 5242000 of 5242887 bytes, so it expects the last 887.
  const std::vector<Case> cases{
      {"GET", "/", "", 200, "<html>q7</html>", "text/html; charset=utf-8", "no-cache"},
      {"GET", "/projects/p1/board", "", 200, "<html>q7</html>", "text/html; charset=utf-8", "no-cache"},
      {"GET", "/assets/app.js", "", 200, bundle, "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"GET", "/assets/app.js", "Range: bytes=5242000-\r\n", 206, bundle.substr(5242000),
       "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
      {"HEAD", "/assets/app.js", "", 200, "", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"GET", "/images/covers/a1.png", "", 200, q7::test::sim_images()[0].bytes, "image/png",
       "public, max-age=86400"},
      {"GET", "/images/covers/big.png", "", 404, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.headers);
    auto got = program_spa_call(port, c.method, c.path, c.headers);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body.size(), c.body.size());
    // Compared as a bool so that a mismatch does not print megabytes of bundle; the size check
    // above gives the useful numbers.
    EXPECT_TRUE(got->body == c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(got->headers["content-type"], c.type);
    }
    if (!c.cache_control.empty()) {
      EXPECT_EQ(got->headers["cache-control"], c.cache_control);
    }
    // HEAD must still declare the length a GET would send. The bundle's size is fixed here, so a
    // HEAD row for another path would need its own length.
    if (c.method == "HEAD") {
      EXPECT_EQ(got->headers["content-length"], std::to_string(bundle.size()));
    }
  }

  // The node goes away: the image it gave is still there.
  node.reset();
  auto cached = program_spa_call(port, "GET", "/images/covers/a1.png");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 200);
  EXPECT_EQ(cached->body, q7::test::sim_images()[0].bytes);
  // The sandbox policy has to come with the kept copy too, not only with a fresh answer from the
  // node.
  EXPECT_EQ(cached->headers["content-security-policy"], "sandbox");

  // The program is stopped before its directory is removed, as its data lives there.
  program->send_signal(SIGTERM);
  EXPECT_TRUE(program->wait_exit(5s).has_value());
  fs::remove_all(tmp);
}

}  // namespace
