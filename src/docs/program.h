// What the document routes ask of the program around them, read from the kernel context: the node's
// address, the signed-in account's token, whether the node is reachable, the documents folder, the
// shared HTTP client and the account's scope.
#pragma once
#include "kernel/contracts.h"
#include "kernel/task.h"

#include <filesystem>
#include <optional>
#include <string>

namespace q7::docs {

class Program {
 public:
  explicit Program(kernel::KernelCtx ctx) : ctx_(std::move(ctx)) {}

  // The node's base address, never ending in "/".
  std::optional<std::string> server_url() const;
  // The signed-in account's token together with the node it belongs to (refreshed first when it is
  // about to expire).
  kernel::Task<std::optional<kernel::Bearer>> bearer() const;
  // True unless the node is known to be unreachable (degraded counts as online).
  bool online() const;
  // The documents folder.
  std::filesystem::path data_dir() const;
  kernel::Http http() const { return ctx_.http; }
  // "{server}#{account id}", when both are known.
  std::optional<std::string> account_scope() const;

 private:
  kernel::KernelCtx ctx_;
};

// The session's node address as text without trailing "/"; none without one.
std::optional<std::string> server_text(const kernel::Session& session);

}  // namespace q7::docs
