// A session manager over a real desktop.db in a private folder, a secret store that remembers on which
// thread it was called, the shared HTTP client, the simulated node with its sign-in paths, and a clock
// the test moves by hand.
#pragma once
#include "kernel/contracts.h"
#include "node_client/client.h"
#include "kernel/log.h"
#include "session/db.h"
#include "session/secrets.h"
#include "session/session_manager.h"
#include "session_fixtures.h"
#include "support/async.h"
#include "support/sim_auth.h"
#include "support/sim_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace q7::session {

// Readable failure messages for the values the tests compare.
inline void PrintTo(const BearerToken& b, std::ostream* os) {
  *os << "{" << b.server << ", " << b.token << "}";
}
inline void PrintTo(const SessionError& e, std::ostream* os) {
  *os << e.message();
}
inline void PrintTo(const OfflineLogin& o, std::ostream* os) {
  *os << "{kind " << static_cast<int>(o.kind) << ", user " << o.user_id << ", hours " << o.hours << ", sso "
      << o.sso_only << ", clock back " << o.clock_back << "}";
}

}  // namespace q7::session

namespace q7::session::test {

// A memory store that notes the threads it was called on, and can refuse writes.
class WatchedStore final : public secrets::SecretStore {
 public:
  std::optional<std::string> get(std::string_view key) override {
    note();
    return inner_.get(key);
  }
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override {
    note();
    if (refuse_sets_) return std::unexpected(std::string("связка ключей заперта"));
    return inner_.set(key, value);
  }
  void remove(std::string_view key) override {
    note();
    inner_.remove(key);
  }

  void refuse_sets(bool on) { refuse_sets_ = on; }
  void forget_threads() {
    std::lock_guard lock(mutex_);
    threads_.clear();
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  void note() {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }
  secrets::MemoryStore inner_;
  std::atomic<bool> refuse_sets_{false};
  mutable std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

inline constexpr std::int64_t kStart = 1'700'000'000;

class ManagerTest : public ::testing::Test {
 public:
  ManagerTest() : auth_(node_) {
    auto opened = db::Db::open(dir_ / "desktop.db");
    EXPECT_TRUE(opened.has_value());
    db_ = *opened;
    store_ = std::make_shared<WatchedStore>();
    http_ = kernel::Http::lazy([] {
      kernel::HttpClientSettings s;
      s.user_agent = kernel::user_agent();
      s.default_headers = kernel::node_headers(false);
      return node_client::create(std::move(s));
    });
    manager_ = SessionManager::create(db_, store_, http_, [this] { return now_.load(); });
  }

  std::string server() const { return node_.origin(); }

  // Signs `user` in on the simulated node as a password sign-in would, with `expires_in` seconds of
  // token life (none: the node did not say).
  q7::test::SimTokens sign_in(const std::string& user, std::optional<std::int64_t> expires_in = 3600,
                              std::optional<std::string> login = std::nullopt) {
    auto t = auth_.sign_in(user);
    Tokens tokens{t.access_token, t.refresh_token, expires_in, user};
    auto stored = manager_->store_tokens_from(server(), login, tokens, std::nullopt);
    EXPECT_TRUE(stored.has_value() && *stored);
    return t;
  }

  std::optional<BearerToken> bearer() { return q7::test::run_sync(manager_->bearer_token()); }

  std::optional<std::string> secret(std::string_view server, std::string_view kind) {
    return store_->get(secrets::key(server, kind));
  }

  std::optional<db::Account> account(std::string_view server) {
    for (auto& a : db_->accounts()) {
      if (a.server_url == server) return a;
    }
    return std::nullopt;
  }

  void put_answer(std::string_view account, std::string_view path, std::string body) {
    db_->cache_put(account, path, db::Cached{200, "application/json", std::move(body)});
  }
  std::optional<std::string> answer(std::string_view account, std::string_view path) {
    auto c = db_->cache_get(account, path);
    if (!c) return std::nullopt;
    return c->body;
  }

  TempDir dir_;
  std::atomic<std::int64_t> now_{kStart};
  q7::test::SimNode node_;
  q7::test::SimAuth auth_;
  std::shared_ptr<db::Db> db_;
  std::shared_ptr<WatchedStore> store_;
  kernel::Http http_;
  std::shared_ptr<SessionManager> manager_;
};

// Captures what the log writes to standard error while it lives, with the session module's debug
// lines let through.
class CapturedLog {
 public:
  CapturedLog() {
    q7::log::install_filter("info,q7_session=debug");
    ::testing::internal::CaptureStderr();
  }
  ~CapturedLog() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
    q7::log::install_filter("info");
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace q7::session::test
