#include "sync/accounts/server_folder.h"

#include "kernel/digest.h"
#include "kernel/fs.h"
#include "kernel/text.h"
#include "sync/store/salvage.h"

#include <fmt/format.h>

#include <algorithm>

namespace q7::sync::accounts {

namespace fs = std::filesystem;
namespace json = kernel::json;

namespace {

constexpr std::string_view kKeptKey = "elsewhere_kept";
constexpr std::string_view kLocalKey = "local";
constexpr std::string_view kAdopted = ".adopted";
// The stamp of a salvaged store whose own stamp was lost: no server key is ever this.
constexpr std::string_view kUnknownServer = store::salvage::kUnknownServer;
constexpr std::size_t kServerMarkDigits = 12;

constexpr std::string_view kStampSql = "SELECT value FROM meta WHERE key=?1";
constexpr std::string_view kHasMetaSql = "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='meta'";
constexpr std::string_view kRecordSql = "SELECT value FROM meta WHERE key='recovered'";
// How long a stamp read waits for a store that another connection is writing (the account before a
// switch still winding down) before the read counts as failed.
constexpr int kStampBusyMs = 5000;
constexpr std::string_view kUnsentSql =
    "SELECT count(*), coalesce(max(seq),0) FROM ops WHERE state IN ('pending','inflight','failed')";

std::string name_of(const fs::path& p) {
  return kernel::text::lossy_utf8(p.filename().native());
}

std::optional<std::string> stamp_on(kernel::db::Connection& conn) {
  auto value = conn.query_one<std::optional<std::string>>(kStampSql, std::string("node_url"));
  if (!value) return std::nullopt;
  return *value;
}

// A folder beside the plain one that the listing looks at: same user, a directory, not the
// current account's own folder.
struct Candidate {
  std::string name;
  fs::path path;
};

std::vector<Candidate> candidates(const fs::path& sync_base, std::string_view user_id,
                                  const fs::path& current_dir) {
  std::vector<Candidate> out;
  const fs::path plain = plain_dir(sync_base, user_id);
  const std::string plain_name = name_of(plain);
  if (plain_name.empty()) return out;
  const std::string prefix = plain_name + "@";
  std::error_code ec;
  fs::directory_iterator it(plain.parent_path(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path == current_dir) continue;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || kind_ec) continue;
    std::string name = name_of(path);
    if (name != plain_name && !name.starts_with(prefix)) continue;
    out.push_back(Candidate{std::move(name), path});
  }
  return out;
}

}  // namespace

void to_json(json::Json& j, const Elsewhere& e) {
  j = json::Json::object();
  j["dir"] = e.dir;
  j["server"] = e.server ? json::Json(*e.server) : json::Json(nullptr);
  j["pending"] = e.pending;
}

std::string server_key(std::optional<std::string_view> server_url) {
  if (!server_url) return std::string(kLocalKey);
  std::string_view url = kernel::text::trim_white(*server_url);
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::string(kLocalKey);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string key(url);
  for (char& c : key) c = kernel::text::ascii_lower(c);
  return key;
}

fs::path plain_dir(const fs::path& sync_base, std::string_view user_id) {
  return disk::Disk::account_dir(sync_base, user_id);
}

fs::path server_dir(const fs::path& sync_base, std::string_view user_id, std::string_view server_key) {
  const fs::path plain = plain_dir(sync_base, user_id);
  const std::string mark = kernel::sha256_hex(server_key).substr(0, kServerMarkDigits);
  return plain.parent_path() / fmt::format("{}@{}", name_of(plain), mark);
}

std::expected<fs::path, Error> account_dir_for(const fs::path& sync_base, std::string_view user_id,
                                               std::optional<std::string_view> server_url) {
  const fs::path plain = plain_dir(sync_base, user_id);
  const std::string key = server_key(server_url);
  fs::path candidate = server_dir(sync_base, user_id, key);
  // Whose data the plain folder holds is read, never assumed: a look that fails chooses nothing.
  auto there = store_file_at(candidate);
  if (!there) return std::unexpected(std::move(there.error()));
  if (*there) return candidate;
  auto stamp = node_stamp(plain);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (!*stamp || **stamp == key) return plain;
  return candidate;
}

namespace {

bool is_damage(const Error& e) {
  const auto* d = e.get<error::Db>();
  return d != nullptr && d->error.is_damage();
}

// The salvage record's text for queued operations whose server is not known.
std::string kept_aside_message(const store::salvage::Recovery& r) {
  return fmt::format(
      "Локальная база Диска была повреждена ({}). Она сохранена рядом как «{}»; для какого сервера сделаны "
      "спасённые неотправленные правки ({}), прочитать не удалось, поэтому они отложены и не отправлены.",
      r.reason, name_of(fs::path(r.moved_to)), r.ops_saved);
}

// What a look at a folder's store, which changes nothing, finds to do.
struct Look {
  bool salvage = false;  // damaged, or its salvage was cut off: the checked opening carries it over
  bool note = false;     // salvaged with no server, and the user not yet told its queue is kept aside
};

Look look_at(const fs::path& folder) {
  Look out;
  const fs::path file = folder / "sync.db";
  if (store::salvage::read_marker(file)) {
    out.salvage = true;
    return out;
  }
  auto there = store_file_at(folder);
  if (!there || !*there) return out;
  auto conn = kernel::db::Connection::open(
      file.native(),
      kernel::db::OpenOptions{.read_only = true, .create = false, .uri = false, .standard_pragmas = false});
  if (!conn) {
    out.salvage = conn.error().is_damage();
    return out;
  }
  (void)conn->set_busy_timeout(kStampBusyMs);
  auto tables = conn->query_one<std::int64_t>(kHasMetaSql);
  if (!tables || *tables == 0) {
    out.salvage = !tables && tables.error().is_damage();
    return out;
  }
  auto stamp = conn->query_one<std::optional<std::string>>(kStampSql, std::string("node_url"));
  auto record_text = conn->query_one<std::optional<std::string>>(kRecordSql);
  auto unsent = conn->query_one<std::int64_t>(kUnsentSql);
  for (const kernel::db::DbError* e : {stamp ? nullptr : &stamp.error(), record_text ? nullptr : &record_text.error(),
                                       unsent ? nullptr : &unsent.error()}) {
    if (e && e->is_damage()) {
      out.salvage = true;
      return out;
    }
  }
  if (!record_text || !*record_text) return out;
  auto record = store::salvage::parse_recovery(**record_text);
  if (!record) return out;
  if (record->in_progress) {
    out.salvage = true;
    return out;
  }
  const bool no_stamp = stamp ? !*stamp : stamp.error().is_no_row();
  const bool unknown = no_stamp || (stamp && *stamp && **stamp == kUnknownServer);
  out.note = unknown && !record->ops_kept_aside && record->ops_saved > 0;
  return out;
}

// The plain folder's store opened with the damage check, which moves a damaged file aside and
// salvages it (or finishes a salvage cut off), and what the user is to be told of it: the record,
// marked as keeping its operations aside, when the salvaged copy's server is not known. None when the
// server is known, or the user was told already.
struct Salvaged {
  disk::Disk disk;
  std::optional<store::salvage::Recovery> kept;
};

std::expected<Salvaged, Error> salvage_plain(const fs::path& plain) {
  auto disk = disk::Disk::open_checked(plain);
  if (!disk) return std::unexpected(std::move(disk.error()));
  store::Store& store = *disk->store();
  Salvaged out{std::move(*disk), std::nullopt};
  auto stamp = store.meta("node_url");
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  auto text = store.meta("recovered");
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = *text ? store::salvage::parse_recovery(**text) : std::nullopt;
  if (!record || record->in_progress) return out;
  if (!*stamp) {
    // Salvaged, and no server written: nobody's to send (a salvage of an earlier version of the
    // program could leave that).
    if (auto ok = store.set_meta("node_url", kUnknownServer); !ok) return std::unexpected(std::move(ok.error()));
  } else if (**stamp != kUnknownServer) {
    return out;
  }
  if (record->ops_kept_aside) return out;
  // A salvage that saved no operation is told once, when it happens.
  if (record->ops_saved == 0 && !store.salvage_record()) return out;
  store::salvage::Recovery kept = *record;
  kept.ops_kept_aside = kept.ops_saved > 0;
  if (kept.ops_kept_aside) kept.message = kept_aside_message(kept);
  out.kept = std::move(kept);
  return out;
}

}  // namespace

std::expected<fs::path, Error> start_dir_for(const fs::path& sync_base, std::string_view user_id,
                                             std::optional<std::string_view> server_url) {
  const fs::path plain = plain_dir(sync_base, user_id);
  // The plain folder is looked at whichever folder the account takes: a damaged store there, or one
  // whose salvage was cut off, is salvaged now, so its stamp is read from what was saved and its
  // queue is offered among the user's other folders rather than left unread.
  std::optional<Salvaged> salvaged;
  const Look look = look_at(plain);
  if (look.salvage || look.note) {
    auto done = salvage_plain(plain);
    if (!done) return std::unexpected(std::move(done.error()));
    salvaged = std::move(*done);
  }
  auto dir = account_dir_for(sync_base, user_id, server_url);
  if (!dir && is_damage(dir.error()) && !salvaged) {
    auto done = salvage_plain(plain);
    if (!done) return std::unexpected(std::move(done.error()));
    salvaged = std::move(*done);
    dir = account_dir_for(sync_base, user_id, server_url);
  }
  if (!dir || !salvaged || !salvaged->kept) return dir;
  auto text = store::salvage::recovery_json(*salvaged->kept);
  if (!text) return dir;
  // The account's own store is told what became of the damaged one, so its status says so; then the
  // damaged one's record, which ends the telling (a cut between the two tells again).
  if (*dir != plain) {
    auto disk = disk::Disk::open(*dir);
    if (!disk) return std::unexpected(std::move(disk.error()));
    if (auto ok = disk->store()->set_meta("recovered", *text); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = salvaged->disk.store()->set_meta("recovered", *text); !ok) return std::unexpected(std::move(ok.error()));
  return dir;
}

std::optional<kernel::db::Connection> open_sync_db(const fs::path& folder) {
  const fs::path file = folder / "sync.db";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto conn = kernel::db::Connection::open(
      file.native(),
      kernel::db::OpenOptions{.read_only = true, .create = false, .uri = false, .standard_pragmas = false});
  if (!conn) return std::nullopt;
  if (!conn->set_busy_timeout(kStampBusyMs)) return std::nullopt;
  return std::move(*conn);
}

std::expected<bool, Error> store_file_at(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status st = fs::status(folder / "sync.db", ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return std::unexpected(Error::from_io(ec));
  if (st.type() != fs::file_type::regular) {
    return std::unexpected(Error(error::BadRequest{fmt::format("{}: sync.db не файл", name_of(folder))}));
  }
  return true;
}

std::expected<std::optional<std::string>, Error> node_stamp(const fs::path& folder) {
  auto there = store_file_at(folder);
  if (!there) return std::unexpected(std::move(there.error()));
  // A damaged file on its way aside, or a salvaged store without a server, is nobody's to send: never
  // taken for the server signed in.
  const bool being_salvaged = store::salvage::read_marker(folder / "sync.db").has_value();
  const auto none = [&] {
    return being_salvaged ? std::optional<std::string>(std::string(kUnknownServer)) : std::optional<std::string>();
  };
  if (!*there) return none();
  auto conn = kernel::db::Connection::open(
      (folder / "sync.db").native(),
      kernel::db::OpenOptions{.read_only = true, .create = false, .uri = false, .standard_pragmas = false});
  if (!conn) return std::unexpected(Error::from_db(std::move(conn.error())));
  if (auto ok = conn->set_busy_timeout(kStampBusyMs); !ok) return std::unexpected(Error::from_db(std::move(ok.error())));
  // Only the meta table is read: a damaged entry elsewhere in the schema (a trigger's text, an index)
  // leaves the stamp readable, and the store is healed once it is known to be this account's. The
  // connection is read-only, so the schema stays as it is.
  if (auto ok = conn->exec("PRAGMA writable_schema=ON"); !ok) return std::unexpected(Error::from_db(std::move(ok.error())));
  // A store without its tables yet (cut off while it was being made) holds nobody's data.
  auto tables = conn->query_one<std::int64_t>(kHasMetaSql);
  if (!tables) return std::unexpected(Error::from_db(std::move(tables.error())));
  if (*tables == 0) return none();
  auto value = conn->query_one<std::optional<std::string>>(kStampSql, std::string("node_url"));
  if (!value) {
    if (value.error().kind != kernel::db::DbErrorKind::NoRow) return std::unexpected(Error::from_db(std::move(value.error())));
    value = std::optional<std::string>();
  }
  if (*value) return std::move(*value);
  auto record = conn->query_one<std::optional<std::string>>(kRecordSql);
  if (!record && !record.error().is_no_row()) return std::unexpected(Error::from_db(std::move(record.error())));
  if (record && *record) return std::optional<std::string>(std::string(kUnknownServer));
  return none();
}

std::map<std::string, std::int64_t> kept(const disk::Disk& current) {
  std::map<std::string, std::int64_t> map;
  auto text = current.store()->meta(kKeptKey);
  if (!text || !*text) return map;
  auto parsed = json::parse(**text);
  if (!parsed || !parsed->is_object()) return map;
  for (const auto& [name, value] : parsed->items()) {
    auto seq = json::as_i64(value);
    if (!seq) return {};
    map[name] = *seq;
  }
  return map;
}

std::expected<void, Error> keep(const disk::Disk& current, const Elsewhere& e) {
  auto map = kept(current);
  map[e.dir] = e.highest;
  return current.store()->set_meta(kKeptKey, json::dump(json::Json(map)));
}

std::vector<Elsewhere> elsewhere(const fs::path& sync_base, std::string_view user_id,
                                 const fs::path& current_dir, const disk::Disk& current) {
  std::vector<Elsewhere> out;
  auto found = candidates(sync_base, user_id, current_dir);
  if (found.empty()) return out;
  const auto kept_map = kept(current);
  for (auto& c : found) {
    // A damaged store, or one whose salvage was cut off, is salvaged before it is read: otherwise its
    // queue would go unlisted, with nothing said.
    if (look_at(c.path).salvage) (void)disk::Disk::open_checked(c.path);
    auto conn = open_sync_db(c.path);
    if (!conn) continue;
    auto unsent = conn->query_row(
        kUnsentSql,
        [](const kernel::db::Row& row) -> kernel::db::Result<std::pair<std::int64_t, std::int64_t>> {
          auto count = row.get<std::int64_t>(0);
          if (!count) return std::unexpected(count.error());
          auto highest = row.get<std::int64_t>(1);
          if (!highest) return std::unexpected(highest.error());
          return std::pair{*count, *highest};
        });
    if (!unsent || unsent->first == 0) continue;
    if (auto k = kept_map.find(c.name); k != kept_map.end() && k->second >= unsent->second) continue;
    auto stamp = stamp_on(*conn);
    if (stamp == std::optional<std::string>(kLocalKey) || stamp == std::optional<std::string>(kUnknownServer))
      stamp.reset();
    out.push_back(Elsewhere{std::move(c.name), std::move(stamp), unsent->first, unsent->second});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Elsewhere& a, const Elsewhere& b) { return a.dir < b.dir; });
  return out;
}

std::expected<fs::path, Error> retire(const fs::path& sync_base, std::string_view user_id,
                                      const fs::path& current_dir, std::string_view name,
                                      std::int64_t stamp) {
  // The name comes from a request: only a folder the listing could offer may be moved, so no name can
  // reach the current account's store, another user's folder, or anything outside "accounts".
  auto found = candidates(sync_base, user_id, current_dir);
  auto it = std::find_if(found.begin(), found.end(), [&](const Candidate& c) { return c.name == name; });
  if (it == found.end()) {
    return std::unexpected(
        Error(error::BadRequest{fmt::format("папки {} нет среди очередей под другим адресом", name)}));
  }
  const fs::path adopted = plain_dir(sync_base, user_id).parent_path() / kAdopted;
  const fs::path target = adopted / (it->path.filename().native() + "-" + std::to_string(stamp));
  if (auto made = kernel::fs::ensure_dir(adopted, 0777); !made)
    return std::unexpected(Error::from_fs(made.error()));
  std::error_code ec;
  fs::rename(it->path, target, ec);
  if (ec) return std::unexpected(Error::from_io(ec));
  return target;
}

}  // namespace q7::sync::accounts
