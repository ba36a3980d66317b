// `KernelSession`, the one `Session` the sync engine and the documents see: the active account's node
// address, its user id, and the bearer token handed out together with the node it belongs to.
#pragma once
#include "kernel/contracts.h"
#include "session/session_manager.h"

#include <memory>

namespace q7::session {

class KernelSession final : public kernel::Session {
 public:
  explicit KernelSession(std::shared_ptr<SessionManager> manager);

  // The active account's server as a URL (a bare origin with the path "/", so its text ends in "/");
  // none without one, for the serverless address, or when the stored address does not parse.
  std::optional<boost::urls::url> node_url() const override;
  // The (renewed when due) access token with its node; none when there is no node or no token.
  kernel::Task<std::optional<kernel::Bearer>> bearer() override;
  // The active account's user id, while known.
  std::optional<std::string> account_id() const override;

 private:
  std::shared_ptr<SessionManager> manager_;
};

}  // namespace q7::session
