// Shared set-up of the node client tests: the simulated node with its sync side, a session standing in
// for the signed-in account, the shared HTTP client as the program builds it, and one `HttpRemote`.
#pragma once
#include "kernel/bearer.h"
#include "kernel/contracts.h"
#include "node_client/client.h"
#include "support/async.h"
#include "support/sim_node.h"
#include "support/sim_sync.h"
#include "sync/node/http_remote.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace q7::sync::test {

using kernel::json::Json;
using node::PushOutcome;

// The signed-in account as the sync side sees it: a node address and a token that belongs to a node
// (normally the same one).
class FakeSession final : public kernel::Session {
 public:
  std::optional<std::string> node;
  std::optional<std::string> token;
  std::optional<std::string> token_node;  // the node the token was issued by; `node` when empty

  std::optional<boost::urls::url> node_url() const override {
    if (!node) return std::nullopt;
    auto parsed = boost::urls::parse_uri(*node);
    if (!parsed) return std::nullopt;
    return boost::urls::url(*parsed);
  }
  kernel::Task<std::optional<kernel::Bearer>> bearer() override {
    if (!token) co_return std::nullopt;
    const std::string issuer = token_node.value_or(node.value_or(""));
    auto parsed = boost::urls::parse_uri(issuer);
    if (!parsed) co_return std::nullopt;
    co_return kernel::Bearer{boost::urls::url(*parsed), *token};
  }
  std::optional<std::string> account_id() const override { return "u1"; }
};

// A queued operation as the store would hand it over; op ids are unique within the process.
inline store::Op make_op(store::Operation kind, std::string type, std::string id,
                         std::optional<Json> data = Json::object(),
                         std::optional<std::int64_t> base = std::nullopt) {
  static std::atomic<int> counter{0};
  store::Op o;
  o.seq = ++counter;
  o.op_id = fmt::format("op-{}-{}", id, o.seq);
  o.entity_type = std::move(type);
  o.entity_id = std::move(id);
  o.operation = kind;
  o.data = std::move(data);
  o.base_version = base;
  return o;
}

inline kernel::HttpClientSettings node_client_settings() {
  kernel::HttpClientSettings s;
  s.user_agent = std::string(kernel::kBaseUserAgent);
  s.default_headers = kernel::node_headers(false);
  s.connect_timeout = std::chrono::seconds(5);
  s.read_timeout = std::chrono::seconds(20);
  return s;
}

inline constexpr std::string_view kDevice = "dev-1";
inline constexpr std::string_view kToken = "tok-abc";

class NodeFixture : public ::testing::Test {
 protected:
  NodeFixture() {
    session_->node = node_.origin() + "/";
    session_->token = std::string(kToken);
    remote_ = make_remote();
  }

  std::shared_ptr<node::HttpRemote> make_remote(node::RemoteLimits limits = {}) {
    return std::make_shared<node::HttpRemote>(std::string(kDevice), http_,
                                              std::make_shared<node::KernelAuth>(session_), limits);
  }

  template <class T>
  T run(kernel::Task<T> task) {
    return q7::test::run_sync(std::move(task));
  }

  // The last request the node received.
  q7::test::SimRequest last() const {
    auto all = node_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? q7::test::SimRequest{} : all.back();
  }

  q7::test::SimNode node_;
  q7::test::SimSync sim_{node_};
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>();
  kernel::Http http_ = kernel::Http::lazy([] { return node_client::create(node_client_settings()); });
  std::shared_ptr<node::HttpRemote> remote_;
};

// One word for a send's result, so tables can say what they expect: "Done 8", "Conflict 12",
// "Conflict", "NotFound", "Forbidden", "Rejected", or the error as "Server 500", "RetryAfter 7000",
// "Offline", "BadRequest".
inline std::string describe(const Error& e) {
  if (auto* s = e.get<error::Server>()) return fmt::format("Server {}", s->status_code);
  if (auto* r = e.get<error::RetryAfter>()) return fmt::format("RetryAfter {}", r->ms);
  if (e.is<error::Offline>()) return "Offline";
  if (e.is<error::BadRequest>()) return "BadRequest";
  if (e.is<error::NotFound>()) return "NotFound error";
  return e.message();
}

inline std::string describe(const PushOutcome& o) {
  if (auto* d = o.get<PushOutcome::Done>()) return d->version ? fmt::format("Done {}", *d->version) : "Done";
  if (auto* c = o.get<PushOutcome::Conflict>()) {
    return c->server_version ? fmt::format("Conflict {}", *c->server_version) : "Conflict";
  }
  if (o.is<PushOutcome::NotFound>()) return "NotFound";
  if (o.is<PushOutcome::Forbidden>()) return "Forbidden";
  return "Rejected";
}

template <class T>
std::string describe(const std::expected<T, Error>& r) {
  if (!r) return describe(r.error());
  return describe(*r);
}

}  // namespace q7::sync::test
