// Where the earlier product (Korvela) left its data, and whether this build takes it over: only the
// "Q7 Корвела" brand does; any other brand points at a folder inside its own data folder that nothing
// creates, so nothing is imported.
#pragma once
#include "app/launch.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace q7::desktop::wiring {

inline constexpr std::string_view kLegacyBrand = "Q7 Корвела";

// A non-blank brand decides alone; otherwise the "appName" of the environment configuration JSON.
bool takes_q7_legacy(std::optional<std::string_view> brand, std::optional<std::string_view> env_config);
// The same over Q7_BRAND_NAME and Q7_LOCAL_ENV_CONFIG (unset or not UTF-8: not given).
bool takes_q7_legacy_from_env(const EnvLookup& env);
// Q7_LEGACY_ROOT as it is, else ".ostrel" in HOME, USERPROFILE or ".".
std::filesystem::path legacy_root_from_env(const EnvLookup& env);
// The earlier product's folder for this brand, or "net-staroy-korvely" in the data folder.
std::filesystem::path legacy_root_for_brand(const std::filesystem::path& data_dir, const EnvLookup& env);

// After the accounts database was rebuilt from a damaged file: when no account could be saved, the
// first migration's report is removed so the import runs again and brings the accounts back.
void after_desktop_db_recovery(const std::filesystem::path& data_dir, std::uint64_t accounts_saved);

}  // namespace q7::desktop::wiring
