/*
 * Decides from the brand whether the earlier product's folder is used, and names that folder.
 * legacy_root_for_brand() has the environment checked first and only on a match goes on to
 * legacy_root_from_env().
 */
#include "app/legacy.h"

#include "kernel/json.h"
#include "kernel/optional_view.h"
#include "kernel/text.h"

#include <system_error>

namespace q7::desktop::wiring {

namespace {

std::optional<std::string> text_var(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (v && !kernel::text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

bool takes_q7_legacy(std::optional<std::string_view> brand, std::optional<std::string_view> env_config) {
  if (brand) {
    std::string_view trimmed = kernel::text::trim_white(*brand);
    // A different brand returns false here without a look at the configuration; one made only of
    // blanks falls through to it.
    if (!trimmed.empty()) return trimmed == kLegacyBrand;
  }
  if (!env_config) return false;
  auto parsed = kernel::json::parse(*env_config);
  if (!parsed || !parsed->is_object()) return false;
  auto app_name = kernel::json::get_str(*parsed, "appName");
  return app_name && kernel::text::trim_white(*app_name) == kLegacyBrand;
}

bool takes_q7_legacy_from_env(const EnvLookup& env) {
  std::optional<std::string> brand = text_var(env, "Q7_BRAND_NAME");
  // Kept in named locals because the views passed on refer to these strings.
  std::optional<std::string> config = text_var(env, "Q7_LOCAL_ENV_CONFIG");
  return takes_q7_legacy(kernel::optional_view(brand),
                         kernel::optional_view(config));
}

std::filesystem::path legacy_root_from_env(const EnvLookup& env) {
  if (auto root = env("Q7_LEGACY_ROOT")) return std::filesystem::path(*root);
  std::optional<std::string> home = env("HOME");
  if (!home) home = env("USERPROFILE");
  return std::filesystem::path(home ? *home : std::string(".")) / ".ostrel";
}

std::filesystem::path legacy_root_for_brand(const std::filesystem::path& data_dir, const EnvLookup& env) {
  if (takes_q7_legacy_from_env(env)) return legacy_root_from_env(env);
  return data_dir / "net-staroy-korvely";
}

void after_desktop_db_recovery(const std::filesystem::path& data_dir, std::uint64_t accounts_saved) {
  // With at least one account saved, the report stays in place.
  if (accounts_saved != 0) return;
  std::error_code ignored;
  // The error_code overload does not throw, and a file that is already absent is no error.
  std::filesystem::remove(data_dir / "migration" / "done.json", ignored);
}

}  // namespace q7::desktop::wiring
