// Web sign-in through the real q7-desktop program and the simulated node's provider: the start, the
// provider page followed as a browser follows it, the callback on the loopback, the status with the
// new window session, the second factor, and the refusals of callers outside the program's windows.
#include "kernel/json.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"
#include "support/sim_web_login.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;
using q7::test::RawResponse;

const std::string kWebSignInProgramSecret = "shell-launch-secret-0123456789-abcdef";
const std::string kWebSignInProgramShell = "x-q7-launch-secret: " + kWebSignInProgramSecret + "\r\n";

class WebSignInProgramTest : public ::testing::Test {
 protected:
  WebSignInProgramTest() : auth_(node_), web_(node_, auth_) {}
  ~WebSignInProgramTest() override { program_.reset(); }

  void launch() {
    q7::test::launch_desktop(program_, port_, Q7_DESKTOP_BINARY, tmp_ / "data", tmp_.path(),
                             {{"Q7_DESKTOP_LAUNCH_SECRET", kWebSignInProgramSecret}});
  }

  RawResponse get(std::string_view target, std::string_view headers = kWebSignInProgramShell) {
    return q7::test::http(port_, "GET", target, headers);
  }
  RawResponse post_json(std::string_view target, const json::Json& body) {
    return q7::test::http(port_, "POST", target, kWebSignInProgramShell + "Content-Type: application/json\r\n", json::dump(body));
  }
  static json::Json body_of(const RawResponse& r) { return json::parse(r.body).value_or(json::Json("not json")); }

  // Starts a sign-in; the answer's body.
  json::Json start(std::string_view route_and_query) {
    auto r = get(route_and_query);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }

  // Opens the provider address as a browser does and follows its redirect to the program's callback.
  RawResponse browse(const std::string& provider_url) {
    std::string prefix = node_.origin();
    EXPECT_TRUE(provider_url.starts_with(prefix)) << provider_url;
    auto page = q7::test::http(node_.port(), "GET", provider_url.substr(prefix.size()));
    EXPECT_EQ(page.status, 302) << page.body;
    std::string location = page.headers["location"];
    std::string loopback = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_TRUE(location.starts_with(loopback + "/auth/callback?")) << location;
    // The browser carries no launch secret and no cookie of ours.
    return get(location.substr(loopback.size()), "User-Agent: browser\r\n");
  }

  json::Json status(const std::string& client_state) {
    auto r = get("/desktop/auth-data/google/status?clientState=" + client_state);
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }

  q7::test::SimNode node_;
  q7::test::SimAuth auth_;
  q7::test::SimWebLogin web_;
  q7::test::TestFolder tmp_{"q7-websignin"};
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
};

TEST_F(WebSignInProgramTest, EachProviderSignsInThroughTheBrowser) {
  launch();
  std::string server = "serverUrl=" + node_.origin();
  struct Case {
    std::string route;
    std::string user;
    std::string provider_seen;
    std::optional<std::string> ref_seen;
  } cases[] = {
      {"/desktop/auth-data/google/start?" + server, "g1", "google", std::nullopt},
      {"/desktop/auth-data/apple/start?ref=r-1&" + server, "a1", "apple", "r-1"},
      {"/desktop/auth-data/sso/start?providerId=%20acme%20&" + server, "s1", "sso:acme", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    web_.set_user({c.user, std::nullopt});
    json::Json started = start(c.route);
    std::string state = started["clientState"];
    EXPECT_EQ(started["loopbackCallbackUrl"], "http://127.0.0.1:" + std::to_string(port_) + "/auth/callback");
    EXPECT_EQ(status(state)["status"], "WAITING_CALLBACK");

    auto page = browse(started["url"]);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("Вход выполнен"), std::string::npos) << page.body;
    ASSERT_FALSE(web_.starts().empty());
    EXPECT_EQ(web_.starts().back().provider, c.provider_seen);
    EXPECT_EQ(web_.starts().back().ref, c.ref_seen);

    json::Json done = status(state);
    EXPECT_EQ(done["status"], "SUCCESS");
    EXPECT_EQ(done["message"], "OK");
    EXPECT_EQ(done["userId"], c.user);
    ASSERT_TRUE(done["token"].is_string());
    std::string token = done["token"];

    // The token is a window session of the program: with it as the "accessToken" cookie a window may
    // start a sign-in without the launch secret; without it the same call is refused.
    std::string probe = "/desktop/auth-data/google/start?" + server;
    EXPECT_EQ(get(probe, "Cookie: accessToken=" + token + "\r\n").status, 200);
    EXPECT_EQ(get(probe, "").status, 401);
    // Neither the status nor its token is handed to a caller outside the program's windows.
    auto stranger = get("/desktop/auth-data/google/status?clientState=" + state, "");
    EXPECT_EQ(stranger.status, 401);
    EXPECT_EQ(stranger.body.find(token), std::string::npos);
  }
  // The node was told the program's provider list question, and answered it.
  auto providers = get("/v1/instance-config?" + server);
  EXPECT_EQ(providers.status, 200);
  EXPECT_EQ(body_of(providers)["auth"]["google"]["enabled"], true);
  EXPECT_EQ(web_.instance_config_count(), 1u);
}

TEST_F(WebSignInProgramTest, SecondFactorAndTheShellsOwnCallback) {
  launch();
  web_.set_user({"w2", "246810"});
  json::Json started = start("/desktop/auth-data/google/start?serverUrl=" + node_.origin());
  std::string state = started["clientState"];
  auto page = browse(started["url"]);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Вход выполнен"), std::string::npos);

  json::Json waiting = status(state);
  EXPECT_EQ(waiting["status"], "REQUIRES_2FA");
  EXPECT_EQ(waiting["requires2FA"], true);
  EXPECT_TRUE(waiting["token"].is_null());

  auto wrong = post_json("/desktop/auth-data/google/confirm-2fa", {{"clientState", state}, {"code", "000000"}});
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(body_of(wrong)["status"], "REQUIRES_2FA");
  auto right = post_json("/desktop/auth-data/google/confirm-2fa", {{"clientState", state}, {"code", "246810"}});
  EXPECT_EQ(right.status, 200);
  json::Json done = body_of(right);
  EXPECT_EQ(done["status"], "SUCCESS");
  EXPECT_EQ(done["userId"], "w2");
  ASSERT_TRUE(done["token"].is_string());
  EXPECT_EQ(status(state)["token"], done["token"]);

  json::Json native = start("/desktop/auth-data/google/start?nativeCallback=true&serverUrl=" + node_.origin());
  EXPECT_EQ(native["loopbackCallbackUrl"], "ostrel://auth-callback");
  EXPECT_NE(std::string(native["url"]).find("redirect_uri=ostrel%3A%2F%2Fauth-callback&"), std::string::npos);

  // A provider that turns the user away: the browser is told, the window reads the reason.
  web_.set_error("access_denied", "Нет доступа");
  json::Json refused = start("/desktop/auth-data/google/start?serverUrl=" + node_.origin());
  auto failed = browse(refused["url"]);
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find("Вход не удался"), std::string::npos);
  json::Json error = status(refused["clientState"]);
  EXPECT_EQ(error["status"], "ERROR");
  EXPECT_EQ(error["message"], "access_denied Нет доступа");
}

}  // namespace
