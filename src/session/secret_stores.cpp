// The four secret stores.
#include "session/secrets.h"

#include "kernel/fs.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/text.h"

#include <utility>

namespace q7::session::secrets {
namespace {

namespace json = kernel::json;
using Values = std::map<std::string, std::string, std::less<>>;

// Log target of this file's own messages; WithMemoryFallback::set uses it when the keychain
// refuses a write.
constexpr std::string_view kSecretsLog = "q7_session::secrets";

// The secrets file as a map; anything unreadable counts as empty, so the next set replaces it.
Values secret_stores_load(const std::filesystem::path& path) {
  auto bytes = kernel::fs::read_file(path);
  if (!bytes) return {};
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return {};
  Values out;
  for (const auto& [k, v] : doc->items()) {
    auto text = json::as_str(v);
    // One value that is not text empties the whole result, not just its own entry: {"a":"x","b":1}
    // loads as an empty map, and a following set of "c" saves a file that holds only "c".
    if (!text) return {};
    out.emplace(k, std::string(*text));
  }
  return out;
}

// Durable replace through a unique temporary sibling created 0600, so a secrets file whose own name
// ends in ".tmp" is never written in place.
std::expected<void, std::string> save(const std::filesystem::path& path, const Values& values) {
  json::Json doc = json::Json::object();
  for (const auto& [k, v] : values) doc[k] = v;
  auto done = kernel::fs::write_durable(path, json::dump(doc), 0600);
  if (!done) return std::unexpected(done.error().message);
  return {};
}

}  // namespace

// --- Keyring ---------------------------------------------------------------------------------------

Keyring::Keyring(std::string service) : Keyring(std::move(service), platform_keychain()) {}

// The one-argument constructor delegates here with the platform keychain. The pointer must not be
// null, since each operation dereferences it without a check.
Keyring::Keyring(std::string service, std::shared_ptr<Keychain> keychain)
    : service_(std::move(service)), keychain_(std::move(keychain)) {}

// A lookup without a result and a secret that is not valid UTF-8 both come back as nullopt, so
// callers always receive text they can put into JSON or a header line as UTF-8.
std::optional<std::string> Keyring::get(std::string_view key) {
  auto secret = keychain_->find(service_, key);
  if (!secret || !kernel::text::is_valid_utf8(*secret)) return std::nullopt;
  return std::move(*secret);
}

std::expected<void, std::string> Keyring::set(std::string_view key, std::string_view value) {
  // Replace first, add when there is nothing to replace; a second replace covers an item another
  // program added in between.
  auto done = keychain_->modify(service_, key, value);
  // Only "not found" leads to the add; another error of the first modify goes straight to the
  // return below. The longest path is modify (not found), add (duplicate), modify, and the result
  // of the last call made is the one reported.
  if (!done && done.error().not_found()) {
    done = keychain_->add(service_, key, value);
    if (!done && done.error().duplicate()) done = keychain_->modify(service_, key, value);
  }
  if (!done) return std::unexpected(std::move(done.error().message));
  return {};
}

void Keyring::remove(std::string_view key) {
  (void)keychain_->remove(service_, key);
}

// --- FileStore -------------------------------------------------------------------------------------

FileStore::FileStore(std::filesystem::path path) : path_(std::move(path)) {}

// The file is loaded again on each call and no copy is kept, so a change made to it from outside
// shows at the next read.
std::optional<std::string> FileStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  const Values values = secret_stores_load(path_);
  const auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// The whole map is rewritten for one key. Load and save share one lock hold because two threads
// that both loaded {a} and then added b and c would otherwise leave only the later save's key
// beside a.
std::expected<void, std::string> FileStore::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  Values values = secret_stores_load(path_);
  values.insert_or_assign(std::string(key), std::string(value));
  return save(path_, values);
}

void FileStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  Values values = secret_stores_load(path_);
  const auto it = values.find(key);
  // An absent key returns before the save, so removing it neither creates the file nor rewrites
  // one that could not be parsed.
  if (it == values.end()) return;
  values.erase(it);
  (void)save(path_, values);
}

// --- MemoryStore -----------------------------------------------------------------------------------

std::optional<std::string> MemoryStore::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> MemoryStore::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

void MemoryStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  // The map's transparent comparator lets find take the string_view without building a
  // std::string, and erasing through the iterator keeps it that way.
  if (const auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

// --- WithMemoryFallback ----------------------------------------------------------------------------

WithMemoryFallback::WithMemoryFallback(Keyring keyring) : keyring_(std::move(keyring)) {}

std::optional<std::string> WithMemoryFallback::get(std::string_view key) {
  // Memory is asked first because the keychain may still hold an older value: with "old" in the
  // keychain and a refused write of "new", this returns "new".
  if (auto held = memory_.get(key)) return held;
  return keyring_.get(key);
}

std::expected<void, std::string> WithMemoryFallback::set(std::string_view key, std::string_view value) {
  auto kept = keyring_.set(key, value);
  if (kept) {
    // Once the keychain has the value, a copy held from an earlier refusal must go, or get would
    // keep returning that older copy.
    memory_.remove(key);
    return {};
  }
  log::warn(kSecretsLog, "связка ключей не приняла запись — вход только до выхода из программы",
            {{"error", kept.error()}});
  session_only_ = true;
  (void)memory_.set(key, value);
  return {};
}

// Both places are cleared, since dropping only the memory copy would let get fall through to an
// older value in the keychain.
void WithMemoryFallback::remove(std::string_view key) {
  memory_.remove(key);
  keyring_.remove(key);
}

}  // namespace q7::session::secrets
