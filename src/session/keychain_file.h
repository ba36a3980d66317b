// On Linux this stands in for the macOS keychain: the items of every data folder live in one JSON
// file, "keychain.json", in a folder of the user's own (never inside a data folder, since one keychain
// serves them all):
//   - the folder named by Q7_KEYCHAIN_DIR, when set and not empty;
//   - else "$XDG_DATA_HOME/q7-keychain" (an absolute XDG_DATA_HOME only);
//   - else "~/.local/share/q7-keychain".
// The file is {"<service>": {"<account>": "<secret>", ...}, ...}, mode 0600, replaced durably on every
// change; changes are serialised between programs by flock on "keychain.lock" beside it. A file that
// does not parse is never overwritten: reads fail and writes are refused until someone looks at it.
//
// For tests, failures can be switched on: refused writes and failed reads, through the setters or at
// start through Q7_KEYCHAIN_FAIL, a comma-separated list of "write" and "read".
#pragma once
#include "session/keychain.h"

#include <atomic>
#include <filesystem>
#include <mutex>

namespace q7::session::secrets {

class FileKeychain final : public Keychain {
 public:
  explicit FileKeychain(std::filesystem::path folder);

  // The folder chosen by the environment as described above.
  static std::filesystem::path folder_from_env();
  // A keychain over folder_from_env() with the failures Q7_KEYCHAIN_FAIL asks for.
  static std::shared_ptr<FileKeychain> from_env();

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path file() const;

  void set_refuse_writes(bool on) { refuse_writes_ = on; }
  void set_fail_reads(bool on) { fail_reads_ = on; }

  std::expected<std::string, KeychainError> find(std::string_view service, std::string_view account) override;
  std::expected<void, KeychainError> add(std::string_view service, std::string_view account,
                                         std::string_view secret) override;
  std::expected<void, KeychainError> modify(std::string_view service, std::string_view account,
                                            std::string_view secret) override;
  std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;

 private:
  enum class Change { Add, Modify, Remove };
  std::expected<void, KeychainError> change(Change what, std::string_view service, std::string_view account,
                                            std::string_view secret);

  std::filesystem::path folder_;
  std::mutex mutex_;  // one change at a time inside this program; flock covers the others
  std::atomic<bool> refuse_writes_{false};
  std::atomic<bool> fail_reads_{false};
};

}  // namespace q7::session::secrets
