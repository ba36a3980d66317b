// Why the engine last gave up on an attachment's content, kept in memory for the window that waits
// for that content: the engine notes a failure that waiting longer would not cure, and the waiting
// read answers with its text instead of waiting on. Shared by the engine, the sync API's hooks that
// wait and the account's sync service that hands the one record to both.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::engine {

// The version text of a content the node gave no version: the downloads, their partial files and the
// failures noted for them are keyed by it.
inline constexpr std::string_view kLatestVersion = "latest";

class DownloadFailures {
 public:
  // The content of `id` under `version` ("latest" without one) could not be fetched: `message` says why.
  void note(std::string_view id, std::string_view version, std::string message) {
    std::lock_guard lock(mutex_);
    failures_[std::string(id)] = Failure{std::string(version), std::move(message)};
  }
  // Forgets what was noted for `id` (a new wait for its content begins).
  void forget(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(id); it != failures_.end()) failures_.erase(it);
  }
  // The reason noted for `id` under `version`, none when there is none.
  std::optional<std::string> reason(std::string_view id, std::string_view version) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(id);
    if (it == failures_.end() || it->second.version != version) return std::nullopt;
    return it->second.message;
  }

 private:
  struct Failure {
    std::string version;
    std::string message;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Failure, std::less<>> failures_;
};

}  // namespace q7::sync::engine
