// The stand-in of a signed-in session, for the benchmarks that hand the sync service or the documents
// a session. A header of its own: its node address is Boost.URL's url type, a heavy header the other
// benchmarks need not parse.
#pragma once
#include "kernel/bearer.h"
#include "kernel/contracts.h"

#include <optional>
#include <string>
#include <utility>

namespace q7::bench {

// A signed-in session without a token: its node address (none: an account without a node) and id.
class BenchSession final : public q7::kernel::Session {
 public:
  BenchSession(std::optional<std::string> node, std::string account)
      : node_(std::move(node)), account_(std::move(account)) {}
  std::optional<boost::urls::url> node_url() const override {
    if (!node_) return std::nullopt;
    return boost::urls::url(*node_);
  }
  q7::kernel::Task<std::optional<q7::kernel::Bearer>> bearer() override { co_return std::nullopt; }
  std::optional<std::string> account_id() const override { return account_; }

 private:
  std::optional<std::string> node_;
  std::string account_;
};

}  // namespace q7::bench
