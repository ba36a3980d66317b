/*
 * Builds the migration's snapshot of the earlier product's data. read_snapshot has the databases
 * copied, then runs read_database on each copy; a Pass carries the growing snapshot and the ids of
 * operations already taken from one to the next. Within a database the accounts come first,
 * because the users and servers signed in there decide what is handed over and what stays
 * read-only. Operations follow, then attachment files, which are copied into the migration folder
 * as they are found. Last, read_snapshot removes repeats between databases and sorts the
 * operations into one queue. A database or copy error ends the whole read, while a bad queue cell
 * only sets its own row aside.
 */
#include "migrate/snapshot.h"

#include "kernel/db.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "migrate/accounts.h"
#include "migrate/unqueued_edits.h"
#include "migrate/constants.h"
#include "migrate/folders.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_set>

namespace q7::migrate {

namespace db = kernel::db;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCountLocalOnly = "select count(*) from change_log where synced = 0 and local_only = 1";
// The queue's cells but its payloads, in queue order: the sort never carries a payload, however large.
// The payload's kind comes with them: SQLite answers typeof() from the row's header, without loading
// the cell.
constexpr std::string_view kSelectQueue =
    "select rowid, id, entityType, entityId, operation, seq, version, timestamp, userId, deviceId, local_only,\n"
    "       typeof(data)\n"
    "         from change_log where synced = 0 and local_only = 0 order by coalesce(seq, 0), coalesce(timestamp, 0), id";
// Zero-based place of typeof(data) in kSelectQueue: rowid is 0 and local_only is 10. A column
// added before it shifts this number and the indexes used in op_from_row.
constexpr int kDataTypeColumn = 11;
// One row's payload through SQLite's conversion, for a database whose text is not stored as UTF-8.
constexpr std::string_view kSelectQueueData = "select data from change_log where rowid = ?1";
// Asked once per database, because an in-place read returns the stored bytes: they are usable as
// UTF-8 text only when the database stores UTF-8, and SQLite can also store UTF-16.
constexpr std::string_view kSelectEncoding = "PRAGMA encoding";
constexpr std::string_view kUtf8 = "UTF-8";
// The left join keeps an upload that has no attachments row, with nulls for its name and storage.
// The version falls back to the key of the newest cache row for the attachment.
constexpr std::string_view kSelectPendingJoined =
    "select u.attachment_id, u.server_url, a.fileName, a.storageType, a.storagePath,\n"
    "                    coalesce(cast(a.version as text),\n"
    "                             (select c.version_key from desktop_attachment_cache c\n"
    "                               where c.attachment_id = u.attachment_id order by c.id desc limit 1))\n"
    "             from pending_attachment_uploads u left join attachments a on a.id = u.attachment_id\n"
    "             order by u.id";
// Same six columns in the same order as the joined form, so pending_row reads either one.
constexpr std::string_view kSelectPendingBare =
    "select attachment_id, server_url, null, null, null, null from pending_attachment_uploads order by id";
// Grouping by entity yields one row per attachment even if its creation was queued twice;
// read_queue_created relies on that to take each file once.
constexpr std::string_view kSelectQueueCreated =
    "select c.entityId, c.userId, a.fileName, a.storageType, a.storagePath\n"
    "               from change_log c join attachments a on a.id = c.entityId\n"
    "              where c.synced = 0 and c.local_only = 0 and c.entityType = 'Attachment'\n"
    "                and upper(c.operation) = 'CREATE'\n"
    "              group by c.entityId order by min(c.seq)";
// A catalog row counts only if both attachment and server match; without one the workspace id is
// null and the cached file is still listed.
constexpr std::string_view kSelectCached =
    "select c.attachment_id, c.server_url, c.file_name, c.relative_path, c.version_key,\n"
    "                    (select workspace_id from desktop_attachment_catalog k\n"
    "                      where k.attachment_id = c.attachment_id and k.server_url = c.server_url limit 1)\n"
    "             from desktop_attachment_cache c order by c.id";
// Used when kSelectCached cannot be prepared, as happens in a database without the catalog table.
// The null keeps the column count the same.
constexpr std::string_view kSelectCachedBare =
    "select attachment_id, server_url, file_name, relative_path, version_key, null\n"
    "                 from desktop_attachment_cache order by id";

// What one read pass carries from database to database.
struct Pass {
  // Both paths are references to read_snapshot's arguments, so a Pass must not outlive that call.
  const fs::path& legacy_root;
  const fs::path& migration_dir;
  fs::path data_dir;
  Snapshot snap;
  // Ids of the operations put into snap.ops, from the queue and from unqueued edits alike.
  // Read-only operations are not entered here, so a later database can still hand over the same
  // id.
  std::unordered_set<std::string> seen_ids;
};

MigrateError db_error(const db::DbError& e) {
  return MigrateError::from_db(e);
}

std::string_view kind_name(db::ColumnType type) {
  switch (type) {
    case db::ColumnType::Integer: return "целое";
    case db::ColumnType::Float: return "дробное";
    case db::ColumnType::Text: return "текст";
    case db::ColumnType::Blob: return "двоичные данные";
    case db::ColumnType::Null: return "NULL";
  }
  // Reached only by a value outside the enumerators above.
  return "?";
}

// A cell's value for the reason of a refused row: its text, cut short.
std::string cell_shown(const db::Row& row, int index) {
  // Used only when the cell really is text; the type is checked next to it.
  auto text = row.get<std::string_view>(index);
  if (row.column_type(index) == db::ColumnType::Text && text) {
    std::string_view shown = *text;
    if (shown.size() > kShownCellBytes) {
      // shown[cut] is the first byte left out, and the size check keeps that index in range. If
      // the limit falls between the two bytes of a Cyrillic letter, shown[cut] is a continuation
      // byte, so the cut moves back by one and the whole letter is dropped.
      std::size_t cut = kShownCellBytes;
      // Back to the start of a character.
      while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
      shown = shown.substr(0, cut);
    }
    return fmt::format(" «{}»", shown);
  }
  if (row.column_type(index) == db::ColumnType::Integer) {
    if (auto v = row.get<std::int64_t>(index)) return fmt::format(" {}", *v);
  }
  // Fractions, binary data and NULL add nothing, so the reason then ends with the name of the
  // kind.
  return {};
}

// One cell of the queue: a value of the wanted kind or NULL; any other kind leaves the field empty
// and adds the column and what it held to `reasons`.
template <class T>
void take_cell(const db::Row& row, int index, std::string_view column, std::optional<T>& out,
               std::vector<std::string>& reasons) {
  // SQLite lets a cell hold a kind other than its column's and converts on request, so the stored
  // kind is compared before the value is read. An integer 7 in entityId is not turned into text
  // but gives the reason "entityId: ожидалось текст, в ячейке целое 7".
  const db::ColumnType type = row.column_type(index);
  const db::ColumnType wanted = std::is_same_v<T, std::string> ? db::ColumnType::Text : db::ColumnType::Integer;
  if (type == db::ColumnType::Null) return;
  if (type == wanted) {
    // A value of the right kind that still cannot be read falls through to the reason below.
    if (auto v = row.get<T>(index)) {
      out = std::move(*v);
      return;
    }
  }
  reasons.push_back(fmt::format("{}: ожидалось {}, в ячейке {}{}", column, kind_name(wanted), kind_name(type),
                                cell_shown(row, index)));
}

// A queue row without its payload; `refused` holds why the row cannot be handed over, if it cannot.
LegacyOp op_from_row(const db::Row& row) {
  // Bad cells never stop the read: each one adds a reason and the next cell is still taken, so the
  // kept record holds as much of the row as could be read and names each cell that failed.
  LegacyOp op;
  std::vector<std::string> reasons;
  std::optional<std::string> id;
  take_cell(row, 1, "id", id, reasons);
  if (id) {
    op.id = std::move(*id);
  } else {
    // The row keeps a name in the list of what was kept back, even without a usable id.
    op.id = fmt::format("rowid-{}", row.get<std::int64_t>(0).value_or(0));
    // take_cell accepts NULL without a reason, so a missing id needs one here. An id of the wrong
    // kind already has its reason.
    if (row.column_type(1) == db::ColumnType::Null) reasons.push_back("id: пусто");
  }
  take_cell(row, 2, "entityType", op.entity_type, reasons);
  take_cell(row, 3, "entityId", op.entity_id, reasons);
  take_cell(row, 4, "operation", op.operation, reasons);
  take_cell(row, 5, "seq", op.seq, reasons);
  take_cell(row, 6, "version", op.version, reasons);
  take_cell(row, 7, "timestamp", op.timestamp, reasons);
  take_cell(row, 8, "userId", op.user_id, reasons);
  take_cell(row, 9, "deviceId", op.device_id, reasons);
  std::optional<std::int64_t> local;
  take_cell(row, 10, "local_only", local, reasons);
  op.local_only = local.value_or(0) != 0;
  // Two bad cells become one text joined by "; ". With no reasons `refused` stays unset, which is
  // what marks the row as fit to hand over.
  for (const std::string& r : reasons) op.refused = op.refused ? *op.refused + "; " + r : r;
  return op;
}

// The kind of a payload cell as `typeof` names it.
db::ColumnType kind_of(std::string_view type_name) {
  if (type_name == "text") return db::ColumnType::Text;
  if (type_name == "integer") return db::ColumnType::Integer;
  if (type_name == "real") return db::ColumnType::Float;
  if (type_name == "blob") return db::ColumnType::Blob;
  // "null" ends up here, and take_data treats it as a row without a payload rather than as a
  // fault.
  return db::ColumnType::Null;
}

// A text cell opened in place: its length comes from the row's header, and its bytes go straight
// into the operation's own text, so a cell over the limit is never loaded, and one under it is held
// once, not also in a buffer of SQLite's.
class PayloadCell {
 public:
  // The connection is borrowed and has to stay open until this object has closed its handle.
  explicit PayloadCell(sqlite3* conn) : conn_(conn) {}
  // A copy would close the same handle a second time.
  PayloadCell(const PayloadCell&) = delete;
  PayloadCell& operator=(const PayloadCell&) = delete;
  ~PayloadCell() {
    if (blob_) sqlite3_blob_close(blob_);
  }

  // The first call opens the handle; later ones move it to another row, which costs a seek rather
  // than preparing a handle again.
  db::Result<void> open(std::int64_t rowid) {
    // SQLite opens such a handle only on a text or blob cell, so the caller checks the kind first.
    // The 0 asks for read access only. After a failed reopen the handle is dead and later calls on
    // it fail too, which is why a failure here has to end the loop over the queue.
    const int rc = blob_ ? sqlite3_blob_reopen(blob_, rowid)
                         : sqlite3_blob_open(conn_, "main", "change_log", "data", rowid, 0, &blob_);
    if (rc != SQLITE_OK) return std::unexpected(db::DbError::from_db(conn_, rc));
    return {};
  }
  // As stored, in the database's text encoding.
  std::size_t bytes() const { return static_cast<std::size_t>(std::max(sqlite3_blob_bytes(blob_), 0)); }
  db::Result<std::string> read() const {
    // The size came from an int, so the cast back to int in the read below loses nothing.
    std::string text(bytes(), '\0');
    if (text.empty()) return text;
    const int rc = sqlite3_blob_read(blob_, text.data(), static_cast<int>(text.size()), 0);
    if (rc != SQLITE_OK) return std::unexpected(db::DbError::from_db(conn_, rc));
    return text;
  }

 private:
  sqlite3* conn_;
  sqlite3_blob* blob_ = nullptr;
};

// The row's payload: text up to the limit is taken; a larger one, or one of another kind, refuses
// the row and is left where it is, unread. `utf8`: the database stores its text as UTF-8, so the
// stored bytes are the text.
Result<void> take_data(db::Connection& conn, PayloadCell& cell, std::int64_t rowid, db::ColumnType type, bool utf8,
                       LegacyOp& op) {
  // A row already refused for another cell still goes through here, so its payload is kept with
  // the read-only record when it fits.
  std::optional<std::string> reason;
  if (type == db::ColumnType::Text) {
    if (auto opened = cell.open(rowid); !opened) return std::unexpected(db_error(opened.error()));
    // The limit is compared with the stored bytes. In a UTF-16 database 1000 Latin letters count
    // as 2000, although they become 1000 bytes once converted.
    if (cell.bytes() > kMaxLegacyRowBytes) {
      reason = fmt::format("data: {} байт, больше предела в {} байт — строка оставлена в старой базе", cell.bytes(),
                           kMaxLegacyRowBytes);
    } else {
      // Going through a query makes SQLite convert UTF-16 to UTF-8, which the in-place read does
      // not do.
      auto text = utf8 ? cell.read() : conn.query_one<std::string>(kSelectQueueData, rowid);
      // A failed read is an error of the database and ends the migration's read, unlike a payload
      // that is merely too large or of the wrong kind.
      if (!text) return std::unexpected(db_error(text.error()));
      op.data = std::move(*text);
    }
  } else if (type != db::ColumnType::Null) {
    reason = fmt::format("data: ожидался текст, в ячейке {}", kind_name(type));
  }
  // Appended, so the reasons gathered by op_from_row survive.
  if (reason) op.refused = op.refused ? *op.refused + "; " + *reason : *reason;
  return {};
}

// Users and servers signed in with a token in one database. `ids` decides which operations are
// handed over, `servers` which pending files are. It is built anew for each database, so a sign-in
// in one does not release rows of another.
struct Owners {
  std::set<std::string> ids;
  std::set<std::string> servers;
};

Result<void> read_ops(db::Connection& conn, Pass& pass, const Owners& owners) {
  auto exists = table_exists(conn, "change_log");
  if (!exists) return std::unexpected(db_error(exists.error()));
  // A database without a queue is normal and adds nothing.
  if (!*exists) return {};
  auto local_only = conn.query_one<std::int64_t>(kCountLocalOnly);
  if (!local_only) return std::unexpected(db_error(local_only.error()));
  // Summed over the databases. These rows are counted but not carried over in any list.
  pass.snap.local_only_skipped += static_cast<std::uint64_t>(std::max<std::int64_t>(*local_only, 0));
  auto st = conn.prepare(kSelectQueue);
  if (!st) return std::unexpected(db_error(st.error()));
  auto encoding = conn.query_one<std::string>(kSelectEncoding);
  if (!encoding) return std::unexpected(db_error(encoding.error()));
  // The queue's order first, payloads after: reading a payload while the ordered read is open would
  // keep the sorted rows in memory anyway, and they are small.
  struct Queued {
    // Kept because the payload is fetched by rowid after the ordered read has ended.
    std::int64_t rowid;
    db::ColumnType data_type;
    LegacyOp op;
  };
  std::vector<Queued> rows;
  auto ok = st->for_each([&](const db::Row& row) -> db::Result<void> {
    auto rowid = row.get<std::int64_t>(0);
    if (!rowid) return std::unexpected(std::move(rowid.error()));
    auto data_type = row.get<std::string_view>(kDataTypeColumn);
    if (!data_type) return std::unexpected(std::move(data_type.error()));
    rows.push_back(Queued{*rowid, kind_of(*data_type), op_from_row(row)});
    return {};
  });
  if (!ok) return std::unexpected(db_error(ok.error()));
  // One cell serves the whole loop, so after the first text payload the handle is moved rather
  // than opened again.
  PayloadCell cell(conn.raw());
  for (auto& [rowid, data_type, op] : rows) {
    if (auto taken = take_data(conn, cell, rowid, data_type, *encoding == kUtf8, op); !taken) return taken;
    // Tested before ownership: a refused row is kept read-only even if its user is signed in.
    if (op.refused) {
      log::warn(kLog, "перенос: строка старой очереди не читается — оставлена только для чтения",
                {{"id", op.id}, {"reason", *op.refused}});
      pass.snap.read_only_ops.push_back(std::move(op));
    } else if (op.user_id && owners.ids.contains(*op.user_id)) {
      // The first row with a given id wins; a repeat, from this database or a later one, is
      // dropped.
      if (pass.seen_ids.insert(op.id).second) pass.snap.ops.push_back(std::move(op));
    } else {
      // Rows without a user id land here as well as those of users not signed in.
      pass.snap.read_only_ops.push_back(std::move(op));
    }
  }
  return {};
}

// The first candidate that is a regular file inside the legacy folder.
std::optional<fs::path> first_present(const std::vector<fs::path>& candidates, const fs::path& legacy_root) {
  // Order is preference. The error_code form makes a path that cannot be examined count as absent
  // instead of throwing.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec) && path_inside(legacy_root, c)) return c;
  }
  return std::nullopt;
}

// Copies a found file into the migration folder; an I/O failure ends the whole read.
Result<std::uint64_t> take_copy(const fs::path& from, const fs::path& to) {
  auto copied = copy_durable(from, to);
  if (!copied) return std::unexpected(MigrateError::from_io(copied.error()));
  return *copied;
}

// The relative path holds ordinary name components only (inner "." and doubled "/" ignored).
std::optional<fs::path> plain_relative(std::string_view rel) {
  // A leading dot refuses the whole path, so "./a" and ".x/a" both give nothing, while "a//./b"
  // becomes a/b.
  if (rel.empty() || rel.front() == '/' || rel.front() == '.') return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  // The last component ends at rel.size() and sets start one past it, which stops the loop: for
  // "a/b" start goes 0, 2, 4.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    // One ".." anywhere refuses the path, even where it would stay inside, as in "a/../b".
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

using Row6 = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                        std::optional<std::string>, std::optional<std::string>>;

// Id and server are required, and failing to read either fails the whole query; the remaining four
// may be null.
db::Result<Row6> pending_row(const db::Row& row) {
  Row6 out;
  auto id = row.get<std::string>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto server = row.get<std::string>(1);
  if (!server) return std::unexpected(std::move(server.error()));
  std::get<0>(out) = std::move(*id);
  std::get<1>(out) = std::move(*server);
  // std::get needs an index known at compile time, so the loop goes through pointers: rest[i]
  // receives column 2 + i.
  std::optional<std::string>* rest[] = {&std::get<2>(out), &std::get<3>(out), &std::get<4>(out), &std::get<5>(out)};
  for (int i = 0; i < 4; ++i) {
    auto v = row.get<std::optional<std::string>>(2 + i);
    if (!v) return std::unexpected(std::move(v.error()));
    *rest[i] = std::move(*v);
  }
  return out;
}

Result<void> read_pending(db::Connection& conn, Pass& pass) {
  auto pending = table_exists(conn, "pending_attachment_uploads");
  if (!pending) return std::unexpected(db_error(pending.error()));
  if (!*pending) return {};
  auto attachments = table_exists(conn, "attachments");
  if (!attachments) return std::unexpected(db_error(attachments.error()));
  auto rows = conn.query_all(*attachments ? kSelectPendingJoined : kSelectPendingBare, pending_row);
  if (!rows) return std::unexpected(db_error(rows.error()));
  for (auto& [id, server, name, storage_type, storage_path, version] : *rows) {
    // The id becomes a folder name under the migration folder, so it is checked before any path is
    // built from it. Such a row is not listed as missing either.
    if (!usable_folder_name(id)) {
      log::warn(kLog, "перенос: id вложения не годится в имя папки — файл пропущен", {{"attachment", id}});
      continue;
    }
    const std::string file_name = legacy_file_name(name, id);
    std::vector<fs::path> candidates;
    // The stored path counts only for "LOCAL" storage. An absolute one is used as it stands, a
    // relative one starts at the data folder.
    if (storage_type && *storage_type == "LOCAL" && storage_path && !storage_path->empty()) {
      candidates.push_back(storage_path->front() == '/' ? fs::path(*storage_path) : pass.data_dir / *storage_path);
    }
    // Tried last, and the sole candidate when there is no usable stored path.
    candidates.push_back(pass.data_dir / file_name);
    auto found = first_present(candidates, pass.legacy_root);
    if (!found) {
      pass.snap.missing.push_back(MissingFile{id, std::move(candidates)});
      continue;
    }
    const fs::path to = pass.migration_dir / kFilesDir / id / file_name;
    auto size = take_copy(*found, to);
    if (!size) return std::unexpected(size.error());
    // The empty field is the workspace id, which neither pending query supplies.
    pass.snap.files.push_back(
        LegacyFile{id, server, file_name, to, version, std::nullopt, *size, LegacyFileRole::PendingUpload});
  }
  return {};
}

// Finds attachments whose creation is still queued but which have no pending upload row. It must
// run after read_pending, whose results tell it what to pass over.
Result<void> read_queue_created(db::Connection& conn, Pass& pass, const std::vector<LegacyAccount>& accounts) {
  auto log_table = table_exists(conn, "change_log");
  if (!log_table) return std::unexpected(db_error(log_table.error()));
  auto attachments = table_exists(conn, "attachments");
  if (!attachments) return std::unexpected(db_error(attachments.error()));
  if (!*log_table || !*attachments) return {};
  // Covers earlier databases too. Read-only files are included because read_database has already
  // moved those of earlier databases out of snap.files.
  std::unordered_set<std::string> known;
  for (const auto& f : pass.snap.files) known.insert(f.attachment_id);
  for (const auto& f : pass.snap.read_only_files) known.insert(f.attachment_id);
  for (const auto& m : pass.snap.missing) known.insert(m.attachment_id);
  // The queue names a user but no server, so the server comes from this database's accounts. If a
  // user id appears under several servers, the last account read wins. Being signed in is not
  // required here; read_database sorts the files by that afterwards.
  std::map<std::string, std::string> server_of;
  for (const auto& a : accounts) {
    if (a.user_id) server_of[*a.user_id] = a.server_url;
  }
  auto rows = conn.query_all(kSelectQueueCreated, [](const db::Row& row) -> db::Result<Row6> {
    Row6 out;
    auto id = row.get<std::string>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    std::get<0>(out) = std::move(*id);
    // Field 1 of the tuple stays empty since there is no server column. The columns are therefore
    // one behind the fields: column 1, the user id, goes to field 2, and column 4 to field 5.
    std::optional<std::string>* rest[] = {&std::get<2>(out), &std::get<3>(out), &std::get<4>(out), &std::get<5>(out)};
    for (int i = 0; i < 4; ++i) {
      auto v = row.get<std::optional<std::string>>(1 + i);
      if (!v) return std::unexpected(std::move(v.error()));
      *rest[i] = std::move(*v);
    }
    return out;
  });
  if (!rows) return std::unexpected(db_error(rows.error()));
  // Columns: entity id, -, user id, file name, storage type, storage path.
  for (auto& [id, unused, user, name, storage_type, storage_path] : *rows) {
    (void)unused;
    if (known.contains(id) || !usable_folder_name(id) || !user) continue;
    auto server = server_of.find(*user);
    if (server == server_of.end()) continue;
    const std::string file_name = legacy_file_name(name, id);
    std::vector<fs::path> candidates;
    if (storage_type && *storage_type == "LOCAL" && storage_path && !storage_path->empty()) {
      // Here the stored path may be a folder holding the file or the file itself, so both are
      // tried. For "att/7" and the name "a.pdf" the order is att/7/a.pdf, att/7, then a.pdf, each
      // under the data folder.
      const fs::path base = storage_path->front() == '/' ? fs::path(*storage_path) : pass.data_dir / *storage_path;
      candidates.push_back(base / file_name);
      candidates.push_back(base);
    }
    candidates.push_back(pass.data_dir / file_name);
    auto found = first_present(candidates, pass.legacy_root);
    if (!found) {
      pass.snap.missing.push_back(MissingFile{id, std::move(candidates)});
      continue;
    }
    const fs::path to = pass.migration_dir / kFilesDir / id / file_name;
    auto size = take_copy(*found, to);
    if (!size) return std::unexpected(size.error());
    pass.snap.files.push_back(LegacyFile{id, server->second, file_name, to, std::nullopt, std::nullopt, *size,
                                         LegacyFileRole::PendingUpload});
  }
  return {};
}

Result<void> read_cached(db::Connection& conn, Pass& pass) {
  auto cache = table_exists(conn, "desktop_attachment_cache");
  if (!cache) return std::unexpected(db_error(cache.error()));
  if (!*cache) return {};
  auto st = conn.prepare(kSelectCached);
  // If this one fails too, its error is the one returned.
  if (!st) st = conn.prepare(kSelectCachedBare);
  if (!st) return std::unexpected(db_error(st.error()));
  auto rows = st->query_all([](const db::Row& row) -> db::Result<Row6> {
    Row6 out;
    std::string* req[] = {&std::get<0>(out), &std::get<1>(out)};
    for (int i = 0; i < 2; ++i) {
      auto v = row.get<std::string>(i);
      if (!v) return std::unexpected(std::move(v.error()));
      *req[i] = std::move(*v);
    }
    // file name, relative path (required), version key, workspace id.
    auto name = row.get<std::string>(2);
    if (!name) return std::unexpected(std::move(name.error()));
    // Required, although the tuple field is optional: a row that got through always has it set, so
    // it can be dereferenced below without a check.
    auto rel = row.get<std::string>(3);
    if (!rel) return std::unexpected(std::move(rel.error()));
    auto version = row.get<std::optional<std::string>>(4);
    if (!version) return std::unexpected(std::move(version.error()));
    auto workspace = row.get<std::optional<std::string>>(5);
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    std::get<2>(out) = std::move(*name);
    std::get<3>(out) = std::move(*rel);
    std::get<4>(out) = std::move(*version);
    std::get<5>(out) = std::move(*workspace);
    return out;
  });
  if (!rows) return std::unexpected(db_error(rows.error()));
  const fs::path cache_root = pass.data_dir / kDesktopCacheDir;
  for (auto& [id, server, name, rel, version, workspace] : *rows) {
    auto relative = plain_relative(*rel);
    // Cached files that cannot be used are passed over without an entry in snap.missing, unlike
    // pending uploads.
    if (!relative || !usable_folder_name(id)) continue;
    const fs::path source = cache_root / *relative;
    std::error_code ec;
    if (!fs::is_regular_file(source, ec) || !path_inside(pass.legacy_root, source)) continue;
    const std::string file_name = legacy_file_name(name, id);
    // The extra folder level keeps a cached copy from landing on a pending upload with the same id
    // and file name.
    const fs::path to = pass.migration_dir / kFilesDir / kCacheDir / id / file_name;
    auto size = take_copy(source, to);
    if (!size) return std::unexpected(size.error());
    pass.snap.files.push_back(
        LegacyFile{id, server, file_name, to, version, workspace, *size, LegacyFileRole::CachedCopy});
  }
  return {};
}

Result<void> read_database(const fs::path& file, Pass& pass) {
  db::OpenOptions options;
  options.standard_pragmas = false;
  auto conn = db::Connection::open(file.string(), options);
  if (!conn) return std::unexpected(db_error(conn.error()));
  if (auto ok = conn->execute(kTempInMemory); !ok) return std::unexpected(db_error(ok.error()));

  auto accounts = read_accounts(*conn);
  if (!accounts) return std::unexpected(accounts.error());
  for (const auto& a : *accounts) {
    // One account is kept per server address across databases. The first one stays unless it has
    // no token and a later one does; then the later one replaces it whole.
    auto kept = std::find_if(pass.snap.accounts.begin(), pass.snap.accounts.end(),
                             [&](const LegacyAccount& k) { return k.server_url == a.server_url; });
    if (kept == pass.snap.accounts.end()) {
      pass.snap.accounts.push_back(a);
    } else if (!kept->token && a.token) {
      *kept = a;
    }
  }
  Owners owners;
  for (const auto& a : *accounts) {
    // Both conditions are needed: an account marked authenticated but without a token makes nobody
    // an owner.
    if (!a.authenticated || !a.token) continue;
    if (a.user_id) owners.ids.insert(*a.user_id);
    // Trimmed here and again at the comparison below, so slashes do not make one server look like
    // two.
    owners.servers.insert(std::string(trim_slashes(a.server_url)));
  }
  // Runs before the unqueued edits so that a queued operation wins over an edit with the same id.
  if (auto ok = read_ops(*conn, pass, owners); !ok) return ok;
  for (const std::string& owner : owners.ids) {
    auto edits = unqueued_edits::read_unqueued(*conn, owner, pass.snap.device_id);
    if (!edits) return std::unexpected(edits.error());
    for (auto& op : *edits) {
      // Only edits actually taken are counted.
      if (!pass.seen_ids.insert(op.id).second) continue;
      pass.snap.ops.push_back(std::move(op));
      ++pass.snap.unqueued_edits;
    }
  }
  // Files before this point were sorted against the owners of their own databases and must not be
  // judged again by this one's.
  const std::size_t files_before = pass.snap.files.size();
  if (auto ok = read_pending(*conn, pass); !ok) return ok;
  if (auto ok = read_queue_created(*conn, pass, *accounts); !ok) return ok;
  if (auto ok = read_cached(*conn, pass); !ok) return ok;
  // The pending files of a server nobody is signed in to here stay behind.
  std::vector<LegacyFile> kept(pass.snap.files.begin(), pass.snap.files.begin() + files_before);
  for (auto it = pass.snap.files.begin() + files_before; it != pass.snap.files.end(); ++it) {
    // Cached copies are kept whatever their server; only pending uploads need an owner signed in
    // there.
    if (it->role == LegacyFileRole::CachedCopy || owners.servers.contains(std::string(trim_slashes(it->server_url)))) {
      kept.push_back(std::move(*it));
    } else {
      pass.snap.read_only_files.push_back(std::move(*it));
    }
  }
  pass.snap.files = std::move(kept);
  return {};
}

std::optional<std::string> read_device_id(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // An absent, unreadable or blank file gives no device id rather than an error, so the migration
  // goes on without one.
  if (in.bad()) return std::nullopt;
  std::string id(kernel::text::trim_white(text.str()));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

bool usable_folder_name(std::string_view id) {
  // The length limit is in bytes, not characters.
  if (id.empty() || id.size() > kMaxFolderNameBytes || id == "." || id == "..") return false;
  std::size_t pos = 0;
  while (pos < id.size()) {
    // Whole characters are decoded because the control range 0x7F to 0x9F also occurs as bytes
    // inside ordinary letters: Cyrillic "А" is D0 90 in UTF-8, and a test byte by byte would
    // refuse it.
    const char32_t c = kernel::text::next_code_point(id, pos);
    if (c == U'/' || c == U':' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// "docs/a.pdf/" gives "a.pdf"; "/" or a name of blanks gives the attachment id. The callers here
// check the id with usable_folder_name first, so the fallback can serve as a file name.
std::string legacy_file_name(const std::optional<std::string>& stored, std::string_view attachment_id) {
  if (stored) {
    std::string_view name = *stored;
    // The last component; none for "/" or a trailing "..".
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    const std::size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // Trimming is only a test for blankness; the name itself keeps its spaces.
    if (!last.empty() && last != ".." && last != "." && !kernel::text::trim_white(last).empty()) {
      return std::string(last);
    }
  }
  return std::string(attachment_id);
}

Result<Snapshot> read_snapshot(const fs::path& legacy_root, const fs::path& migration_dir) {
  const fs::path copies = migration_dir / kDbCopyDir;
  // Comes first: the databases read below are these copies, not the files in the legacy folder.
  if (auto ok = copy_consistent(legacy_root, copies); !ok) return std::unexpected(ok.error());
  Pass pass{legacy_root, migration_dir, legacy_root / kDataDir, {}, {}};
  // Set before the loop because read_database passes it on when looking for unqueued edits.
  pass.snap.device_id = read_device_id(legacy_root / kDeviceIdFile);
  // The order of names matters where databases overlap, since the first to bring an operation or a
  // file generally wins.
  for (const std::string& name : legacy_db_names(copies)) {
    if (auto ok = read_database(copies / name, pass); !ok) return std::unexpected(ok.error());
  }
  Snapshot& snap = pass.snap;
  // A read-only operation that some database hands over, or that is listed already, goes.
  std::unordered_set<std::string> read_only_seen;
  std::vector<LegacyOp> read_only;
  for (auto& op : snap.read_only_ops) {
    // Possible only now: seen_ids is complete once the last database is read, and an operation
    // read-only in the first may have been handed over by the last.
    if (pass.seen_ids.contains(op.id) || !read_only_seen.insert(op.id).second) continue;
    read_only.push_back(std::move(op));
  }
  snap.read_only_ops = std::move(read_only);
  // The role is part of the key, so one attachment can stay both as a pending upload and as a
  // cached copy; the server is too, so the same id on two servers is kept twice.
  std::set<std::tuple<std::string, int, std::string>> file_keys;
  std::vector<LegacyFile> files;
  for (auto& f : snap.files) {
    if (file_keys.emplace(f.attachment_id, static_cast<int>(f.role), f.server_url).second) files.push_back(std::move(f));
  }
  snap.files = std::move(files);
  std::unordered_set<std::string> missing_ids;
  std::vector<MissingFile> missing;
  for (auto& m : snap.missing) {
    // Keyed by attachment alone, so the paths tried in the first database that missed it are the
    // ones reported.
    if (missing_ids.insert(m.attachment_id).second) missing.push_back(std::move(m));
  }
  snap.missing = std::move(missing);
  // Each database's operations arrived in order, but one after another, so they are merged here.
  // Absent numbers count as 0, as in kSelectQueue: (none, 50), (3, 5), (3, 10) is sorted.
  // Stability keeps equal pairs in the order they were read.
  std::stable_sort(snap.ops.begin(), snap.ops.end(), [](const LegacyOp& a, const LegacyOp& b) {
    return std::pair(a.seq.value_or(0), a.timestamp.value_or(0)) < std::pair(b.seq.value_or(0), b.timestamp.value_or(0));
  });
  // A member is not moved on return by itself; without std::move the whole snapshot, payloads
  // included, would be copied.
  return std::move(pass.snap);
}

}  // namespace q7::migrate
