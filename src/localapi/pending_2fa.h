// Sign-ins waiting for their second factor: what the first step (password or emergency single
// sign-on) leaves for the confirmation, keyed by the node's user id, in memory only. An entry is gone
// 600 s after it was made; expired entries are dropped whenever the list is touched.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::localapi {

struct Pending2fa {
  std::string server;    // as the first step resolved it
  std::string login;     // possibly empty
  std::string password;  // empty after an emergency single sign-on
  std::chrono::steady_clock::time_point created;
};

class PendingSignIns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PendingSignIns(Clock clock = &std::chrono::steady_clock::now);

  std::chrono::steady_clock::time_point now() const { return clock_(); }
  // Replaces every entry of `user_id` (and drops expired ones), then appends this one.
  void put(std::string user_id, Pending2fa entry);
  // Removes and returns the entry of `user_id`; none when there is none or it has expired.
  std::optional<Pending2fa> take(std::string_view user_id);
  std::size_t size() const;

 private:
  void drop_expired_locked();

  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Pending2fa>> entries_;
};

}  // namespace q7::localapi
