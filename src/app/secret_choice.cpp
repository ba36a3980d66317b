/*
 * Chooses the token store at start and looks after the keychain records that go with it. The
 * keychain flag set by choose_secret_store later tells forget_secrets_and_exit whether to erase
 * anything. Storing, sweeping and forgetting take the service name from keychain_service, so they
 * agree on it only while the data folder and the environment give the same answers. A service name
 * set by override keeps the profile out of the index.
 */
#include "app/secret_choice.h"

#include "app/legacy.h"
#include "kernel/log.h"
#include "kernel/optional_view.h"
#include "kernel/text.h"
#include "session/secrets.h"
#include "session/session_manager.h"

#include <fmt/format.h>
#include <unistd.h>

namespace q7::desktop {

namespace {

// The earlier product kept every profile's tokens under this one service.
constexpr std::string_view kLegacySharedService = "Q7 Korvela";

// A brand that is not valid UTF-8 counts as unset, so it never reaches the service names.
std::optional<std::string> brand_from(const EnvLookup& env) {
  std::optional<std::string> brand = env("Q7_BRAND_NAME");
  if (brand && !kernel::text::is_valid_utf8(*brand)) return std::nullopt;
  return brand;
}

}  // namespace

std::string keychain_service(const std::filesystem::path& data_dir, const EnvLookup& env) {
  if (auto named = session::secrets::service_override()) return *named;
  return session::secrets::profile_service(kernel::optional_view(brand_from(env)), data_dir);
}

SecretChoice choose_secret_store(const LaunchOptions& options, const EnvLookup& env) {
  // Checked first, so the file wins when the memory option is given too.
  if (auto file = env("Q7_SECRETS_FILE")) {
    log::warn("q7_desktop",
              "Q7_SECRETS_FILE: токены в файле пробы, не в системной связке ключей — только для стенда");
    return {std::make_shared<session::secrets::FileStore>(std::filesystem::path(*file)), false};
  }
  if (options.memory_secrets) return {std::make_shared<session::secrets::MemoryStore>(), false};
  session::secrets::Keyring keyring(keychain_service(options.data_dir, env));
  // The flag records the choice, not where each value landed: it is true even when the fallback
  // holds values in memory.
  return {std::make_shared<session::secrets::WithMemoryFallback>(std::move(keyring)), true};
}

void forget_secrets_and_exit(session::SessionManager& sessions, const SecretChoice& choice,
                             const std::filesystem::path& data_dir, const EnvLookup& env) {
  // Stays 0 for the file and memory stores, which are not touched; the line is printed all the
  // same.
  std::size_t count = 0;
  if (choice.keychain) {
    count = sessions.forget_all_secrets();
    if (!session::secrets::service_override()) {
      session::secrets::Keyring index(session::secrets::index_service(kernel::optional_view(brand_from(env))));
      session::secrets::index_forget(index, keychain_service(data_dir, env));
    }
  }
  write_all_quietly(STDOUT_FILENO, fmt::format("Q7_DESKTOP_SECRETS_FORGOTTEN {}\n", count));
  end_process(0);
}

void keychain_housekeeping(session::SessionManager& sessions, const std::filesystem::path& data_dir,
                           const EnvLookup& env) {
  // With an overridden service name all of the tidying is skipped, the legacy move included, not
  // just the index.
  if (session::secrets::service_override()) return;
  std::string service = keychain_service(data_dir, env);
  auto index =
      std::make_shared<session::secrets::Keyring>(session::secrets::index_service(kernel::optional_view(brand_from(env))));
  session::secrets::StoreMaker make_store =
      [](std::string_view name) -> std::shared_ptr<session::secrets::SecretStore> {
    return std::make_shared<session::secrets::Keyring>(std::string(name));
  };
  std::size_t swept = session::secrets::sweep_orphans(*index, service, make_store);
  if (swept != 0) {
    log::info("q7_desktop", "стёрты записи входа профилей без папки данных",
              {{"swept", std::to_string(swept)}});
  }
  // The index is a shared_ptr because it is handed to the sessions here, after the sweep has used
  // it.
  sessions.keep_index(index, service, data_dir);

  if (wiring::takes_q7_legacy_from_env(env)) {
    session::secrets::Keyring legacy{std::string(kLegacySharedService)};
    std::size_t moved = sessions.migrate_legacy_secrets(legacy);
    if (moved != 0) {
      log::info("q7_desktop", "вход перенесён из общей записи «Q7 Korvela» в запись профиля",
                {{"moved", std::to_string(moved)}});
    }
  }
}

}  // namespace q7::desktop
