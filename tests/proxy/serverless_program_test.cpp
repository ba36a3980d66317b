// Serverless mode in the real program, started as `scripts/run` starts it (an absolute data folder
// inside the repository, a port the system chooses, standard input watched, Ctrl-C to end): two
// local sign-ins from the shell at once make one workspace; then the window's profile, workspaces,
// profile and preference writes, a form submission kept in the account's store and the environment
// script, with no node anywhere.
#include "kernel/json.h"
#include "support/program.h"
#include "support/program_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = q7::kernel::json;
using q7::test::Program;
using q7::test::RawResponse;

const std::string kServerlessProgramSecret = "serverless-program-launch-secret-0123456789";

class ServerlessProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* root = std::getenv("Q7_TEST_SOURCE_DIR");
    ASSERT_NE(root, nullptr) << "Q7_TEST_SOURCE_DIR is not set";
    // Beside the folder `scripts/run` uses (ignored by the repository), never the folder itself.
    tmp_ = fs::path(root) / "data" / (".test-serverless-" + std::to_string(::getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    data_ = fs::absolute(tmp_ / "data");

    q7::test::ProgramSetup setup;
    setup.args = {"--data-dir", data_.string(), "--port=0"};
    setup.env = q7::test::program_env(tmp_);
    setup.env.insert({{"USER", "maria"},
                      {"Q7_DESKTOP_LAUNCH_SECRET", kServerlessProgramSecret},
                      {"Q7_LOCAL_ENV_CONFIG", R"({"appName":"Q7 локально","region":5})"},
                      {"Q7_LOG", "debug"}});
    auto started = q7::test::start_ready(q7::test::desktop_binary(Q7_DESKTOP_BINARY), std::move(setup));
    program_ = std::move(started.program);
    port_ = started.port;
    ASSERT_TRUE(program_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    program_.reset();
    fs::remove_all(tmp_);
    std::error_code ec;
    fs::remove(tmp_.parent_path(), ec);  // only when nothing else lives there
  }

  RawResponse send(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string headers = {}) {
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    return q7::test::http(port_, method, target, headers, body);
  }
  RawResponse window(std::string_view method, std::string_view target, std::string_view body = {}) {
    return send(method, target, body, "Cookie: accessToken=" + session_ + "\r\n");
  }
  static json::Json body_of(const RawResponse& r) { return json::parse(r.body).value_or(nullptr); }

  fs::path tmp_;
  fs::path data_;
  std::unique_ptr<Program> program_;
  std::uint16_t port_ = 0;
  std::string session_;
};

TEST_F(ServerlessProgramTest, LocalAccountAnswersTheInterface) {
  // Two first sign-ins at once: one user, one workspace.
  auto sign_in = [this] {
    return send("POST", "/v1/login", R"({"serverUrl":"local://this-computer"})",
                "x-q7-launch-secret: " + kServerlessProgramSecret + "\r\n");
  };
  auto first = std::async(std::launch::async, sign_in);
  auto second = std::async(std::launch::async, sign_in);
  RawResponse a = first.get();
  RawResponse b = second.get();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  json::Json answer = body_of(a);
  EXPECT_EQ(answer["connected"], "local");
  ASSERT_TRUE(answer["workspaceId"].is_string()) << a.body;
  EXPECT_EQ(body_of(b)["workspaceId"], answer["workspaceId"]);
  EXPECT_EQ(body_of(b)["userId"], answer["userId"]);
  const std::string cookie = a.headers["set-cookie"];
  session_ = cookie.substr(12, cookie.find(';') - 12);

  RawResponse me = window("GET", "/v1/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.headers["x-ostrel-data-source"], "local");
  json::Json person = body_of(me);
  EXPECT_EQ(person["id"], answer["userId"]);
  EXPECT_EQ(person["displayName"], "maria");
  EXPECT_EQ(person["activeWorkspaceId"], answer["workspaceId"]);

  json::Json spaces = body_of(window("GET", "/v1/workspaces"));
  ASSERT_EQ(spaces.size(), 1u) << spaces;
  EXPECT_EQ(spaces[0]["workspaceId"], answer["workspaceId"]);
  EXPECT_EQ(spaces[0]["workspaceName"], "Этот компьютер");

  EXPECT_EQ(body_of(window("PUT", "/v1/me", R"({"name":"Мария","lang":"en"})"))["displayName"], "Мария");
  EXPECT_EQ(body_of(window("GET", "/v1/me"))["lang"], "en");
  EXPECT_EQ(window("PUT", "/v1/ui-prefs/x", R"({"wide":true})").body, "{}");
  EXPECT_EQ(window("GET", "/v1/ui-prefs/x").body, R"({"wide":true})");

  // The submission waits for the account's store, which the account watcher opens after sign-in.
  RawResponse posted;
  const auto end = std::chrono::steady_clock::now() + 30s;
  do {
    posted = window("POST", "/v1/forms/data/f1/submissions", R"({"submissionId":"s1","data":"d"})");
    if (posted.status == 200) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(body_of(posted)["submissionId"], "s1");
  json::Json kept = body_of(window("GET", "/v1/forms/data/f1/submissions"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["data"], "d");

  RawResponse script = send("GET", "/envConfig.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers["content-type"], "application/javascript; charset=utf-8");
  EXPECT_EQ(script.body,
            R"(window.envConfig = {"apiBaseUrl":"","appName":"Q7 локально","livekit":{"enabled":false,"url":""},"modules":{"assistant":false,"booking":false,"mail":false,"meet":false,"video":false}};)");

  // A caller with neither the shell's secret nor a window gets nothing of the local data.
  EXPECT_EQ(send("GET", "/v1/me").status, 401);

  program_->send_signal(SIGINT);
  auto exit = program_->wait_exit(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0);
}

}  // namespace
