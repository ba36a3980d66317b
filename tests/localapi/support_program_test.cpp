// The support archive of the real program leaves out every secret value the program holds, not only
// the lines that name a credential: the tokens, the local session ids and the shell's launch secret.
#include "kernel/json.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/program.h"
#include "support/program_run.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"
#include "support/sim_support.h"
#include "zip_entries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kLaunchSecret = "support-launch-secret-0123456789-abcdef";

// Every entry's text, one after the other.
std::string archive_text(const std::string& bytes) {
  std::string out;
  for (const auto& [name, text] : q7::test::zip_entries(bytes)) out += text;
  return out;
}

TEST(SupportProgram, TheArchiveCarriesNoSecretTheProgramHolds) {
  const fs::path tmp = fs::temp_directory_path() / ("q7-support-program-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  const fs::path data = tmp / "data";
  fs::create_directories(data / "logs");
  const fs::path secrets_file = tmp / "secrets.json";

  q7::test::SimNode node;
  q7::test::SimAuth auth(node);
  q7::test::SimSupport support(node);
  node.on("GET", "/v1/mode", [](const q7::test::SimRequest&) { return q7::test::SimResponse::json(200, "\"SERVER\""); });
  const q7::test::SimTokens tokens{"access-value-7f3a9c2e51", "refresh-value-b81d44e0c9", "u1"};
  auth.add_tokens(tokens);

  // Signed in as the sign-in routes would leave it, with two windows open.
  std::string window;
  std::string other_window;
  {
    auto db = q7::session::db::Db::open(data / "desktop.db");
    ASSERT_TRUE(db);
    auto store = std::make_shared<q7::session::secrets::FileStore>(secrets_file);
    auto sessions = q7::session::SessionManager::create(*db, store, q7::kernel::Http::lazy([] { return nullptr; }));
    q7::session::Tokens stored{.access_token = tokens.access_token, .refresh_token = tokens.refresh_token,
                               .expires_in = 86400, .user_id = "u1"};
    ASSERT_TRUE(sessions->store_tokens_from(node.origin(), "ann@example.com", stored, std::nullopt));
    window = sessions->open_local_session().value_or("");
    other_window = sessions->open_local_session().value_or("");
    ASSERT_FALSE(window.empty());
  }

  // Log lines that carry the values without any word that marks a credential.
  {
    std::ofstream log(data / "logs" / "extra.log");
    log << "обычная строка\n"
        << "r " << tokens.refresh_token << "\n"
        << "a " << tokens.access_token << "\n"
        << "w " << window << "\n"
        << "o=" << other_window << ";\n"
        << "s " << kLaunchSecret << "\n"
        << "блоб " << std::string(64, 'a') << "\n"
        << "конец\n";
  }

  q7::test::ProgramSetup setup;
  setup.args = {"--data-dir", data.string(), "--port=0", "--no-watch-stdin"};
  setup.env = q7::test::program_env(tmp);
  setup.env["Q7_SECRETS_FILE"] = secrets_file.string();
  setup.env["Q7_DESKTOP_LAUNCH_SECRET"] = kLaunchSecret;
  auto started = q7::test::start_ready(q7::test::desktop_binary(Q7_DESKTOP_BINARY), std::move(setup));
  ASSERT_TRUE(started.program);
  ASSERT_NE(started.port, 0);

  // A window's cookie, which the program keeps nowhere, written where a log line could carry it.
  auto minted = q7::test::http(started.port, "POST", "/desktop/window/cookie",
                               "x-q7-launch-secret: " + kLaunchSecret + "\r\n", "");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string window_cookie = q7::kernel::json::parse(minted.body).value_or(nullptr).value("value", "");
  ASSERT_FALSE(window_cookie.empty()) << minted.body;
  {
    std::ofstream log(data / "logs" / "extra.log", std::ios::app);
    log << "окно " << window_cookie << "\n"
        << "q7Window=" << window_cookie << "; Path=/\n";
  }

  auto sent = q7::test::http(started.port, "POST", "/v1/local/support/reports",
                             "x-q7-launch-secret: " + kLaunchSecret + "\r\nCookie: accessToken=" + window +
                                 "\r\nContent-Type: application/json\r\n",
                             R"({"summary":"проверка"})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto bundles = support.bundles();
  ASSERT_EQ(bundles.size(), 1u) << sent.body;
  const std::string text = archive_text(bundles[0].bytes);
  EXPECT_NE(text.find("обычная строка\n"), std::string::npos) << text;
  EXPECT_NE(text.find("конец\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(64, 'a')), std::string::npos) << "a digest that is no session stays";
  for (const std::string& secret :
       {tokens.refresh_token, tokens.access_token, window, other_window, kLaunchSecret, window_cookie}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }

  started.program->send_signal(SIGTERM);
  EXPECT_TRUE(started.program->wait_exit(10s).has_value());
  fs::remove_all(tmp);
}

}  // namespace
