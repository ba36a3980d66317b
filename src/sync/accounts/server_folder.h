// Account folders: each account's local store lives under "accounts" of the sync folder, in a folder
// named after the user id ("plain") or, when the same user also has data under another server, after
// the user id and a mark of the server ("{plain}@{12 hex}"). The plain folder keeps serving while it
// is unstamped or stamped with this server, so folders made before servers were part of the name
// are still found.
//
// A user who moved to another server address may leave unsent operations behind in another of their
// folders: `elsewhere` lists those folders, `keep` hides one until it gains newer operations, and
// `retire` moves one (only one the listing offers) into "accounts/.adopted" once its queue was taken
// over. Every function here is blocking (file system and SQLite).
#pragma once
#include "kernel/db.h"
#include "kernel/json.h"
#include "sync/disk/disk.h"
#include "sync/error/error.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::sync::accounts {

// A folder of the same user holding operations not sent yet.
struct Elsewhere {
  std::string dir;                    // the folder's name
  std::optional<std::string> server;  // its node stamp; none when it has none, is "local" or unknown
  std::int64_t pending = 0;           // operations pending, in flight or failed
  std::int64_t highest = 0;           // the highest sequence number among them
  friend bool operator==(const Elsewhere&, const Elsewhere&) = default;
};
// {"dir", "server" (null when none), "pending"}.
void to_json(kernel::json::Json& j, const Elsewhere& e);

// Folder name of a node address: an http(s) address trimmed, without trailing "/", lower-cased
// (ASCII); anything else, and no address at all, is "local".
std::string server_key(std::optional<std::string_view> server_url);
// The user's plain folder: `disk::Disk::account_dir` of the sync base and the user id.
std::filesystem::path plain_dir(const std::filesystem::path& sync_base, std::string_view user_id);
// The plain folder's sibling for one server: "{plain name}@{first 12 hex digits of SHA-256(key)}".
std::filesystem::path server_dir(const std::filesystem::path& sync_base, std::string_view user_id,
                                 std::string_view server_key);
// The account's folder: its server folder once that holds a store, else the plain folder unless that
// is stamped with another server. A look that fails (the plain folder's stamp cannot be read, even
// after waiting out a writer) is the error: it never picks a folder.
std::expected<std::filesystem::path, Error> account_dir_for(const std::filesystem::path& sync_base,
                                                            std::string_view user_id,
                                                            std::optional<std::string_view> server_url);

// The folder an account starts in: `account_dir_for`, except that a plain folder whose store is
// damaged (its stamp read fails as a damaged file, which is not a failed read) is salvaged first: the
// file moved aside, what can be read copied into a fresh store, and the stamp read from that. When no
// stamp could be recovered, the fresh store is stamped as no server's: its unsent
// operations are never sent by themselves but listed among the user's other folders, and the
// account starts in its server folder, whose store keeps the salvage record saying so. Any other
// failure (and a salvage that fails) is the error: it never picks a folder.
std::expected<std::filesystem::path, Error> start_dir_for(const std::filesystem::path& sync_base,
                                                          std::string_view user_id,
                                                          std::optional<std::string_view> server_url);

// A read-only connection to folder/"sync.db" when that is a file; never creates or changes it.
std::optional<kernel::db::Connection> open_sync_db(const std::filesystem::path& folder);
// Whether folder/"sync.db" is there: false when it is absent, the error when it cannot be looked at
// or is not a file.
std::expected<bool, Error> store_file_at(const std::filesystem::path& folder);
// The folder store's meta "node_url": none when there is no store, or it records no stamp; the error
// when the store cannot be read.
std::expected<std::optional<std::string>, Error> node_stamp(const std::filesystem::path& folder);

// The kept map of the current account's store (folder name -> highest sequence seen when kept);
// empty when absent or unreadable.
std::map<std::string, std::int64_t> kept(const disk::Disk& current);
// Records `e` as kept at its highest sequence number.
std::expected<void, Error> keep(const disk::Disk& current, const Elsewhere& e);

// The user's other folders with unsent operations, by name (byte order), leaving out the current
// account's folder and folders kept since their last new operation. Never fails: a folder that
// cannot be read is left out.
std::vector<Elsewhere> elsewhere(const std::filesystem::path& sync_base, std::string_view user_id,
                                 const std::filesystem::path& current_dir, const disk::Disk& current);

// Moves the folder `name` into accounts/.adopted as "{name}-{stamp}" and returns where it went. Only a
// name the listing could offer is accepted (a folder of this user beside the plain folder, not the
// current one); anything else is `BadRequest`. File failures are the file error.
std::expected<std::filesystem::path, Error> retire(const std::filesystem::path& sync_base,
                                                   std::string_view user_id,
                                                   const std::filesystem::path& current_dir,
                                                   std::string_view name, std::int64_t stamp);

}  // namespace q7::sync::accounts
