// Keychain names per data folder, the keychain index of the computer's profiles, and the sweep of
// profiles whose data folder is gone.
#include "session/secrets.h"

#include "kernel/json.h"
#include "kernel/text.h"
#include "session/limits.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace q7::session::secrets {
namespace {

namespace json = kernel::json;

// The path as UTF-8 text, invalid bytes as U+FFFD.
std::string utf8_path(const std::filesystem::path& p) {
  return kernel::text::lossy_utf8(p.native());
}

std::optional<IndexEntry> read_entry(const json::Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto dir = json::get_str(v, "dir");
  if (!dir) return std::nullopt;
  IndexEntry entry{.dir = std::string(*dir), .servers = {}};
  if (const json::Json* servers = json::find(v, "servers")) {
    if (!servers->is_array()) return std::nullopt;
    for (const auto& s : *servers) {
      auto text = json::as_str(s);
      if (!text) return std::nullopt;
      entry.servers.emplace_back(*text);
    }
  }
  return entry;
}

void write_index(SecretStore& index_store, const KeychainIndex& index) {
  // Best-effort bookkeeping for the sweep: a refused write is let go.
  if (index.empty()) {
    index_store.remove(kIndexAccount);
    return;
  }
  json::Json doc = json::Json::object();
  for (const auto& [service, entry] : index) {
    doc[service] = json::Json{{"dir", entry.dir}, {"servers", entry.servers}};
  }
  (void)index_store.set(kIndexAccount, json::dump(doc));
}

// A profile's data folder counts as gone only when the folder itself is not found while its parent
// is: a folder on a volume that is not mounted, behind a permission error, or whose recorded name
// lost bytes on the way to UTF-8 is not known to be gone, and its sign-in must survive.
bool folder_known_gone(std::string_view dir) {
  if (dir.empty() || dir.front() != '/') return false;  // relative to some other program's working folder
  if (dir.find("\xEF\xBF\xBD") != std::string_view::npos) return false;
  std::filesystem::path folder = std::filesystem::path(std::string(dir)).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  if (folder == folder.root_path()) return false;

  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) return false;  // still there (a link to nowhere included)
  if (errno != ENOENT) return false;
  const auto parent = folder.parent_path();
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string key(std::string_view first, std::string_view second) {
  return fmt::format("{}#{}", first, second);
}

std::string brand_or_default(std::optional<std::string_view> brand) {
  if (!brand || !kernel::text::is_valid_utf8(*brand)) return std::string(kDefaultBrand);
  const auto trimmed = kernel::text::trim_white(*brand);
  if (trimmed.empty()) return std::string(kDefaultBrand);
  return std::string(trimmed);
}

std::string profile_service(std::optional<std::string_view> brand, const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(data_dir, ec);
  if (ec) resolved = data_dir;
  const std::string text = utf8_path(resolved);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  for (std::size_t i = 0; i < kProfileDigestBytes; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("{}/{}", brand_or_default(brand), hex);
}

std::string index_service(std::optional<std::string_view> brand) {
  return fmt::format("{}/index", brand_or_default(brand));
}

std::optional<std::string> service_override() {
  const char* v = std::getenv("Q7_KEYRING_SERVICE");
  if (v == nullptr || *v == '\0' || !kernel::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

KeychainIndex read_index(SecretStore& index_store) {
  auto text = index_store.get(kIndexAccount);
  if (!text) return {};
  auto doc = json::parse_unique(*text);
  if (!doc || !doc->is_object()) return {};
  KeychainIndex index;
  for (const auto& [service, value] : doc->items()) {
    auto entry = read_entry(value);
    if (!entry) return {};
    index.emplace(service, std::move(*entry));
  }
  return index;
}

void index_note(SecretStore& index_store, std::string_view profile_service,
                const std::filesystem::path& data_dir, std::span<const std::string> servers) {
  KeychainIndex index = read_index(index_store);
  auto [it, added] = index.try_emplace(std::string(profile_service));
  IndexEntry& entry = it->second;
  bool changed = false;
  if (std::string dir = utf8_path(data_dir); entry.dir != dir) {
    entry.dir = std::move(dir);
    changed = true;
  }
  for (const auto& server : servers) {
    if (std::find(entry.servers.begin(), entry.servers.end(), server) == entry.servers.end()) {
      entry.servers.push_back(server);
      changed = true;
    }
  }
  if (changed) write_index(index_store, index);
}

void index_forget(SecretStore& index_store, std::string_view profile_service) {
  KeychainIndex index = read_index(index_store);
  const auto it = index.find(profile_service);
  if (it == index.end()) return;
  index.erase(it);
  write_index(index_store, index);
}

std::size_t sweep_orphans(SecretStore& index_store, std::string_view current_profile,
                          const StoreMaker& make_store) {
  KeychainIndex index = read_index(index_store);
  std::size_t swept = 0;
  for (auto it = index.begin(); it != index.end();) {
    const auto& [service, entry] = *it;
    if (service == current_profile || !folder_known_gone(entry.dir)) {
      ++it;
      continue;
    }
    if (!entry.servers.empty()) {
      if (auto store = make_store(service)) {
        for (const auto& server : entry.servers) {
          store->remove(key(server, "access"));
          store->remove(key(server, "refresh"));
        }
      }
    }
    it = index.erase(it);
    ++swept;
  }
  if (swept > 0) write_index(index_store, index);
  return swept;
}

}  // namespace q7::session::secrets
