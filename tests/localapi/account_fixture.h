// A small stand-in for the program around the account routes of the local API: an accounts database
// in a temporary folder, a session manager over memory secrets with a clock the test moves, two
// simulated nodes (each with its sign-in side and hand-off), and the caller checks the program
// applies, with or without a launch secret.
#pragma once
#include "kernel/contracts.h"
#include "node_client/client.h"
#include "kernel/json.h"
#include "localapi/app_view.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "support/async.h"
#include "support/sim_auth.h"
#include "support/sim_handoff.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace q7::localapi::fixture {

namespace json = kernel::json;

inline constexpr std::string_view kSecret = "shell-launch-secret-0123456789-abcdef";
inline constexpr std::string_view kClearCookie = "accessToken=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
inline constexpr std::string_view kCookieTail = "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000";

struct Answer {
  std::uint16_t status = 0;
  json::Json body;  // "<no body>" for an empty one, "<not json>" for text that is not JSON
  std::optional<std::string> set_cookie;
  // The session id of a "set-cookie" that opens a session.
  std::optional<std::string> session() const {
    if (!set_cookie || !set_cookie->starts_with("accessToken=") || !set_cookie->ends_with(kCookieTail)) {
      return std::nullopt;
    }
    return set_cookie->substr(12, set_cookie->size() - 12 - kCookieTail.size());
  }
};

inline Answer answer_of(const kernel::HttpResponse& r) {
  Answer a;
  a.status = r.status;
  const auto* text = std::get_if<std::string>(&r.body);
  if (!text || text->empty()) {
    a.body = "<no body>";
  } else {
    a.body = json::parse(*text).value_or(json::Json("<not json>"));
  }
  if (auto c = r.headers.get("set-cookie")) a.set_cookie = std::string(*c);
  return a;
}

// One node with the sign-in side the account routes talk to.
struct Node {
  test::SimNode sim;
  test::SimAuth auth{sim};
  test::SimHandoff handoff{sim, auth};
  std::string origin() const { return sim.origin(); }
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : sim.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
};

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture() {
    dir_ = std::filesystem::temp_directory_path() /
           ("q7-accounts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = session::db::Db::open(dir_ / "desktop.db");
    EXPECT_TRUE(db);
    db_ = *db;
    http_ = kernel::Http::lazy([] {
      kernel::HttpClientSettings s;
      s.default_headers = kernel::node_headers(false);
      return node_client::create(std::move(s));
    });
    secrets_ = std::make_shared<session::secrets::MemoryStore>();
    sessions_ = session::SessionManager::create(db_, secrets_, http_, [this] { return now_.load(); });
  }
  ~AccountFixture() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The routes' view of the program; `secret`: it runs with the shell's launch secret.
  std::shared_ptr<const AppView> view(bool secret) {
    auto v = std::make_shared<AppView>();
    v->sessions = sessions_;
    v->net = net_;
    v->http = http_;
    v->has_launch_secret = secret;
    v->from_shell = [secret](const kernel::Headers& h) {
      auto s = h.get("x-q7-launch-secret");
      return secret && s && *s == kSecret;
    };
    v->session_cookie_value = [](const kernel::Headers& h) -> std::optional<std::string> {
      auto c = h.get("cookie");
      if (!c || !c->starts_with("accessToken=")) return std::nullopt;
      return std::string(c->substr(12));
    };
    v->window_session = [s = sessions_, read = v->session_cookie_value](const kernel::Headers& h) {
      auto id = read(h);
      return id && s->check_local_session(*id) ? id : std::nullopt;
    };
    v->trusted = [from_shell = v->from_shell, window = v->window_session](const kernel::Headers& h) {
      return from_shell(h) || window(h).has_value();
    };
    v->may_sign_in = [secret, trusted = v->trusted](const kernel::Headers& h) { return !secret || trusted(h); };
    v->poke_account = [this] { ++pokes_; };
    v->wait_first_migration = [this]() -> kernel::Task<bool> { co_return !migration_running_; };
    return v;
  }

  // Signs `user_id` in at `node` (`expires_in` seconds of token life) and makes it the active account.
  test::SimTokens sign_in(Node& node, const std::string& user_id, std::optional<std::string> login,
                          std::int64_t expires_in = 3600) {
    auto t = node.auth.sign_in(user_id);
    session::Tokens tokens{t.access_token, t.refresh_token, expires_in, user_id};
    std::optional<std::string_view> l;
    if (login) l = *login;
    EXPECT_TRUE(sessions_->store_tokens_from(node.origin(), l, tokens, std::nullopt));
    return t;
  }
  std::string open_window() {
    auto id = sessions_->open_local_session();
    EXPECT_TRUE(id);
    return id.value_or("");
  }

  static kernel::HttpRequest request(std::string method, std::string target,
                                     std::vector<std::pair<std::string, std::string>> headers = {},
                                     std::optional<std::string> json_body = std::nullopt) {
    kernel::HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    for (auto& [k, v] : headers) r.headers.add(k, v);
    if (json_body) r.headers.add("content-type", "application/json");
    r.body = json_body.value_or("");
    return r;
  }
  static std::pair<std::string, std::string> shell() { return {"x-q7-launch-secret", std::string(kSecret)}; }
  static std::pair<std::string, std::string> window(const std::string& id) { return {"cookie", "accessToken=" + id}; }

  std::vector<std::string> stored_servers() const {
    std::vector<std::string> out;
    for (const auto& a : db_->accounts()) out.push_back(a.server_url);
    return out;
  }
  bool has_secrets(const std::string& server) {
    return secrets_->get(server + "#access").has_value() || secrets_->get(server + "#refresh").has_value();
  }

  std::filesystem::path dir_;
  std::atomic<std::int64_t> now_{1'700'000'000};
  std::shared_ptr<session::db::Db> db_;
  kernel::Http http_;
  std::shared_ptr<session::secrets::MemoryStore> secrets_;
  std::shared_ptr<session::SessionManager> sessions_;
  netstate::NetMonitor net_ = netstate::NetMonitor::create();
  std::atomic<int> pokes_{0};
  bool migration_running_ = false;
};

}  // namespace q7::localapi::fixture
