// Storing forwarded answers in the response cache only for the user they were fetched for.
#include "session/session_manager.h"

namespace q7::session {

bool SessionManager::cache_answer_for(const CacheOwner& owner, std::string_view path,
                                      const db::Cached& answer) {
  std::lock_guard lock(token_lock_);
  auto active = db_->active_account();
  if (!active || active->server_url != owner.server || active->user_id != owner.user_id) return false;
  // The token this process holds for the server (the one `bearer_token` hands out), from memory when
  // it is there: the answer is kept only while the token it was fetched with is still that one.
  if (owner.token && cached_access(owner.server) != *owner.token) return false;
  db_->cache_put(owner.server, path, answer);
  return true;
}

}  // namespace q7::session
