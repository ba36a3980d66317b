/*
 * Keeps the checked-out attachments in a map behind one mutex and mirrors the whole map to a JSON
 * file. Text comes in through `parse_sessions`, where a bad element costs only itself, and goes
 * out through `sessions_text`, where one unwritable path fails the whole text. A change enters the
 * map first and the file second, so memory may run ahead of the disk. While the file exists but
 * cannot be read, `unread_` is set and saving reads it again before writing. `stage` and `publish`
 * split a save in two, and `generation_` tells whether the staged text still matches the map.
 */
#include "docs/editor_sessions.h"

#include "docs/constants.h"
#include "kernel/digest.h"
#include "kernel/fs.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/text.h"
#include "kernel/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <utility>

namespace q7::docs {

namespace fs = std::filesystem;
using kernel::json::Json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// An ordered object keeps keys as inserted, so the order of these statements is the order of keys
// in the file.
OrderedJson session_json(const EditorSession& s) {
  OrderedJson o = OrderedJson::object();
  o["attachmentId"] = s.attachment_id;
  o["serverUrl"] = s.server_url ? OrderedJson(*s.server_url) : OrderedJson(nullptr);
  o["path"] = s.path.string();
  o["openedAt"] = s.opened_at;
  o["baseVersion"] = s.base_version ? OrderedJson(*s.base_version) : OrderedJson(nullptr);
  if (s.saved) {
    OrderedJson fp = OrderedJson::object();
    fp["size"] = s.saved->size;
    fp["mtime_ms"] = s.saved->mtime_ms;
    o["saved"] = std::move(fp);
  } else {
    o["saved"] = nullptr;
  }
  // Left out rather than null. `optional_member` reads both forms as empty, so a record comes back
  // the same.
  if (s.released_at) o["releasedAt"] = *s.released_at;
  if (s.account) o["account"] = *s.account;
  return o;
}

// A member that may be null or absent: nullptr for both; `bad` set when present with another type.
template <class T, class Read>
std::optional<T> optional_member(const Json& obj, std::string_view key, Read read, bool& bad) {
  const Json* v = kernel::json::find(obj, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::optional<T> out = read(*v);
  // Raised here but not lowered, so one flag can serve a row of calls and be checked once after
  // them.
  if (!out) bad = true;
  return out;
}

std::optional<std::string> read_text(const Json& v) {
  auto s = kernel::json::as_str(v);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Half a fingerprint is refused: with `size` but no `mtime_ms` the result is empty, which
// `optional_member` then marks as bad.
std::optional<Fingerprint> read_fingerprint(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto size = kernel::json::get_u64(v, "size");
  auto mtime = kernel::json::get_u64(v, "mtime_ms");
  if (!size || !mtime) return std::nullopt;
  return Fingerprint{*size, *mtime};
}

std::optional<EditorSession> read_session(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id_text = kernel::json::get_str(v, "attachmentId");
  auto path = kernel::json::get_str(v, "path");
  auto opened = kernel::json::get_str(v, "openedAt");
  if (!id_text || !path || !opened) return std::nullopt;
  auto id = kernel::parse_uuid(*id_text);
  if (!id) return std::nullopt;
  bool bad = false;
  EditorSession s;
  // The parsed form of the id is kept, not the file's spelling, because it becomes the map key and
  // the name of the checkout folder.
  s.attachment_id = *id;
  s.path = fs::path(std::string(*path));
  s.opened_at = std::string(*opened);
  s.server_url = optional_member<std::string>(v, "serverUrl", read_text, bad);
  s.base_version = optional_member<std::int64_t>(v, "baseVersion", kernel::json::as_i64, bad);
  s.saved = optional_member<Fingerprint>(v, "saved", read_fingerprint, bad);
  s.released_at = optional_member<std::uint64_t>(v, "releasedAt", kernel::json::as_u64, bad);
  s.account = optional_member<std::string>(v, "account", read_text, bad);
  // An optional member of the wrong type drops the session instead of passing for an absent one: a
  // `baseVersion` holding an object must not turn into "no base version".
  if (bad) return std::nullopt;
  return s;
}

}  // namespace

IoResult<std::string> sessions_text(const std::vector<EditorSession>& sessions) {
  OrderedJson arr = OrderedJson::array();
  for (const EditorSession& s : sessions) {
    // Tested before the dump so that a bad path gets an error of its own.
    if (!kernel::text::is_valid_utf8(s.path.string())) {
      return std::unexpected(
          IoError{std::make_error_code(std::errc::invalid_argument), "путь выгрузки не в UTF-8"});
    }
    arr.push_back(session_json(s));
  }
  // The library throws when a string it dumps is not UTF-8. Only the path was tested above; the
  // other strings are caught here.
  try {
    return arr.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), e.what()});
  }
}

std::optional<ParsedSessions> parse_sessions(std::string_view text, const std::optional<fs::path>& checkouts) {
  auto parsed = kernel::json::parse_unique(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  ParsedSessions out;
  for (const Json& element : *parsed) {
    auto s = read_session(element);
    // A session names a file of its own attachment's checkout, never another attachment's: the
    // checkout of its attachment hands that file to the editor.
    if (!s || (checkouts && !path_within(*checkouts / s->attachment_id, s->path))) {
      // Counted, not just dropped: a count above zero makes `read_in_locked` keep a copy of the
      // file before a later write replaces it.
      ++out.skipped;
      continue;
    }
    // Copied before `*s` is given away, so the key does not depend on when the move happens inside
    // the call.
    std::string key = s->attachment_id;
    out.sessions.insert_or_assign(std::move(key), std::move(*s));
  }
  return out;
}

// Works from a fresh fingerprint, so the content is not read. A file that is gone gives false,
// since there is nothing left to save.
bool EditorSession::has_unsaved_changes() const {
  auto now = fingerprint(path);
  if (!now) return false;
  return !saved || *saved != *now;
}

Sessions Sessions::load(fs::path file, const std::optional<fs::path>& checkouts) {
  Sessions out(std::move(file));
  out.checkouts_ = checkouts;
  {
    // The inner scope releases the lock before the return: if `out` is moved rather than built in
    // place, the move constructor locks this same mutex.
    std::lock_guard lock(out.mutex_);
    (void)out.read_in_locked();
  }
  return out;
}

// The caller holds the mutex. True means the map may be written over the file, which includes a
// file that does not exist; false leaves `unread_` set.
bool Sessions::read_in_locked() const {
  auto text = kernel::fs::read_file(file_);
  if (!text) {
    if (text.error().is_not_found()) {
      // With no file there is nothing a write could lose and no old copy that could bring a
      // removed session back.
      unread_.reset();
      removed_unread_.clear();
      return true;
    }
    // Not "no sessions": the file is there and may hold them. Kept off until it reads.
    const bool first = !unread_;
    // The error is renewed on each attempt, but logged only on the first, since operations keep
    // retrying while the file stays unreadable.
    unread_ = IoError{text.error().code, text.error().message};
    if (first) {
      log::error(kDocsLog, "sessions.json не прочитан — сессии не сохраняются, пока он не прочитается",
                 {{"file", file_.string()}, {"e", unread_->message}});
    }
    return false;
  }
  if (unread_) {
    log::info(kDocsLog, "sessions.json прочитан", {{"file", file_.string()}});
    unread_.reset();
  }
  auto parsed = parse_sessions(*text, checkouts_);
  // The sessions in memory are newer than the file's: a file read late only adds those memory lacks.
  // A text staged before lacks the file's: it is no longer the list's own.
  // A session removed meanwhile stays removed.
  if (parsed) {
    for (auto& [id, s] : parsed->sessions) {
      if (removed_unread_.contains(id)) continue;
      // With A in memory and A and B in the file, only B goes in and the generation rises by one;
      // A keeps its value from memory.
      if (map_.try_emplace(id, std::move(s)).second) ++generation_;
    }
  }
  removed_unread_.clear();
  // The file was understood completely, so no copy is needed.
  if (parsed && parsed->skipped == 0) return true;
  // What was not read stays on disk beside the file: the next write replaces the file itself.
  // Named by its content: starting again over the same file keeps one copy, not one per start.
  const fs::path kept = file_.parent_path() /
                        fmt::format("{}.unreadable-{}", file_.filename().string(), kernel::sha256_hex(*text).substr(0, 16));
  auto copied = write_durable(kept, *text);
  // `kept` holds the path of the copy, or the error text when it could not be written.
  log::warn(kDocsLog, "в sessions.json нашлись нечитаемые сессии — пропущены, копия файла сохранена",
            {{"skipped", parsed ? std::to_string(parsed->skipped) : std::string("all")},
             {"kept", copied ? kept.string() : copied.error().message}});
  return true;
}

// The mutex cannot move, so the new object has its own. `unread_` must travel with the map:
// without it the next save would replace a file whose sessions were not taken in.
Sessions::Sessions(Sessions&& other) noexcept : file_(std::move(other.file_)) {
  std::lock_guard lock(other.mutex_);
  checkouts_ = std::move(other.checkouts_);
  unread_ = std::move(other.unread_);
  map_ = std::move(other.map_);
  removed_unread_ = std::move(other.removed_unread_);
  generation_ = other.generation_;
}

// Returns copies in id order, which stay valid after the lock is released.
std::vector<EditorSession> Sessions::all() const {
  std::lock_guard lock(mutex_);
  catch_up_locked();
  std::vector<EditorSession> out;
  out.reserve(map_.size());
  for (const auto& [id, s] : map_) out.push_back(s);
  return out;
}

std::optional<EditorSession> Sessions::get(std::string_view attachment_id) const {
  std::lock_guard lock(mutex_);
  catch_up_locked();
  auto it = map_.find(std::string(attachment_id));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

IoResult<void> Sessions::put(EditorSession session) {
  std::lock_guard lock(mutex_);
  std::string key = session.attachment_id;
  removed_unread_.erase(key);
  // Goes in before `save_locked`, which may first read a late file: the session given here then
  // wins over the file's copy.
  map_.insert_or_assign(std::move(key), std::move(session));
  // Moves even if the write below fails, so a text staged earlier is not published without this
  // session.
  ++generation_;
  return save_locked();
}

IoResult<std::optional<EditorSession>> Sessions::remove(std::string_view attachment_id) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(attachment_id));
  if (it == map_.end()) return std::optional<EditorSession>();
  EditorSession removed = std::move(it->second);
  // The id is copied while `it` is still valid; `erase` ends that. Only the value was moved out
  // above, so the key is intact.
  if (unread_) removed_unread_.insert(it->first);
  map_.erase(it);
  ++generation_;
  if (auto saved = save_locked(); !saved) return std::unexpected(saved.error());
  return std::optional<EditorSession>(std::move(removed));
}

IoResult<void> Sessions::save_locked() {
  // A file not yet read is read first; while it cannot be, it is not written over.
  if (unread_ && !read_in_locked()) {
    // `unread_` is certain to hold an error here, because a false result comes only after setting
    // it.
    IoError refused{unread_->code, fmt::format("sessions.json не прочитан, не перезаписываем: {}", unread_->message)};
    log::warn(kDocsLog, "сессии не сохранены: sessions.json не прочитан", {{"e", refused.message}});
    return std::unexpected(std::move(refused));
  }
  std::vector<EditorSession> list;
  list.reserve(map_.size());
  for (const auto& [id, s] : map_) list.push_back(s);
  auto text = sessions_text(list);
  // Returning before the write leaves the previous file in place.
  if (!text) return std::unexpected(text.error());
  return write_durable(file_, *text);
}

// --- Sessions written in two steps -----------------------------------------------------------------

Sessions::Staged::Staged(Staged&& other) noexcept
    : session_(std::move(other.session_)), tmp_(std::exchange(other.tmp_, {})), generation_(other.generation_) {}

// Both a moved-from object and a published one have an empty `tmp_`, so the temporary file is
// removed by its one remaining owner.
Sessions::Staged::~Staged() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

// The list is copied under the lock, while building the text and flushing it happen outside, so
// other operations do not wait for this disk work.
Sessions::Staged Sessions::stage(EditorSession session) const {
  Staged out(std::move(session));
  std::vector<EditorSession> list;
  {
    std::lock_guard lock(mutex_);
    catch_up_locked();
    // Taken under the same lock as the list, so the number and the text describe one state.
    out.generation_ = generation_;
    list.reserve(map_.size() + 1);
    bool placed = false;
    for (const auto& [id, s] : map_) {
      // Merges the session at its place in id order. With a and c in the map, staging b gives a,
      // b, c; staging c puts the new c down and skips the old one.
      if (!placed && id >= out.session_.attachment_id) {
        list.push_back(out.session_);
        placed = true;
        if (id == out.session_.attachment_id) continue;
      }
      list.push_back(s);
    }
    // Reached when the map is empty or its ids all sort before the new one.
    if (!placed) list.push_back(out.session_);
  }
  // Any failure here leaves nothing staged: `publish` then writes the list as `put` does.
  auto text = sessions_text(list);
  // The folder has to exist first, as `mkostemp` does not create it.
  if (!text || !folder_for(file_)) return out;
  // The same folder keeps the later rename within one file system. `mkostemp` writes the chosen
  // name into this buffer, so the path is taken from it afterwards.
  std::string tmp = (file_.parent_path() / ("." + file_.filename().string() + ".tmp-XXXXXX")).string();
  kernel::fs::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return out;
  out.tmp_ = tmp;
  // `mkostemp` creates the file for its owner only, hence the mode change. The flush comes before
  // any rename, so the real name does not point at content still on its way to disk.
  if (kernel::fs::write_all(fd.get(), *text) != 0 || ::fchmod(fd.get(), kDocumentMode) != 0 || ::fsync(fd.get()) != 0 ||
      fd.close() != 0) {
    ::unlink(out.tmp_.c_str());
    // Cleared so that `publish` sees nothing staged and the destructor does not unlink again.
    out.tmp_.clear();
  }
  return out;
}

IoResult<void> Sessions::publish(Staged staged) {
  std::lock_guard lock(mutex_);
  // A staged text lacks the sessions of a file not yet read: the list is written anew after reading it.
  const bool current = !staged.tmp_.empty() && staged.generation_ == generation_ && !unread_;
  // `current` had to be settled before the generation moves below. Staged at 7 and still 7, the
  // text is renamed into place; if a `put` made it 8, the list is written anew.
  std::string key = staged.session_.attachment_id;
  removed_unread_.erase(key);
  map_.insert_or_assign(std::move(key), staged.session_);
  ++generation_;
  // When this falls back, `tmp_` stays set and the destructor of `staged` removes the unused file.
  if (!current || ::rename(staged.tmp_.c_str(), file_.c_str()) != 0) return save_locked();
  // The rename used up the temporary name, so the destructor must not unlink it.
  staged.tmp_.clear();
  // The new name survives a power cut only once the folder is flushed. If that fails the caller
  // gets an error, although memory and the file already hold the session.
  if (auto flushed = kernel::fs::fsync_dir(file_.parent_path()); !flushed) {
    return std::unexpected(IoError{flushed.error().code, std::move(flushed.error().message)});
  }
  return {};
}

}  // namespace q7::docs
