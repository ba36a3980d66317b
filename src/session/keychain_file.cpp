// The Linux stand-in for the keychain: one JSON file of items, replaced durably on every change.
#include "session/keychain_file.h"

#include "kernel/fs.h"
#include "kernel/json.h"
#include "kernel/text.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace q7::session::secrets {
namespace {

namespace json = kernel::json;

using Items = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

constexpr std::string_view kFileName = "keychain.json";
// The lock has a file of its own because keychain.json is replaced by a rename: a flock taken on
// the data file would stay with the old inode, and another program could lock the new one at the
// same time.
constexpr std::string_view kLockName = "keychain.lock";

KeychainError error(KeychainError::Kind kind, std::string message) {
  return KeychainError{kind, std::move(message)};
}

KeychainError not_found() {
  return error(KeychainError::Kind::NotFound, "элемент не найден в связке ключей");
}

// A variable set to the empty string counts as unset, so callers move on to their next choice. A
// returned value has at least one character, which folder_from_env relies on when it looks at the
// front of XDG_DATA_HOME.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Reads the items; a missing file is an empty keychain.
std::expected<Items, KeychainError> load(const std::filesystem::path& file) {
  auto bytes = kernel::fs::read_file(file);
  if (!bytes) {
    if (bytes.error().is_not_found()) return Items{};
    return std::unexpected(error(KeychainError::Kind::Failed, bytes.error().message));
  }
  const auto damaged = [&] {
    return error(KeychainError::Kind::Failed, "файл связки ключей повреждён: " + file.native());
  };
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return std::unexpected(damaged());
  Items items;
  for (const auto& [service, accounts] : doc->items()) {
    // One member of the wrong shape fails the whole load instead of being skipped. change() writes
    // back exactly what load returned, so a skipped item would be lost at the next change.
    if (!accounts.is_object()) return std::unexpected(damaged());
    // The entry is made even when the service has no accounts; dump leaves such a service out, so
    // it vanishes from the file at the next change.
    auto& out = items[service];
    for (const auto& [account, secret] : accounts.items()) {
      auto text = json::as_str(secret);
      if (!text) return std::unexpected(damaged());
      out.emplace(account, std::string(*text));
    }
  }
  return items;
}

std::string dump(const Items& items) {
  json::Json doc = json::Json::object();
  for (const auto& [service, accounts] : items) {
    if (accounts.empty()) continue;
    auto& out = doc[service] = json::Json::object();
    for (const auto& [account, secret] : accounts) out[account] = secret;
  }
  return json::dump(doc);
}

// An exclusive flock held for the life of the object.
class FileLock {
 public:
  // Creates the lock file if needed and waits without a time limit until the lock is free. The
  // caller must keep the returned object in a variable for as long as it needs the lock.
  static std::expected<FileLock, KeychainError> take(const std::filesystem::path& path) {
    // A flock belongs to the open file description, which child processes inherit. O_CLOEXEC keeps
    // a program started meanwhile from holding the lock after this object has closed its
    // descriptor.
    kernel::fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(refused_errno("не открылся замок связки ключей", path));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      // A signal only interrupted the wait, so the lock is asked for again.
      if (errno == EINTR) continue;
      // The descriptor closes as it goes, after the error text has read errno.
      return std::unexpected(refused_errno("не взят замок связки ключей", path));
    }
    return FileLock(std::move(fd));
  }
  // Move construction lets take() hand the lock out through std::expected. With both assignments
  // deleted, a held lock is not replaced by another halfway through a change.
  FileLock(FileLock&& o) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;
  // Closing the descriptor releases the lock.
  ~FileLock() = default;

 private:
  explicit FileLock(kernel::fs::UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads errno, so it must be called right after the failing system call, before anything else
  // can change the value.
  static KeychainError refused_errno(std::string_view what, const std::filesystem::path& path) {
    return error(KeychainError::Kind::Refused,
                 std::string(what) + " " + path.native() + ": " + std::strerror(errno));
  }
  kernel::fs::UniqueFd fd_;
};

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileKeychain::folder_from_env() {
  if (auto dir = env("Q7_KEYCHAIN_DIR")) return *dir;
  if (auto data = env("XDG_DATA_HOME"); data && data->front() == '/') {
    return std::filesystem::path(*data) / "q7-keychain";
  }
  std::optional<std::string> home = env("HOME");
  if (!home) {
    // With HOME unset or empty, the home folder comes from the user's entry in the password
    // database.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir) {
      home = pw->pw_dir;
    }
  }
  // An empty path means that no folder was found. The keychain is still built over it; find then
  // answers Failed and change answers Refused.
  if (!home) return {};
  return std::filesystem::path(*home) / ".local" / "share" / "q7-keychain";
}

std::shared_ptr<FileKeychain> FileKeychain::from_env() {
  auto keychain = std::make_shared<FileKeychain>(folder_from_env());
  if (auto fail = env("Q7_KEYCHAIN_FAIL")) {
    std::string_view rest = *fail;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // Words are trimmed, so "write, read" switches on both failures; words other than these two
      // have no effect.
      const auto word = kernel::text::trim_ascii(rest.substr(0, comma));
      if (word == "write") keychain->set_refuse_writes(true);
      if (word == "read") keychain->set_fail_reads(true);
      // At the last word there is no comma and rest becomes empty, which ends the loop. Without
      // this case npos + 1 would wrap to 0 and the same word would be read again forever.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return keychain;
}

std::filesystem::path FileKeychain::file() const {
  return folder_ / kFileName;
}

// NotFound is returned only when the file was loaded, or is missing, and holds no such item; a
// file that could not be read gives Failed, so callers can tell the two apart.
std::expected<std::string, KeychainError> FileKeychain::find(std::string_view service,
                                                             std::string_view account) {
  if (fail_reads_) {
    return std::unexpected(
        error(KeychainError::Kind::Failed, "связка ключей не прочиталась (отказ включён для проверки)"));
  }
  if (folder_.empty())
    return std::unexpected(error(KeychainError::Kind::Failed, "нет папки для связки ключей"));
  // A change replaces the file by a rename, so a read sees the old or the new file whole, no lock needed.
  auto items = load(file());
  if (!items) return std::unexpected(std::move(items.error()));
  const auto s = items->find(service);
  if (s == items->end()) return std::unexpected(not_found());
  const auto a = s->second.find(account);
  if (a == s->second.end()) return std::unexpected(not_found());
  return a->second;
}

std::expected<void, KeychainError> FileKeychain::add(std::string_view service, std::string_view account,
                                                     std::string_view secret) {
  return change(Change::Add, service, account, secret);
}

std::expected<void, KeychainError> FileKeychain::modify(std::string_view service, std::string_view account,
                                                        std::string_view secret) {
  return change(Change::Modify, service, account, secret);
}

std::expected<void, KeychainError> FileKeychain::remove(std::string_view service, std::string_view account) {
  return change(Change::Remove, service, account, {});
}

// The single path for add, modify and remove: it loads the whole file, edits the items in memory
// and writes them all back. Nothing is cached between calls. Apart from Duplicate and NotFound,
// failures come back as Refused, including a load that itself reported Failed.
std::expected<void, KeychainError> FileKeychain::change(Change what, std::string_view service,
                                                        std::string_view account, std::string_view secret) {
  if (refuse_writes_) {
    return std::unexpected(
        error(KeychainError::Kind::Refused, "связка ключей отклонила запись (отказ включён для проверки)"));
  }
  if (folder_.empty())
    return std::unexpected(error(KeychainError::Kind::Refused, "нет папки для связки ключей"));
  // JSON strings hold Unicode text, so other bytes could not be stored and read back unchanged.
  // The check runs before any folder or file is touched.
  if (!kernel::text::is_valid_utf8(service) || !kernel::text::is_valid_utf8(account) ||
      !kernel::text::is_valid_utf8(secret)) {
    return std::unexpected(error(KeychainError::Kind::Refused, "связка ключей принимает только текст UTF-8"));
  }

  std::lock_guard guard(mutex_);
  // The folder has to exist before the lock file can be created in it.
  if (auto made = kernel::fs::ensure_dir(folder_, 0700); !made) {
    return std::unexpected(error(KeychainError::Kind::Refused, made.error().message));
  }
  // Held until the function returns, so it covers load, edit and write together. If two programs
  // loaded the same items side by side, the later write would drop the earlier one's change.
  auto lock = FileLock::take(folder_ / kLockName);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto items = load(file());
  if (!items) {
    // Never write over a file we could not read: it holds the items of every data folder.
    return std::unexpected(error(KeychainError::Kind::Refused, items.error().message));
  }
  auto s = items->find(service);
  // The Modify and Remove cases use s only after this has shown that both the service and the
  // account exist.
  const bool present = s != items->end() && s->second.contains(account);
  switch (what) {
    case Change::Add:
      if (present)
        return std::unexpected(error(KeychainError::Kind::Duplicate, "элемент уже есть в связке ключей"));
      (*items)[std::string(service)][std::string(account)] = std::string(secret);
      break;
    case Change::Modify:
      if (!present) return std::unexpected(not_found());
      s->second.find(account)->second = std::string(secret);
      break;
    case Change::Remove:
      if (!present) return std::unexpected(not_found());
      s->second.erase(s->second.find(account));
      // Removing the last account removes its service too. This must come last, since it ends the
      // life of s.
      if (s->second.empty()) items->erase(s);
      break;
  }
  if (auto written = kernel::fs::write_durable(file(), dump(*items), 0600); !written) {
    return std::unexpected(error(KeychainError::Kind::Refused, written.error().message));
  }
  return {};
}

std::shared_ptr<Keychain> platform_keychain() {
  // Built once, on the first call, and shared by all callers, who thereby share its mutex. The
  // environment is read at that moment; later changes to the Q7_ variables have no effect on it.
  static const std::shared_ptr<Keychain> keychain = FileKeychain::from_env();
  return keychain;
}

}  // namespace q7::session::secrets
