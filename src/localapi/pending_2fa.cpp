/*
 * Holds unfinished sign-ins in one list under a mutex; adding and taking both drop expired entries
 * first. Taking removes the entry, so another attempt needs a new `put`.
 */
#include "localapi/pending_2fa.h"

#include "localapi/constants.h"

#include <algorithm>

namespace q7::localapi {

PendingSignIns::PendingSignIns(Clock clock) : clock_(std::move(clock)) {}

void PendingSignIns::drop_expired_locked() {
  auto t = clock_();
  // An entry aged exactly the lifetime is already gone. `created` must come from the same clock,
  // which `now()` offers.
  std::erase_if(entries_, [&](const auto& e) { return t - e.second.created >= kPendingTwoFactorLifetime; });
}

void PendingSignIns::put(std::string user_id, Pending2fa entry) {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  std::erase_if(entries_, [&](const auto& e) { return e.first == user_id; });
  entries_.emplace_back(std::move(user_id), std::move(entry));
}

std::optional<Pending2fa> PendingSignIns::take(std::string_view user_id) {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == user_id; });
  if (it == entries_.end()) return std::nullopt;
  Pending2fa out = std::move(it->second);
  entries_.erase(it);
  return out;
}

// May count expired entries, since it drops none.
std::size_t PendingSignIns::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace q7::localapi
