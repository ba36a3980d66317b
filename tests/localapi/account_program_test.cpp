// The account routes of the real q7-desktop program against two simulated nodes: a hand-off from the
// shell (the second one with a second factor), a switch back to the first account, the window's
// sign-out and the removal of the other account's sign-in; the shell's account list follows each step.
#include "kernel/json.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_handoff.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;
using q7::test::RawResponse;

const std::string kSecret = "shell-launch-secret-0123456789-abcdef";
const std::string kShell = "x-q7-launch-secret: " + kSecret + "\r\n";
constexpr std::string_view kCookieTail = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";
constexpr std::string_view kClearCookie = "accessToken=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";

struct Node {
  q7::test::SimNode sim;
  q7::test::SimAuth auth{sim};
  q7::test::SimHandoff handoff{sim, auth};
};

class AccountProgramTest : public ::testing::Test {
 protected:
  ~AccountProgramTest() override { program_.reset(); }

  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, tmp_ / "data", tmp_.path(),
                             {{"Q7_DESKTOP_LAUNCH_SECRET", kSecret}, {"HOSTNAME", "test-mac"}, {"Q7_LOG", "debug"}});
  }

  RawResponse send(std::string_view method, std::string_view target, std::string headers = {},
                   std::optional<json::Json> body = std::nullopt) {
    if (body) headers += "Content-Type: application/json\r\n";
    return q7::test::http(port_, method, target, headers, body ? json::dump(*body) : std::string());
  }
  static json::Json body_of(const RawResponse& r) { return json::parse(r.body).value_or(json::Json("<not json>")); }
  static std::optional<std::string> session_of(const RawResponse& r) {
    auto it = r.headers.find("set-cookie");
    if (it == r.headers.end() || !it->second.starts_with("accessToken=") || !it->second.ends_with(kCookieTail)) {
      return std::nullopt;
    }
    return it->second.substr(12, it->second.size() - 12 - kCookieTail.size());
  }
  static std::string window(const std::string& id) { return "Cookie: accessToken=" + id + "\r\n"; }

  // The shell's list of known accounts.
  json::Json accounts() {
    RawResponse r = send("GET", "/local/connectivity/all", kShell);
    EXPECT_EQ(r.status, 200);
    return body_of(r);
  }
  static json::Json account(const Node& n, bool active) {
    return {{"active", active}, {"login", nullptr}, {"serverUrl", n.sim.origin()}};
  }
  // The list in ascending order of the addresses, as the program answers it.
  json::Json list(std::vector<json::Json> items) const {
    std::sort(items.begin(), items.end(),
              [](const json::Json& x, const json::Json& y) { return x["serverUrl"] < y["serverUrl"]; });
    json::Json out = json::Json::array();
    for (auto& i : items) out.push_back(std::move(i));
    return out;
  }

  q7::test::TestFolder tmp_{"q7-accounts"};
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(AccountProgramTest, HandOffSwitchAndSignOutFromTheShellAndAWindow) {
  Node a;
  Node b;
  launch();
  EXPECT_EQ(accounts(), json::Json::array());

  // A hand-off from the shell signs in to the first node and opens a session.
  std::string code_a = a.handoff.issue({"u1", std::nullopt, false});
  RawResponse first = send("POST", "/desktop/auth-data/handoff", kShell,
                           json::Json{{"code", code_a}, {"serverUrl", a.sim.origin() + "/app/"}});
  ASSERT_EQ(first.status, 200);
  auto session_a = session_of(first);
  ASSERT_TRUE(session_a);
  EXPECT_EQ(body_of(first), json::Json({{"message", "OK"}, {"status", "SUCCESS"}, {"token", *session_a}}));
  EXPECT_EQ(accounts(), list({account(a, true)}));
  ASSERT_FALSE(a.handoff.redeem_bodies().empty());
  EXPECT_EQ(a.handoff.redeem_bodies().back(),
            json::Json({{"code", code_a}, {"deviceName", "test-mac"}, {"platform", "desktop"}}));

  // The second node asks for a second factor; the repeated request signs in there.
  std::string code_b = b.handoff.issue({"u2", "123456", false});
  json::Json ask = {{"code", code_b}, {"serverUrl", b.sim.origin()}};
  RawResponse asked = send("POST", "/desktop/auth-data/handoff", kShell, ask);
  EXPECT_EQ(body_of(asked), json::Json({{"status", "REQUIRES_2FA"}}));
  EXPECT_EQ(asked.headers.count("set-cookie"), 0u);
  EXPECT_EQ(accounts(), list({account(a, true)}));
  ask["twoFactorCode"] = "123456";
  RawResponse second = send("POST", "/desktop/auth-data/handoff", kShell, ask);
  EXPECT_EQ(json::get_str(body_of(second), "status"), "SUCCESS");
  EXPECT_TRUE(session_of(second));
  EXPECT_EQ(accounts(), list({account(a, false), account(b, true)}));

  RawResponse who = send("GET", "/desktop/auth-data/get", kShell);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(json::get_str(body_of(who), "serverUrl"), b.sim.origin());

  // The shell switches back to the first account through the second route name; a new session.
  RawResponse switched =
      send("POST", "/desktop/auth-data/switch?serverUrl=" + a.sim.origin(), kShell);
  EXPECT_EQ(switched.status, 200);
  EXPECT_EQ(body_of(switched), json::Json({{"status", "SUCCESS"}}));
  auto window_a = session_of(switched);
  ASSERT_TRUE(window_a);
  EXPECT_EQ(accounts(), list({account(a, true), account(b, false)}));
  RawResponse unknown = send("POST", "/desktop/auth/switch?serverUrl=http%3A%2F%2F127.0.0.1%3A1", kShell);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown), json::Json({{"status", "NO_ACCOUNT"}}));

  // The window signs out: its node is told with its token, the account goes, the cookie is cleared.
  RawResponse out = send("POST", "/v1/logout", window(*window_a));
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.headers["set-cookie"], kClearCookie);
  EXPECT_EQ(a.auth.logged_out(), std::vector<std::string>{"u1"});
  EXPECT_TRUE(b.auth.logged_out().empty());
  EXPECT_EQ(accounts(), list({account(b, false)}));
  EXPECT_EQ(send("GET", "/desktop/auth-data/get", kShell).status, 404);

  // A stranger may not remove the other account; the shell may, and that node hears of it.
  std::string target = "/desktop/auth-data/delete?serverUrl=" + b.sim.origin();
  EXPECT_EQ(send("DELETE", target).status, 401);
  EXPECT_EQ(accounts(), list({account(b, false)}));
  RawResponse removed = send("DELETE", target, kShell);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(b.auth.logged_out(), std::vector<std::string>{"u2"});
  EXPECT_EQ(accounts(), json::Json::array());

  // Neither the codes nor the tokens reached the log.
  for (const std::string& line : program_->stderr_lines()) {
    EXPECT_EQ(line.find(code_a), std::string::npos) << line;
    EXPECT_EQ(line.find(code_b), std::string::npos) << line;
    EXPECT_EQ(line.find(*session_a), std::string::npos) << line;
  }
}

TEST_F(AccountProgramTest, AFailedHandOffIsLoggedByItsCodeOnly) {
  Node a;
  launch();
  a.handoff.answer_status(503);
  RawResponse r = send("POST", "/desktop/auth-data/handoff", kShell,
                       json::Json{{"code", "secret-code-77"}, {"serverUrl", a.sim.origin()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), json::Json({{"message", "SERVER_ERROR"}, {"status", "ERROR"}}));
  auto line = program_->wait_stderr([](const std::string& l) { return l.find("handoff: код не обменян") != std::string::npos; },
                                    10s);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("SERVER_ERROR"), std::string::npos);
  EXPECT_NE(line->find("503"), std::string::npos);
  EXPECT_EQ(line->find("boom"), std::string::npos);
  for (const std::string& l : program_->stderr_lines()) EXPECT_EQ(l.find("secret-code-77"), std::string::npos) << l;
  EXPECT_EQ(accounts(), json::Json::array());
}

}  // namespace
