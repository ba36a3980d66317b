/*
 * Copies the old database aside, reads a snapshot from the copy and rewrites the old user id in
 * its JSON. File copies are stored next, then the entities with the rows that name those files,
 * then details and page records in batches. The report file is written after all of these, so a
 * run that stops earlier leaves local_needed true and the next call goes through the steps again.
 * Retrying missing files reads and rewrites that same report, and listing workspaces prefers it to
 * a new copy. IMPORT_LOCK keeps the import and the workspace listing from using the copy folder at
 * the same time.
 */
#include "migrate/local_import.h"

#include "kernel/log.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "migrate/constants.h"
#include "migrate/driver.h"
#include "migrate/folders.h"
#include "migrate/local_db/reader.h"
#include "migrate/stored_files.h"
#include "sync/disk/disk.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <system_error>

namespace q7::migrate::local_import {

namespace fs = std::filesystem;
namespace json = kernel::json;
using Json = json::Json;

std::mutex IMPORT_LOCK;

namespace {

// Both the tree rewrite and the text rewrite test keys against this list, by exact spelling and
// case, so a key added here changes both.
constexpr std::array<std::string_view, 6> kUserKeys = {"createdBy", "updatedBy", "ownerId",
                                                      "authorId",  "performerId", "performerIds"};

// The error-code overload does not throw: a path that cannot be examined counts as no regular
// file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

MigrateError rejected(const ::q7::sync::error::Error& e) {
  return MigrateError::rejected(e.message());
}

// The first line of ".local_user_id", trimmed; none when empty or unreadable.
std::optional<std::string> local_user_file(const fs::path& legacy_root) {
  std::ifstream in(legacy_root / kLocalUserIdFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // getline takes off the "\n" but leaves the "\r" of a Windows line end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::string trimmed(kernel::text::trim_white(kernel::text::lossy_utf8(line)));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A path starting with "/" is kept and any other is taken from the legacy root: "/old" and
// "data/a.png" give "/old/data/a.png". An empty path gives the root with a trailing slash, which
// has no file name, so find_legacy_file finds nothing for it.
fs::path looked_for(const fs::path& legacy_root, const fs::path& stored) {
  const std::string s = stored.string();
  if (!s.empty() && s.front() == '/') return stored;
  return legacy_root / stored;
}

// All or nothing: one required field that is absent or of the wrong type, or one bad list element,
// makes the whole report none. The keys have to stay the same as those to_json writes.
std::optional<LocalReport> report_from(const Json& j) {
  LocalReport r;
  auto finished = json::get_str(j, "finished_at");
  const Json* workspaces = json::get_array(j, "workspaces");
  auto entities = json::get_u64(j, "entities");
  auto details = json::get_u64(j, "details");
  auto files = json::get_u64(j, "files");
  const Json* missing = json::get_array(j, "missing");
  const Json* notes = json::get_array(j, "notes");
  if (!finished || !workspaces || !entities || !details || !files || !missing || !notes) return std::nullopt;
  r.finished_at = std::string(*finished);
  for (const Json& w : *workspaces) {
    auto id = json::get_str(w, "id");
    auto name = json::get_str(w, "name");
    if (!id || !name) return std::nullopt;
    r.workspaces.push_back({std::string(*id), std::string(*name)});
  }
  for (const Json& m : *missing) {
    auto id = json::get_str(m, "attachment_id");
    auto path = json::get_str(m, "path");
    if (!id || !path) return std::nullopt;
    r.missing.push_back({std::string(*id), std::string(*path)});
  }
  for (const Json& n : *notes) {
    if (!n.is_string()) return std::nullopt;
    r.notes.push_back(n.get<std::string>());
  }
  r.entities = *entities;
  r.details = *details;
  r.files = *files;
  // The one optional field: absent and null both mean no old id, but a value of another type still
  // rejects the report.
  if (const Json* old = json::find(j, "old_user_id"); old && !old->is_null()) {
    if (!old->is_string()) return std::nullopt;
    r.old_user_id = old->get<std::string>();
  }
  return r;
}

// Removal errors are dropped, so a folder that will not go away does not change the caller's
// result.
void remove_copy(const fs::path& migration_dir) {
  std::error_code ec;
  fs::remove_all(migration_dir / kLocalCopyDir, ec);
}

// The copy goes to one fixed folder, so the caller has to hold IMPORT_LOCK, as both callers here
// do. The reader is pointed at the copy, not at the file in the legacy folder.
Result<local_db::LocalSnapshot> read_copy(const fs::path& legacy_root, const fs::path& migration_dir) {
  const fs::path copy = migration_dir / kLocalCopyDir / kDbCopyDir;
  if (auto copied = copy_consistent(legacy_root, copy); !copied) return std::unexpected(copied.error());
  return local_db::read(copy / kLocalDbName, false);
}

// Asked before each file and each batch of the import. Stopping there leaves no report, so a later
// call starts the import over.
Result<void> stop_requested() {
  if (SHUTDOWN.load()) return std::unexpected(MigrateError::shutting_down());
  return {};
}

}  // namespace

bool local_needed(const fs::path& legacy_root, const fs::path& migration_dir) {
  if (!regular_file(legacy_root / kLocalDbName)) return false;
  // Only a report known to be absent asks for the import. One that cannot be looked at (no
  // permission, an I/O error) may well be there, and a second import would write the earlier
  // product's data over what was changed since.
  std::error_code ec;
  const bool done = fs::exists(migration_dir / kLocalDoneFile, ec);
  if (ec) {
    log::warn(kLog, "перенос локальных данных: отчёт о переносе не проверить — перенос не повторяем",
              {{"e", ec.message()}});
    return false;
  }
  return !done;
}

// A report file that exists but does not parse gives none here, yet local_needed looks only at its
// existence and still answers false. None from this function therefore does not mean that an
// import is due.
std::optional<LocalReport> local_report(const fs::path& migration_dir) {
  std::ifstream in(migration_dir / kLocalDoneFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return report_from(*parsed);
}

// ordered_json keeps the order of insertion, so the file lists its fields in the order set here. A
// missing old user id is written as null, which report_from reads back as none.
nlohmann::ordered_json to_json(const LocalReport& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["finished_at"] = r.finished_at;
  out["workspaces"] = nlohmann::ordered_json::array();
  for (const auto& w : r.workspaces) out["workspaces"].push_back({{"id", w.id}, {"name", w.name}});
  out["entities"] = r.entities;
  out["details"] = r.details;
  out["files"] = r.files;
  out["missing"] = nlohmann::ordered_json::array();
  for (const auto& m : r.missing) out["missing"].push_back({{"attachment_id", m.attachment_id}, {"path", m.path}});
  out["notes"] = r.notes;
  out["old_user_id"] = r.old_user_id ? nlohmann::ordered_json(*r.old_user_id) : nlohmann::ordered_json(nullptr);
  return out;
}

Result<void> write_report(const fs::path& migration_dir, const LocalReport& report) {
  std::string text;
  // dump throws when a string is not valid UTF-8; the exception becomes an ordinary error result
  // here.
  try {
    text = to_json(report).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(MigrateError::write_local(e.what()));
  }
  if (auto written = write_durable(migration_dir / kLocalDoneFile, text); !written) {
    return std::unexpected(MigrateError::from_io(written.error()));
  }
  return {};
}

// Changes the tree in place. Under a user key, a string or the strings directly in an array are
// changed, and nothing deeper is entered; under other keys the walk goes on down. With "u1"
// becoming "u2", {"ownerId":"u1","title":"u1"} changes in ownerId alone. RemapScanner follows the
// same rules on text, so the two have to be changed together.
void remap_user_ids(Json& value, std::string_view old_id, std::string_view new_id) {
  if (value.is_array()) {
    for (Json& e : value) remap_user_ids(e, old_id, new_id);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [key, member] : value.items()) {
    const bool user_key = std::find(kUserKeys.begin(), kUserKeys.end(), key) != kUserKeys.end();
    if (!user_key) {
      remap_user_ids(member, old_id, new_id);
      continue;
    }
    if (member.is_string() && member.get_ref<const std::string&>() == old_id) {
      member = std::string(new_id);
    } else if (member.is_array()) {
      for (Json& e : member) {
        if (e.is_string() && e.get_ref<const std::string&>() == old_id) e = std::string(new_id);
      }
    }
  }
}

namespace {

// One pass over compact JSON text, noting where a user id stands; the text is then rewritten once
// with those ids changed (or left alone when none is). The text is what the serializer wrote, so it
// holds no white space and every string is in one encoding: an id matches exactly when its quoted
// text does.
class RemapScanner {
 public:
  // The scanner holds views, so the text and both ids must outlive it. It serves one run, since
  // the position and the found list are not reset.
  RemapScanner(std::string_view text, std::string_view old_text, std::string_view new_text)
      : text_(text), old_(old_text), new_(new_text) {}
  // The rewritten text, or none when no user id is there to change.
  std::optional<std::string> run() {
    value();
    if (found_.empty()) return std::nullopt;
    std::string out;
    // The exact final size, so the appends need no further allocation. In 100 bytes with two hits,
    // a quoted id of 4 bytes replaced by one of 7 gives 100 - 8 + 14 = 106.
    out.reserve(text_.size() - found_.size() * old_.size() + found_.size() * new_.size());
    std::size_t from = 0;
    // The scan moves forward only, so the positions are ascending and do not overlap; each turn
    // copies the text since the last hit, then the new id.
    for (std::size_t at : found_) {
      out.append(text_.substr(from, at - from));
      out.append(new_);
      from = at + old_.size();
    }
    out.append(text_.substr(from));
    return out;
  }

 private:
  // Past the end it gives a zero byte, which ends loops that wait for a quote. Loops that run
  // until "]" test the position as well, because a zero byte would keep them going.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  // The end of the string token starting at `at` (just past its closing quote).
  std::size_t string_end(std::size_t at) const {
    // A backslash takes the next byte with it, so an escaped quote does not end the string: for
    // the six bytes "a\"b" the index goes 1, 2, 4, 5 and the result is 6. That double step can
    // pass the end of an unclosed string, hence the clamp.
    std::size_t i = at + 1;
    while (i < text_.size() && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    return std::min(i + 1, text_.size());
  }
  // The end of any value starting at `at`.
  std::size_t value_end(std::size_t at) const {
    if (at >= text_.size()) return at;
    const char c = text_[at];
    if (c == '"') return string_end(at);
    if (c != '{' && c != '[') {
      // A number, true, false or null has no closing mark of its own, so it runs up to the next
      // comma or closing bracket.
      std::size_t i = at;
      while (i < text_.size() && text_[i] != ',' && text_[i] != ']' && text_[i] != '}') ++i;
      return i;
    }
    // Objects and arrays share one depth count. For [[1],2] it goes 1, 2, 1, 0 and the end is 7.
    // Strings are jumped whole, so a bracket inside one is not counted.
    int depth = 0;
    std::size_t i = at;
    while (i < text_.size()) {
      const char d = text_[i];
      if (d == '"') {
        i = string_end(i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  void skip_to(std::size_t end) { pos_ = end; }
  // A string equal to the old id is noted for the new one; any other value stays as it is.
  void id_or_copy() {
    // The comparison takes in the quotes, so the number 12 does not match the id "12". An array or
    // object is compared as one piece and stepped over, so ids inside it stay unchanged.
    const std::size_t end = value_end(pos_);
    if (text_.substr(pos_, end - pos_) == old_) found_.push_back(pos_);
    pos_ = end;
  }
  // Expects the position on the first byte of a value and leaves it just past that value; the
  // comma after it is left to the caller. Calls itself for nested values, so stack use grows with
  // the nesting depth.
  void value() {
    const char c = peek();
    if (c == '{') {
      skip_to(pos_ + 1);
      // After a comma the next byte is the quote of another key, and after the last member it is
      // "}", which ends the loop.
      while (peek() == '"') {
        const std::size_t key_end = string_end(pos_);
        // The key without its quotes: for "ownerId" at position 0 the end is 9, and 7 bytes are
        // taken from position 1. They are compared as raw text, with no escapes decoded.
        const std::string_view key = text_.substr(pos_ + 1, key_end - pos_ - 2);
        skip_to(key_end + 1);  // the key and its ":"
        const bool user_key = std::find(kUserKeys.begin(), kUserKeys.end(), key) != kUserKeys.end();
        if (!user_key) {
          value();
        } else if (peek() == '[') {
          skip_to(pos_ + 1);
          while (peek() != ']' && pos_ < text_.size()) {
            const std::size_t before = pos_;
            id_or_copy();
            if (peek() == ',') skip_to(pos_ + 1);
            if (pos_ == before) break;  // not the serializer's text: the rest is kept as it is
          }
          // Steps over the "]", held to the text's length in case the array was cut short.
          skip_to(std::min(pos_ + 1, text_.size()));
        } else {
          id_or_copy();
        }
        if (peek() == ',') skip_to(pos_ + 1);
      }
      skip_to(std::min(pos_ + 1, text_.size()));  // "}"
    } else if (c == '[') {
      skip_to(pos_ + 1);
      while (peek() != ']' && pos_ < text_.size()) {
        const std::size_t before = pos_;
        value();
        if (peek() == ',') skip_to(pos_ + 1);
        if (pos_ == before) break;  // not the serializer's text: the rest is kept as it is
      }
      skip_to(std::min(pos_ + 1, text_.size()));
    } else {
      skip_to(value_end(pos_));
    }
  }

  std::string_view text_;
  std::string_view old_;
  std::string_view new_;
  std::size_t pos_ = 0;
  std::vector<std::size_t> found_;  // where each old id starts, in order
};

}  // namespace

// The ids are written by the same serializer as the records, with quotes and any escapes, so they
// can be compared byte by byte.
UserIdRemap::UserIdRemap(std::string_view old_id, std::string_view new_id)
    : old_text_(json::dump(Json(std::string(old_id)))), new_text_(json::dump(Json(std::string(new_id)))) {}

void UserIdRemap::apply(std::string& json_text) const {
  // Most records never name the old id.
  if (json_text.find(old_text_) == std::string::npos) return;
  // The quick search also hits an id standing under another key, such as a title. The scanner
  // decides by key and gives none in that case, and the text is left untouched.
  if (auto changed = RemapScanner(json_text, old_text_, new_text_).run()) json_text = std::move(*changed);
}

// Tries the stored path, then the same file name in the data folder: "/moved/a.png" is also looked
// for as "a.png" there. symlink_status does not follow links, so a link in the last place is not
// accepted as a regular file. Either way the path must also pass path_inside for the legacy root.
std::optional<fs::path> find_legacy_file(const fs::path& legacy_root, const fs::path& path) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec)) && path_inside(legacy_root, path)) return path;
  const fs::path name = path.filename();
  // A path ending in a slash has no file name, and joining an empty one would name the data folder
  // itself.
  if (name.empty()) return std::nullopt;
  const fs::path candidate = legacy_root / kDataDir / name;
  if (fs::is_regular_file(fs::symlink_status(candidate, ec)) && path_inside(legacy_root, candidate)) return candidate;
  return std::nullopt;
}

Result<std::optional<LocalReport>> migrate_local(const fs::path& legacy_root, const fs::path& migration_dir,
                                                 const ::q7::sync::disk::Disk& disk, std::string_view user_id) {
  // A first look without the lock, so that a call with nothing to do neither waits nor creates the
  // folder.
  if (!local_needed(legacy_root, migration_dir)) return std::optional<LocalReport>();
  std::error_code ec;
  fs::create_directories(migration_dir, ec);
  if (ec) return std::unexpected(MigrateError::from_io(ec));
  std::lock_guard held(IMPORT_LOCK);
  // Asked again under the lock: another thread may have finished the import while this one waited,
  // and running it twice would write the old data over newer changes.
  if (!local_needed(legacy_root, migration_dir)) return std::optional<LocalReport>();

  auto read = read_copy(legacy_root, migration_dir);
  if (!read) return std::unexpected(read.error());
  local_db::LocalSnapshot& snapshot = *read;

  // The id found in the database goes first; the user id file is read only when the database gives
  // none.
  std::optional<std::string> old_id = snapshot.old_user_id ? snapshot.old_user_id : local_user_file(legacy_root);
  // When the ids are equal or the old one is empty there is nothing to rewrite, and the records
  // are left as read.
  if (old_id && !old_id->empty() && *old_id != user_id) {
    const UserIdRemap remap(*old_id, user_id);
    for (auto& e : snapshot.entities) remap.apply(e.json);
    for (auto& d : snapshot.details) remap.apply(d.json);
  }

  auto& store = *disk.store();
  std::vector<LocalMissing> missing;
  std::vector<StoredFile> stored;
  for (const auto& file : snapshot.files) {
    if (auto stop = stop_requested(); !stop) return std::unexpected(stop.error());
    const fs::path path = looked_for(legacy_root, file.path);
    const auto found = find_legacy_file(legacy_root, path);
    if (!found) {
      // A lost file does not fail the import. The path as looked for goes into the report, where
      // retry_missing_files takes it up later.
      missing.push_back({file.attachment_id, path.string()});
      continue;
    }
    auto blob = disk.blobs().put_file_unflushed(*found);
    if (!blob) return std::unexpected(rejected(blob.error()));
    stored.push_back({file.attachment_id, std::move(*blob)});
  }
  // The rows below name these copies: they are made durable first, all at once.
  if (auto durable = make_durable(disk, stored); !durable) return std::unexpected(durable.error());

  // Entities, roles and the rows naming the file copies share one transaction. The first failed
  // step returns at once, and the later ones do not run.
  auto entities = store.with_tx([&](auto& tx) -> ::q7::sync::store::Result<void> {
    for (const auto& e : snapshot.entities) {
      if (auto put = store.entities().put_remote_entity_tx(tx, entity_text(e)); !put) return put;
    }
    // Comes after the loop, when every entity of the snapshot has been put in this transaction.
    if (auto filled = store.entities().fill_workspaces_tx(tx); !filled) return std::unexpected(filled.error());
    for (const auto& w : snapshot.workspaces) {
      if (auto role = store.entities().set_role_tx(tx, w.id, kImportedRole); !role) return role;
    }
    return put_contents_tx(store, tx, snapshot, stored, true);
  });
  if (!entities) return std::unexpected(rejected(entities.error()));

  std::uint64_t details = 0;
  // Each batch has its own transaction, with a stop check before it. With a batch size of 100, 250
  // details go as 0 to 100, 100 to 200 and 200 to 250. The size must be above zero, or the loop
  // would not advance.
  for (std::size_t start = 0; start < snapshot.details.size(); start += kDetailBatch) {
    if (auto stop = stop_requested(); !stop) return std::unexpected(stop.error());
    const std::size_t end = std::min(snapshot.details.size(), start + kDetailBatch);
    auto batch = store.with_tx([&](auto& tx) -> ::q7::sync::store::Result<void> {
      for (std::size_t i = start; i < end; ++i) {
        const auto& d = snapshot.details[i];
        if (auto put = store.caches().put_detail_text_tx(tx, d.type, d.id, std::nullopt, d.json); !put) return put;
      }
      return {};
    });
    if (!batch) return std::unexpected(rejected(batch.error()));
    // Counted after the batch has succeeded, so the total holds no details of a failed one.
    details += end - start;
  }

  // Each PAGE entity gets kNullJsonText stored under kPageMeetingType, batched like the details
  // above. These records are not part of the report's detail count.
  std::vector<std::string> pages;
  for (const auto& e : snapshot.entities) {
    if (e.type == "PAGE") pages.push_back(e.id);
  }
  for (std::size_t start = 0; start < pages.size(); start += kDetailBatch) {
    if (auto stop = stop_requested(); !stop) return std::unexpected(stop.error());
    const std::size_t end = std::min(pages.size(), start + kDetailBatch);
    auto batch = store.with_tx([&](auto& tx) -> ::q7::sync::store::Result<void> {
      for (std::size_t i = start; i < end; ++i) {
        if (auto put = store.caches().put_detail_absent_text_tx(tx, kPageMeetingType, pages[i], std::nullopt, kNullJsonText); !put) {
          return std::unexpected(put.error());
        }
      }
      return {};
    });
    if (!batch) return std::unexpected(rejected(batch.error()));
  }

  // The report goes to disk only once all store work has succeeded, because its presence stops
  // further imports. If writing it fails, the call returns the error before the copy is removed.
  LocalReport report;
  report.finished_at = rfc3339_utc(kernel::now_ms());
  for (const auto& w : snapshot.workspaces) report.workspaces.push_back({w.id, w.name});
  report.entities = snapshot.entities.size();
  report.details = details;
  report.files = stored.size();
  report.missing = std::move(missing);
  report.notes = snapshot.notes;
  // Recorded even when it equals the new id and nothing was rewritten.
  report.old_user_id = old_id;
  if (auto written = write_report(migration_dir, report); !written) return std::unexpected(written.error());
  remove_copy(migration_dir);
  return std::optional<LocalReport>(std::move(report));
}

// Works from the report alone, without the old database or IMPORT_LOCK. An error before the final
// write leaves the report file as it was, so the next call takes up the same entries again.
Result<std::uint64_t> retry_missing_files(const fs::path& legacy_root, const fs::path& migration_dir,
                                          const ::q7::sync::disk::Disk& disk) {
  auto report = local_report(migration_dir);
  if (!report || report->missing.empty()) return std::uint64_t{0};
  auto& store = *disk.store();
  std::vector<LocalMissing> kept;
  std::uint64_t stored = 0;
  // Kept apart from the stored count: an entry can leave the list without a file being stored. Of
  // three entries, with one not found, one found for a deleted entity and one stored, one stays
  // listed and the file count grows by 1.
  bool dropped = false;
  for (auto& entry : report->missing) {
    const auto found = find_legacy_file(legacy_root, entry.path);
    if (!found) {
      kept.push_back(std::move(entry));
      continue;
    }
    auto entity = store.entities().entity(kAttachmentType, entry.attachment_id);
    if (!entity) return std::unexpected(rejected(entity.error()));
    dropped = true;
    // The attachment no longer exists or is deleted, so its entry leaves the list and the file is
    // not copied.
    if (!*entity || (*entity)->deleted) continue;
    // Files go in one at a time here, each with its own transaction, so put_file is used instead
    // of the unflushed call that the import pairs with make_durable.
    auto blob = disk.blobs().put_file(*found);
    if (!blob) return std::unexpected(rejected(blob.error()));
    // Version 7 gives the key "7"; an entity without a version leaves the key empty.
    std::optional<std::string> version_key;
    if ((*entity)->version) version_key = std::to_string(*(*entity)->version);
    auto put = store.with_tx([&](auto& tx) {
      return store.caches().put_content_tx(tx, entry.attachment_id, version_key, blob->sha256,
                                  static_cast<std::int64_t>(blob->size), true);
    });
    if (!put) return std::unexpected(rejected(put.error()));
    ++stored;
  }
  // Nothing left the list, so the report on disk is still right and is not rewritten.
  if (!dropped) return std::uint64_t{0};
  report->missing = std::move(kept);
  report->files += stored;
  if (auto written = write_report(migration_dir, *report); !written) return std::unexpected(written.error());
  return stored;
}

Result<std::vector<LocalWorkspaceRef>> legacy_workspaces(const fs::path& legacy_root, const fs::path& migration_dir) {
  if (auto report = local_report(migration_dir)) return report->workspaces;
  if (!regular_file(legacy_root / kLocalDbName)) return std::vector<LocalWorkspaceRef>{};
  // Reading the workspaces refills the copy folder, which a running import may be using.
  std::lock_guard held(IMPORT_LOCK);
  auto read = read_copy(legacy_root, migration_dir);
  // Removed before the result is looked at, so a failed read clears the folder too. The snapshot
  // is used after this point and has to stand without the copy.
  remove_copy(migration_dir);
  if (!read) return std::unexpected(read.error());
  std::vector<LocalWorkspaceRef> out;
  for (const auto& w : read->workspaces) {
    const local_db::Record* entity = read->entity("WORKSPACE", w.id);
    // A workspace with no entity record of its own is kept; one is left out when its record says
    // deleted.
    if (entity && entity->deleted) continue;
    out.push_back({w.id, w.name});
  }
  return out;
}

}  // namespace q7::migrate::local_import
