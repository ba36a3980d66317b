// Where sign-in tokens are kept, chosen once at start: a JSON file when Q7_SECRETS_FILE names one (a
// test bench), memory with --secrets memory, else the keychain (values the keychain refuses are kept
// in memory). With the keychain this profile gets its own service name, the records of profiles
// whose data folder is gone are swept, and tokens of the earlier product's shared record move over.
#pragma once
#include "app/launch.h"

#include <filesystem>
#include <memory>
#include <string>

namespace q7::session {
class SessionManager;
}
namespace q7::session::secrets {
class SecretStore;
}

namespace q7::desktop {

// This profile's keychain service: Q7_KEYRING_SERVICE, else the brand and the data folder's digest.
std::string keychain_service(const std::filesystem::path& data_dir, const EnvLookup& env);

struct SecretChoice {
  std::shared_ptr<session::secrets::SecretStore> store;
  bool keychain = false;  // the keychain is in use
};
SecretChoice choose_secret_store(const LaunchOptions& options, const EnvLookup& env);

// Erases this profile's sign-in (keychain only), prints the SECRETS_FORGOTTEN line and ends the
// process with code 0.
[[noreturn]] void forget_secrets_and_exit(session::SessionManager& sessions, const SecretChoice& choice,
                                          const std::filesystem::path& data_dir, const EnvLookup& env);

// Keychain tidying at start: sweep, index note and the move out of the shared legacy record.
void keychain_housekeeping(session::SessionManager& sessions, const std::filesystem::path& data_dir,
                           const EnvLookup& env);

}  // namespace q7::desktop
