/*
 * Reads the node's address, the account and its token from the context's session, and the network
 * state and data folder from the context itself. A missing session, address or account gives an
 * empty optional.
 */
#include "docs/program.h"

#include "docs/constants.h"
#include "kernel/bearer.h"

namespace q7::docs {

std::optional<std::string> server_text(const kernel::Session& session) {
  auto url = session.node_url();
  if (!url) return std::nullopt;
  // Every trailing slash goes, so an address ending in "//" loses both and gives the same account
  // scope as one written without them.
  std::string text(url->buffer());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> Program::server_url() const {
  if (!ctx_.session) return std::nullopt;
  return server_text(*ctx_.session);
}

kernel::Task<std::optional<kernel::Bearer>> Program::bearer() const {
  // The coroutine may outlive the caller's reference to this program: it holds the session itself.
  std::shared_ptr<kernel::Session> session = ctx_.session;
  if (!session) co_return std::nullopt;
  co_return co_await session->bearer();
}

bool Program::online() const {
  return ctx_.net.get() != kernel::NetState::Offline;
}

std::filesystem::path Program::data_dir() const {
  return ctx_.data_dir / kDocsFolder;
}

std::optional<std::string> Program::account_scope() const {
  auto server = server_url();
  if (!server || !ctx_.session) return std::nullopt;
  auto account = ctx_.session->account_id();
  if (!account) return std::nullopt;
  return *server + "#" + *account;
}

}  // namespace q7::docs
