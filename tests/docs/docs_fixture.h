// Shared pieces of the documents tests: a session whose account the test changes, a kernel context
// over it, a plain HTTP client for the simulated node, and small file helpers.
#pragma once
#include "kernel/bearer.h"
#include "kernel/contracts.h"
#include "node_client/client.h"
#include "kernel/coro_sync.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace q7::docs::test {

namespace fs = std::filesystem;

// The signed-in account as the test sets it: server address, account id and token.
class FakeSession final : public kernel::Session {
 public:
  void sign_in(std::string server, std::string account, std::string token = "tok") {
    std::lock_guard lock(mutex_);
    server_ = std::move(server);
    account_ = std::move(account);
    token_ = std::move(token);
  }
  void sign_out() {
    std::lock_guard lock(mutex_);
    server_.reset();
    account_.reset();
    token_.reset();
  }
  std::optional<boost::urls::url> node_url() const override {
    std::lock_guard lock(mutex_);
    if (!server_) return std::nullopt;
    auto parsed = boost::urls::parse_uri(*server_);
    if (!parsed) return std::nullopt;
    return boost::urls::url(*parsed);
  }
  kernel::Task<std::optional<kernel::Bearer>> bearer() override {
    std::optional<kernel::Bearer> out;
    {
      std::lock_guard lock(mutex_);
      if (server_ && token_) {
        if (auto parsed = boost::urls::parse_uri(*server_)) out = kernel::Bearer{boost::urls::url(*parsed), *token_};
      }
    }
    co_return out;
  }
  std::optional<std::string> account_id() const override {
    std::lock_guard lock(mutex_);
    return account_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> server_;
  std::optional<std::string> account_;
  std::optional<std::string> token_;
};

inline kernel::Http test_http() {
  return kernel::Http::lazy([] {
    kernel::HttpClientSettings settings;
    settings.user_agent = "q7-desktop-test";
    settings.read_timeout = std::chrono::milliseconds(0);
    return node_client::create(settings);
  });
}

// A context over `session` with the network state `net` publishes.
inline kernel::KernelCtx test_ctx(const fs::path& data_dir, std::shared_ptr<kernel::Session> session,
                                  const kernel::Watch<kernel::NetState>& net) {
  return kernel::KernelCtx{data_dir, std::move(session), net.subscribe(), test_http()};
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Entries of a folder (names), sorted.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace q7::docs::test
