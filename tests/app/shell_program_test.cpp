// The real program as the shell drives it: a window signs in while the keychain refuses writes (the
// snapshot says the sign-in lasts this run only), reads through the node, then the shell says the
// computer went offline: connectivity follows at once and the window's next read comes from the
// offline road without a request to the node.
#include "kernel/json.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_login.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using namespace std::chrono_literals;
using q7::test::SimRequest;
using q7::test::SimResponse;

const std::string kShellProgramSecret = "shell-launch-secret-0123456789-abcdef";
// A whole header line with its own CRLF, so it can be passed to call() alone or joined to others.
// The program is started with the same secret in its environment, and sending it is what makes a
// request count as the shell's.
const std::string kShell = "x-q7-launch-secret: " + kShellProgramSecret + "\r\n";

// Writes one HTTP/1.1 request by hand and parses the answer; an exchange that yields nothing gives
// nullopt. `headers` must be empty or made of complete lines each ending in CRLF, because the next
// header is appended straight after it.
std::optional<q7::test::RawResponse> call(std::uint16_t port, std::string method, std::string_view path,
                                          std::string headers, std::string body = {}) {
  std::string req = method + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + headers;
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  // The length is sent for an empty body too, as "Content-Length: 0", and the second CRLF closes
  // the header block.
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto bytes = q7::test::raw_exchange(port, req, 30s);
  if (!bytes) return std::nullopt;
  return q7::test::parse_response(*bytes);
}

using q7::test::eventually;

TEST(ShellProgram, ForcedOfflineTurnsAWindowsReadToTheOfflineRoad) {
  const fs::path tmp = fs::temp_directory_path() / ("q7-shell-program-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp / "data");

  q7::test::SimNode node;
  q7::test::SimAuth auth(node);
  q7::test::SimLogin login(node, auth);
  login.add_user({"ann@example.com", "ann-password-1", "u1", std::nullopt, std::nullopt, false});
  // Atomic because the test body flips it while the mode handler may be reading it for a probe.
  std::atomic<bool> node_alive{true};
  node.on("GET", "/v1/mode", [&](const SimRequest&) {
    return node_alive ? SimResponse::json(200, "\"SERVER\"") : SimResponse::json(503, "\"DOWN\"");
  });
  // Keeps answering 200 even after node_alive is cleared. A read that wrongly reached the node
  // would therefore succeed, and only the request count and the data source header would give it
  // away.
  node.on("GET", "/v1/workspaces",
          [](const SimRequest&) { return SimResponse::json(200, R"([{"id":"w1","name":"Работа"}])"); });
  auto workspace_reads = [&] {
    std::size_t n = 0;
    for (const auto& r : node.requests()) n += r.path == "/v1/workspaces" ? 1 : 0;
    return n;
  };

  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", (tmp / "data").string(), "--port=0", "--no-watch-stdin"};
  setup.env = q7::test::program_env(tmp);
  // Debug logging makes the program write more to stderr, which widens what the password search at
  // the end covers.
  setup.env.insert({{"Q7_KEYCHAIN_FAIL", "write"}, {"Q7_DESKTOP_LAUNCH_SECRET", kShellProgramSecret}, {"Q7_LOG", "debug"}});
  auto [program, port] = q7::test::start_ready(q7::test::desktop_binary(Q7_DESKTOP_BINARY), std::move(setup));
  ASSERT_TRUE(program);
  ASSERT_NE(port, 0);
  auto stderr_text = [&] {
    std::string all;
    for (const auto& l : program->stderr_lines()) all += l + "\n";
    return all;
  };

  // A window signs in through the shell; the keychain refuses the tokens, memory keeps them.
  json::Json credentials = {{"email", "ann@example.com"}, {"password", "ann-password-1"}, {"serverUrl", node.origin()}};
  auto signed_in = call(port, "POST", "/v1/login", kShell, json::dump(credentials));
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  const std::string set_cookie = signed_in->headers["set-cookie"];
  ASSERT_TRUE(set_cookie.starts_with("accessToken=")) << set_cookie;
  // Only the name and value go back to the server: "accessToken=abc; Path=/" becomes "Cookie:
  // accessToken=abc". Without a ';' the find gives npos and the whole text is kept.
  const std::string window = "Cookie: " + set_cookie.substr(0, set_cookie.find(';')) + "\r\n";

  auto snapshot = call(port, "GET", "/desktop/ux/snapshot", window);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->status, 200);
  EXPECT_EQ(json::parse(snapshot->body).value_or(nullptr)["secrets"],
            json::Json({{"message", "Не удалось сохранить вход в связку ключей — после перезапуска программы войдите снова."},
                        {"sessionOnly", true}}));

  // Takes the caller's headers because the same route is asked first as the window and later as
  // the shell.
  auto status_of = [&](const std::string& headers) -> json::Json {
    auto c = call(port, "GET", "/local/connectivity", headers);
    if (!c || c->status != 200) return nullptr;
    return json::parse(c->body).value_or(nullptr);
  };
  // Polled, since a finished sign-in does not mean the connectivity state has reached online yet.
  ASSERT_TRUE(eventually([&] { return status_of(window).value("status", "") == "online"; }))
      << json::dump(status_of(window));
  EXPECT_EQ(status_of(window)["serverUrl"], node.origin());

  auto online_read = call(port, "GET", "/v1/workspaces", window);
  ASSERT_TRUE(online_read);
  EXPECT_EQ(online_read->status, 200);
  EXPECT_EQ(online_read->headers["x-ostrel-data-source"], "remote");
  // Taken after the online read, so an equal count later proves that no further workspace request
  // reached the node.
  const std::size_t reads_before = workspace_reads();

  // The computer lost its network: the node's probe fails from now on, and the shell says so.
  node_alive = false;
  // The window's cookie is good enough for reading, but not for this route.
  auto refused = call(port, "POST", "/desktop/system/online-state", window, R"({"online":false})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << "only the shell reports the network";
  auto forced = call(port, "POST", "/desktop/system/online-state", kShell, R"({"online":false})");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, 204);
  // Asked once and without polling, because the offline state must be visible as soon as the 204
  // has arrived. The default of true for serverUp makes a missing field fail the check.
  json::Json offline = status_of(kShell);
  EXPECT_EQ(offline.value("status", ""), "offline");
  EXPECT_EQ(offline.value("serverUp", true), false);

  // Depends on the earlier online read: the body expected here is the list the node returned then,
  // now served from the local copy.
  auto offline_read = call(port, "GET", "/v1/workspaces", window);
  ASSERT_TRUE(offline_read) << stderr_text();
  EXPECT_EQ(offline_read->status, 200);
  EXPECT_EQ(offline_read->body, R"([{"id":"w1","name":"Работа"}])");
  EXPECT_EQ(offline_read->headers["x-ostrel-data-source"], "local-cache");
  EXPECT_EQ(workspace_reads(), reads_before) << "the node was not asked";

  // The shell also hands out window cookies; a window cannot get one for itself.
  auto cookie = call(port, "POST", "/desktop/window/cookie", kShell);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->status, 200);
  EXPECT_TRUE(cookie->headers["set-cookie"].starts_with("q7Window="));
  auto no_cookie = call(port, "POST", "/desktop/window/cookie", window);
  ASSERT_TRUE(no_cookie);
  EXPECT_EQ(no_cookie->status, 401);

  // Collected before the stop signal, so the search covers the output from the start through the
  // last call above.
  const std::string err = stderr_text();
  program->send_signal(SIGTERM);
  EXPECT_TRUE(program->wait_exit(10s).has_value());
  EXPECT_EQ(err.find("ann-password-1"), std::string::npos);
  fs::remove_all(tmp);
}

}  // namespace
