// Where sign-in tokens live. `SecretStore` is the one interface the session manager uses; four stores
// implement it:
//   - `Keyring`: generic-password items of the keychain under one service name;
//   - `FileStore`: one JSON file of key -> value (a test-bench store, chosen by Q7_SECRETS_FILE);
//   - `MemoryStore`: a map that lives as long as the program;
//   - `WithMemoryFallback`: a `Keyring` that keeps a value in memory when the keychain refuses it, and
//     says so through `session_only`.
// Each data folder ("profile") keeps its tokens under its own keychain service; a keychain index lists
// the profiles of the computer, so a profile whose data folder is gone can be swept. `token_user`
// reads the user id out of an access token. Every operation blocks on the keychain or the file
// system; log target "q7_session::secrets".
#pragma once
#include "session/keychain.h"

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::session::secrets {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<std::string> get(std::string_view key) = 0;
  // Success, or a text that says why the value was not kept.
  virtual std::expected<void, std::string> set(std::string_view key, std::string_view value) = 0;
  // Deletes the key; failures are not reported (there is nothing a caller could do).
  virtual void remove(std::string_view key) = 0;
  // True when values may be held only until the program ends.
  virtual bool session_only() const { return false; }
};

class Keyring final : public SecretStore {
 public:
  // Items under `service` in the platform keychain. Opens nothing.
  explicit Keyring(std::string service);
  Keyring(std::string service, std::shared_ptr<Keychain> keychain);

  const std::string& service() const { return service_; }

  std::optional<std::string> get(std::string_view key) override;
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

 private:
  std::string service_;
  std::shared_ptr<Keychain> keychain_;
};

class FileStore final : public SecretStore {
 public:
  explicit FileStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  std::optional<std::string> get(std::string_view key) override;
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

 private:
  std::filesystem::path path_;
  std::mutex mutex_;  // held from the load to the end of the save
};

class MemoryStore final : public SecretStore {
 public:
  std::optional<std::string> get(std::string_view key) override;
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

class WithMemoryFallback final : public SecretStore {
 public:
  explicit WithMemoryFallback(Keyring keyring);

  std::optional<std::string> get(std::string_view key) override;
  // Never fails: a value the keychain refuses is kept in memory (logged, and `session_only` set).
  std::expected<void, std::string> set(std::string_view key, std::string_view value) override;
  void remove(std::string_view key) override;
  // Set at the first refused write, never cleared.
  bool session_only() const override { return session_only_.load(); }

 private:
  Keyring keyring_;
  MemoryStore memory_;
  std::atomic<bool> session_only_{false};
};

// --- Names -----------------------------------------------------------------------------------------

// "{first}#{second}": a server's token key is key(server, "access") or key(server, "refresh").
std::string key(std::string_view first, std::string_view second);

// The brand: `brand` trimmed of white space; the default when absent, not UTF-8 or blank.
std::string brand_or_default(std::optional<std::string_view> brand);
// "{brand}/{12 hex digits}": the keychain service of one data folder. The digits come from the SHA-256
// of the folder's canonical path (the path as given when it cannot be resolved).
std::string profile_service(std::optional<std::string_view> brand, const std::filesystem::path& data_dir);
// "{brand}/index".
std::string index_service(std::optional<std::string_view> brand);
// Q7_KEYRING_SERVICE when set, UTF-8 and not empty.
std::optional<std::string> service_override();

// --- Keychain index --------------------------------------------------------------------------------

struct IndexEntry {
  std::string dir;                   // the data folder as start-up named it
  std::vector<std::string> servers;  // servers signed in under the profile, in first-noted order

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};
// Profile service -> entry. An absent or unreadable index is empty.
using KeychainIndex = std::map<std::string, IndexEntry, std::less<>>;

KeychainIndex read_index(SecretStore& index_store);
// Records the data folder and appends servers not yet listed; writes only when something changed.
void index_note(SecretStore& index_store, std::string_view profile_service,
                const std::filesystem::path& data_dir, std::span<const std::string> servers);
// Removes the profile; writes only when it was listed.
void index_forget(SecretStore& index_store, std::string_view profile_service);

using StoreMaker = std::function<std::shared_ptr<SecretStore>(std::string_view service)>;
// Erases the tokens of every other profile whose data folder is known to be gone, drops them from the
// index and returns how many were swept. A folder that merely cannot be reached (an unmounted volume,
// a permission error) is kept.
std::size_t sweep_orphans(SecretStore& index_store, std::string_view current_profile,
                          const StoreMaker& make_store);

// --- Tokens ----------------------------------------------------------------------------------------

// The user id in a JSON Web Token's payload ("userId", else "sub"; a text or a 64-bit integer). The
// signature is not checked: the id only matches tokens to known accounts.
std::optional<std::string> token_user(std::string_view token);

}  // namespace q7::session::secrets
