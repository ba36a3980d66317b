/*
 * Keeps the list of editor sessions in a JSON file, and writes document files by way of a flushed
 * temporary sibling renamed over the target. Sessions live in a map under a mutex. A change bumps
 * the generation and saves the whole list, either at once (`put`, `remove`) or in two steps
 * (`stage`, `publish`), where the generation tells whether the staged text still matches the list.
 * A sessions file that exists but cannot be read is not written over: changes stay in memory and
 * are merged with it once it reads. The rest makes file names, media types and timestamps.
 */
#include "docs/store.h"

#include "docs/constants.h"
#include "kernel/digest.h"
#include "kernel/fs.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "kernel/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

namespace q7::docs::store {

namespace fs = std::filesystem;
using kernel::json::Json;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Takes the errno value as an argument, so it is captured before the formatting below, which may
// change errno.
IoError os_error(int err, std::string_view what, const fs::path& path) {
  std::error_code code(err, std::generic_category());
  return IoError{code, fmt::format("{} {}: {}", what, path.string(), code.message())};
}

IoError from_ec(std::error_code code, std::string_view what, const fs::path& path) {
  return IoError{code, fmt::format("{} {}: {}", what, path.string(), code.message())};
}

// --- sessions.json -----------------------------------------------------------------------------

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
  // Left out when absent, while the optional members above are written as null; `optional_member`
  // reads both forms as no value.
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
  // Only ever set, never cleared, so one flag gathers the outcome of several members and is
  // checked once after the last.
  if (!out) bad = true;
  return out;
}

std::optional<std::string> read_text(const Json& v) {
  auto s = kernel::json::as_str(v);
  if (!s) return std::nullopt;
  return std::string(*s);
}

std::optional<Fingerprint> read_fingerprint(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto size = kernel::json::get_u64(v, "size");
  auto mtime = kernel::json::get_u64(v, "mtime_ms");
  if (!size || !mtime) return std::nullopt;
  return Fingerprint{*size, *mtime};
}

// Refuses the session as a whole when a required member is missing or an optional one is
// malformed: a "saved" object without "mtime_ms" drops the session, while a null "saved" leaves it
// without a fingerprint.
std::optional<EditorSession> read_session(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto id_text = kernel::json::get_str(v, "attachmentId");
  auto path = kernel::json::get_str(v, "path");
  auto opened = kernel::json::get_str(v, "openedAt");
  if (!id_text || !path || !opened) return std::nullopt;
  // The id must be a UUID because `parse_sessions` uses it as a folder name under the checkouts.
  auto id = kernel::parse_uuid(*id_text);
  if (!id) return std::nullopt;
  bool bad = false;
  EditorSession s;
  s.attachment_id = *id;
  s.path = fs::path(std::string(*path));
  s.opened_at = std::string(*opened);
  s.server_url = optional_member<std::string>(v, "serverUrl", read_text, bad);
  s.base_version = optional_member<std::int64_t>(v, "baseVersion", kernel::json::as_i64, bad);
  s.saved = optional_member<Fingerprint>(v, "saved", read_fingerprint, bad);
  s.released_at = optional_member<std::uint64_t>(v, "releasedAt", kernel::json::as_u64, bad);
  s.account = optional_member<std::string>(v, "account", read_text, bad);
  if (bad) return std::nullopt;
  return s;
}

}  // namespace

IoResult<std::string> sessions_text(const std::vector<EditorSession>& sessions) {
  OrderedJson arr = OrderedJson::array();
  for (const EditorSession& s : sessions) {
    // Checked ahead of `dump`, which throws on a string that is not UTF-8, so a bad path gets a
    // message of its own; the catch below covers the other members.
    if (!kernel::text::is_valid_utf8(s.path.string())) {
      return std::unexpected(
          IoError{std::make_error_code(std::errc::invalid_argument), "путь выгрузки не в UTF-8"});
    }
    arr.push_back(session_json(s));
  }
  try {
    return arr.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), e.what()});
  }
}

// The path must pass two tests: one on the normalized text, which settles "..", and one on the
// canonical paths, which follows links on the disk. Whole components are compared: with the folder
// /c/a, the path /c/a/x.docx passes the first test, while /c/ab/x.docx, /c/a/../b/x.docx and /c/a
// itself fail it. An error on the way counts as "not within".
bool path_within(const fs::path& folder, const fs::path& path) {
  auto inside = [](const fs::path& dir, const fs::path& p) {
    auto d = dir.begin();
    auto q = p.begin();
    for (; d != dir.end(); ++d, ++q) {
      if (d->empty()) continue;  // the trailing "" of a folder written with "/"
      if (q == p.end() || *d != *q) return false;
    }
    return q != p.end();
  };
  std::error_code e1;
  std::error_code e2;
  const fs::path abs_folder = fs::absolute(folder, e1);
  const fs::path abs_path = fs::absolute(path, e2);
  if (e1 || e2 || path.empty()) return false;
  if (!inside(abs_folder.lexically_normal(), abs_path.lexically_normal())) return false;
  // The weak form accepts a path whose last parts do not exist, so a session whose file is gone
  // can still be checked.
  const fs::path real_folder = fs::weakly_canonical(abs_folder, e1);
  const fs::path real_path = fs::weakly_canonical(abs_path, e2);
  if (e1 || e2) return false;
  return inside(real_folder, real_path);
}

// None means that the text as a whole did not parse or is not an array. A bad element only adds to
// `skipped`: one good and one bad element give one session and a count of 1.
std::optional<ParsedSessions> parse_sessions(std::string_view text, const std::optional<fs::path>& checkouts) {
  auto parsed = kernel::json::parse_unique(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  ParsedSessions out;
  for (const Json& element : *parsed) {
    auto s = read_session(element);
    // A session names a file of its own attachment's checkout, never another attachment's: the
    // checkout of its attachment hands that file to the editor.
    if (!s || (checkouts && !path_within(*checkouts / s->attachment_id, s->path))) {
      ++out.skipped;
      continue;
    }
    // Copied out first, since the next line moves the session it comes from. Of two elements with
    // the same id the later one wins, and neither counts as skipped.
    std::string key = s->attachment_id;
    out.sessions.insert_or_assign(std::move(key), std::move(*s));
  }
  return out;
}

// Compares size and modification time, not bytes. A file that is missing or not a regular one has
// nothing to save; one that exists without a saved fingerprint counts as changed.
bool EditorSession::has_unsaved_changes() const {
  auto now = fingerprint(path);
  if (!now) return false;
  return !saved || *saved != *now;
}

Sessions Sessions::load(fs::path file, const std::optional<fs::path>& checkouts) {
  Sessions out(std::move(file));
  out.checkouts_ = checkouts;
  {
    // The inner scope lets go of the lock before `out` is returned: the move constructor, where
    // the return uses it, locks this same mutex.
    std::lock_guard lock(out.mutex_);
    (void)out.read_in_locked();
  }
  return out;
}

// Merges the file into memory; the mutex must be held. False means that the file could not be read
// though it was not reported missing. A missing file counts as read and empty, and a text that
// does not parse counts as read too, since a copy of it is set aside below.
bool Sessions::read_in_locked() const {
  auto text = kernel::fs::read_file(file_);
  if (!text) {
    if (text.error().is_not_found()) {
      unread_.reset();
      removed_unread_.clear();
      return true;
    }
    // Not "no sessions": the file is there and may hold them. Kept off until it reads.
    const bool first = !unread_;
    unread_ = IoError{text.error().code, text.error().message};
    // Later attempts fail the same way while the file stays unreadable, so only the first failure
    // is logged.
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
      if (map_.try_emplace(id, std::move(s)).second) ++generation_;
    }
  }
  // Removals are noted only while the file is unread; from here on the list in memory is the whole
  // list.
  removed_unread_.clear();
  if (parsed && parsed->skipped == 0) return true;
  // What was not read stays on disk beside the file: the next write replaces the file itself.
  // Named by its content: starting again over the same file keeps one copy, not one per start.
  const fs::path kept = file_.parent_path() /
                        fmt::format("{}.unreadable-{}", file_.filename().string(), kernel::sha256_hex(*text).substr(0, 16));
  auto copied = write_durable(kept, *text);
  log::warn(kDocsLog, "в sessions.json нашлись нечитаемые сессии — пропущены, копия файла сохранена",
            {{"skipped", parsed ? std::to_string(parsed->skipped) : std::string("all")},
             {"kept", copied ? kept.string() : copied.error().message}});
  return true;
}

// The mutex cannot be moved: the new object starts with its own and takes the members under the
// other's lock. `file_` is moved in the initialiser list, before that lock is taken.
Sessions::Sessions(Sessions&& other) noexcept : file_(std::move(other.file_)) {
  std::lock_guard lock(other.mutex_);
  checkouts_ = std::move(other.checkouts_);
  unread_ = std::move(other.unread_);
  map_ = std::move(other.map_);
  removed_unread_ = std::move(other.removed_unread_);
  generation_ = other.generation_;
}

// Returns copies, so the caller can walk them without the lock while the list goes on changing.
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

// The list in memory changes first and stays changed when the write fails: the error then means
// "not on disk", `get` already returns the session, and the next successful save writes it.
IoResult<void> Sessions::put(EditorSession session) {
  std::lock_guard lock(mutex_);
  std::string key = session.attachment_id;
  // An id is either in the list or noted as removed, not both.
  removed_unread_.erase(key);
  map_.insert_or_assign(std::move(key), std::move(session));
  ++generation_;
  return save_locked();
}

// An id that is not in the list is no error: the result is an empty optional and nothing is
// written.
IoResult<std::optional<EditorSession>> Sessions::remove(std::string_view attachment_id) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(std::string(attachment_id));
  if (it == map_.end()) return std::optional<EditorSession>();
  EditorSession removed = std::move(it->second);
  // Noted before `save_locked`, which may itself read the file and merge it: without the note the
  // session just removed would come back from there.
  if (unread_) removed_unread_.insert(it->first);
  map_.erase(it);
  ++generation_;
  if (auto saved = save_locked(); !saved) return std::unexpected(saved.error());
  return std::optional<EditorSession>(std::move(removed));
}

// Writes the whole list, with the mutex held by the caller throughout, so that saves reach the
// file in the order of the changes.
IoResult<void> Sessions::save_locked() {
  // A file not yet read is read first; while it cannot be, it is not written over.
  if (unread_ && !read_in_locked()) {
    IoError refused{unread_->code, fmt::format("sessions.json не прочитан, не перезаписываем: {}", unread_->message)};
    log::warn(kDocsLog, "сессии не сохранены: sessions.json не прочитан", {{"e", refused.message}});
    return std::unexpected(std::move(refused));
  }
  std::vector<EditorSession> list;
  list.reserve(map_.size());
  for (const auto& [id, s] : map_) list.push_back(s);
  auto text = sessions_text(list);
  if (!text) return std::unexpected(text.error());
  return write_durable(file_, *text);
}

// --- Files --------------------------------------------------------------------------------------

std::optional<Fingerprint> fingerprint(const fs::path& path) {
  struct stat st {};
  // `stat` follows links, so a link to a regular file gives the size and time of its target.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fingerprint fp;
  fp.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 does not fit the unsigned field, which then keeps its default. Otherwise
  // the nanoseconds are cut to whole milliseconds: 5 s and 123999999 ns give 5123.
  if (st.st_mtim.tv_sec >= 0) {
    fp.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
  }
  return fp;
}

namespace {

// Reads until `buf` is full or the file ends; none on a read error.
std::optional<std::size_t> read_full(int fd, char* buf, std::size_t want) {
  std::size_t got = 0;
  // One `read` may give less than asked for before the file has ended; only 0 marks the end.
  // `same_bytes` compares the counts, so a short one has to mean the end.
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

kernel::fs::UniqueFd open_read(const fs::path& path) {
  return kernel::fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The folder of a file about to be written, made with its missing parents.
IoResult<fs::path> folder_for(const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare name such as "a.docx" has no parent and is refused, not written to the current folder.
  if (folder.empty()) {
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), "нет папки у файла"});
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(from_ec(ec, "не создали папку", folder));
  return folder;
}

// The temporary sibling of a piece-by-piece durable write, with the folder made first.
IoResult<fs::path> temporary_for(const fs::path& path) {
  auto folder = folder_for(path);
  if (!folder) return std::unexpected(folder.error());
  std::string name = path.filename().string();
  // Replaced in the temporary's name only; the rename still goes to the real path.
  if (!kernel::text::is_valid_utf8(name)) name = "file";
  std::string hex = kernel::new_uuid_v4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // Placed beside the target, so that the rename stays within one folder. The fresh UUID keeps two
  // writers of the same target from sharing a temporary.
  return *folder / fmt::format(".{}.{}.tmp", name, hex);
}

// Flushes and closes the written temporary file, renames it over `path`, flushes the folder.
IoResult<void> finish_durable(kernel::fs::UniqueFd& fd, const fs::path& tmp, const fs::path& path,
                              bool flush_folder = true) {
  // The flush must come before the rename: otherwise a crash could leave the target's name on a
  // file whose bytes never reached the disk. On failure the temporary stays where it is, for the
  // destructor of `DurableWriter` to remove.
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno, "не сбросили на диск", tmp));
  if (int err = fd.close(); err != 0) return std::unexpected(os_error(err, "не закрыли", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(os_error(errno, "не переименовали в", path));
  }
  // The new name is sure to outlast a crash only once the folder is flushed. The file is already
  // in place by now, so a failed flush does not fail the write.
  if (flush_folder) (void)kernel::fs::fsync_dir(path.parent_path());
  return {};
}

}  // namespace

// An error counts as "not the same": true comes only after both files were read to their end and
// matched.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  auto size_a = fs::file_size(a, ea);
  auto size_b = fs::file_size(b, eb);
  if (ea || eb || size_a != size_b) return false;
  kernel::fs::UniqueFd fa = open_read(a);
  kernel::fs::UniqueFd fb = open_read(b);
  if (!fa.valid() || !fb.valid()) return false;
  auto buf_a = std::make_unique<char[]>(kCompareChunk);
  auto buf_b = std::make_unique<char[]>(kCompareChunk);
  while (true) {
    auto n = read_full(fa.get(), buf_a.get(), kCompareChunk);
    if (!n) return false;
    // Asks the second file for as much as the first gave. When the first has ended, one byte is
    // asked for: a second file that grew after the size check gives 1 against 0 and counts as
    // different.
    auto m = read_full(fb.get(), buf_b.get(), *n == 0 ? 1 : *n);
    if (!m || *m != *n) return false;
    if (*n == 0) return true;
    if (!std::equal(buf_a.get(), buf_a.get() + *n, buf_b.get())) return false;
  }
}

// --- Sessions written in two steps -----------------------------------------------------------------

Sessions::Staged::Staged(Staged&& other) noexcept
    : session_(std::move(other.session_)), tmp_(std::exchange(other.tmp_, {})), generation_(other.generation_) {}

// Removes a temporary that was not published. The move constructor empties the source's `tmp_`, so
// only one object ever owns the file.
Sessions::Staged::~Staged() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

// First step of a save: writes and flushes the list as it would be with `session` in it, leaving
// the list in memory alone. The slow disk work runs outside the lock, and `publish` then has only
// a rename and a folder flush left if nothing changed in between.
Sessions::Staged Sessions::stage(EditorSession session) const {
  Staged out(std::move(session));
  std::vector<EditorSession> list;
  {
    std::lock_guard lock(mutex_);
    catch_up_locked();
    // Read under the same lock as the list, so the number names exactly the state the text is made
    // from.
    out.generation_ = generation_;
    list.reserve(map_.size() + 1);
    bool placed = false;
    for (const auto& [id, s] : map_) {
      // Puts the session at its place by id, which needs the map to be walked in id order. With a
      // and c in the map, staging b gives a, b, c; staging c gives a and the new c, the old one
      // being passed over by the `continue`.
      if (!placed && id >= out.session_.attachment_id) {
        list.push_back(out.session_);
        placed = true;
        if (id == out.session_.attachment_id) continue;
      }
      list.push_back(s);
    }
    if (!placed) list.push_back(out.session_);
  }
  // Any failure here leaves nothing staged: `publish` then writes the list as `put` does.
  auto text = sessions_text(list);
  if (!text || !folder_for(file_)) return out;
  std::string tmp = (file_.parent_path() / ("." + file_.filename().string() + ".tmp-XXXXXX")).string();
  // `mkostemp` writes the chosen name into `tmp` itself, so `out.tmp_` can only be set after it.
  kernel::fs::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return out;
  out.tmp_ = tmp;
  // `mkostemp` makes a file that only its owner can access, hence the change of mode. Everything
  // is done and flushed here because `publish` does no more than rename it.
  if (kernel::fs::write_all(fd.get(), *text) != 0 || ::fchmod(fd.get(), kDocumentMode) != 0 || ::fsync(fd.get()) != 0 ||
      fd.close() != 0) {
    ::unlink(out.tmp_.c_str());
    out.tmp_.clear();
  }
  return out;
}

// Second step: puts the session into the list, then renames the staged text over the file if it is
// still current. Staged at generation 7 with a `put` in between, it meets generation 8: the text
// lacks that other session, so the list is written anew and the temporary goes with `staged`.
IoResult<void> Sessions::publish(Staged staged) {
  std::lock_guard lock(mutex_);
  // A staged text lacks the sessions of a file not yet read: the list is written anew after reading it.
  const bool current = !staged.tmp_.empty() && staged.generation_ == generation_ && !unread_;
  std::string key = staged.session_.attachment_id;
  removed_unread_.erase(key);
  map_.insert_or_assign(std::move(key), staged.session_);
  // Bumped after `current` was worked out; done before, no staged text would ever match.
  ++generation_;
  if (!current || ::rename(staged.tmp_.c_str(), file_.c_str()) != 0) return save_locked();
  // The temporary now bears the file's own name, so the destructor has nothing left to remove.
  staged.tmp_.clear();
  // An error here does not undo the save: the list in memory and the file already hold the
  // session, and only its lasting through a crash is in doubt.
  if (auto flushed = kernel::fs::fsync_dir(file_.parent_path()); !flushed) {
    return std::unexpected(IoError{flushed.error().code, std::move(flushed.error().message)});
  }
  return {};
}

IoResult<void> write_durable(const fs::path& path, std::string_view bytes) {
  if (auto folder = folder_for(path); !folder) return std::unexpected(folder.error());
  auto written = kernel::fs::write_durable(path, bytes, kDocumentMode);
  if (!written) return std::unexpected(IoError{written.error().code, std::move(written.error().message)});
  return {};
}

IoResult<std::uint64_t> copy_durable(const fs::path& from, const fs::path& to) {
  if (auto folder = folder_for(to); !folder) return std::unexpected(folder.error());
  auto copied = kernel::fs::copy_durable(from, to, kDocumentMode);
  if (!copied) return std::unexpected(IoError{copied.error().code, std::move(copied.error().message)});
  return *copied;
}

// The target stays untouched until `finish` or `finish_passing`: the bytes gather in the
// temporary, which the destructor removes if the writer is dropped before that.
IoResult<DurableWriter> DurableWriter::open(fs::path path) {
  auto tmp = temporary_for(path);
  if (!tmp) return std::unexpected(tmp.error());
  // O_EXCL makes the call fail if anything already has this name, a link included. The mode is
  // narrowed by the process's umask.
  kernel::fs::UniqueFd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return std::unexpected(os_error(errno, "не создали", *tmp));
  return DurableWriter(std::move(path), std::move(*tmp), std::move(fd));
}

// The source is marked done, so its destructor does not remove the temporary that now belongs to
// the new writer.
DurableWriter::DurableWriter(DurableWriter&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      writeback_from_(other.writeback_from_),
      writeback_held_(other.writeback_held_),
      done_(std::exchange(other.done_, true)) {}

// `done_` is still false after a failed finish, so the temporary of that one is removed here too.
DurableWriter::~DurableWriter() {
  fd_.close();
  if (!done_) ::unlink(tmp_.c_str());
}

IoResult<void> DurableWriter::write(std::string_view bytes) {
  if (!fd_.valid()) return std::unexpected(IoError{std::make_error_code(std::errc::bad_file_descriptor), "файл закрыт"});
  if (int err = kernel::fs::write_all(fd_.get(), bytes); err != 0) return std::unexpected(os_error(err, "не записали", tmp_));
  size_ += bytes.size();
#ifdef __linux__
  // Starts the write-back early without waiting for it, which leaves less for the final flush.
  // With a step of 8 and writes of 5, the second write brings the unsent part to 10, sends it all
  // and counts anew from there. The result is ignored because `fsync` at the end is what decides.
  if (!writeback_held_ && size_ - writeback_from_ >= kWritebackStep) {
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(writeback_from_), static_cast<off_t>(size_ - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = size_;
  }
#endif
  return {};
}

IoResult<void> DurableWriter::finish() {
  if (!fd_.valid()) return std::unexpected(IoError{std::make_error_code(std::errc::bad_file_descriptor), "файл закрыт"});
  // Moved out of the writer, so that whatever the outcome, a later `write` or finish is refused.
  kernel::fs::UniqueFd fd(std::move(fd_));
  auto done = finish_durable(fd, tmp_, path_);
  if (done) done_ = true;
  return done;
}

// Differs from `finish` in leaving the folder unflushed: the bytes are on the disk, but the rename
// may not be until a folder flush elsewhere.
IoResult<void> DurableWriter::finish_passing() {
  if (!fd_.valid()) return std::unexpected(IoError{std::make_error_code(std::errc::bad_file_descriptor), "файл закрыт"});
  kernel::fs::UniqueFd fd(std::move(fd_));
  auto done = finish_durable(fd, tmp_, path_, false);
  if (done) done_ = true;
  return done;
}

// --- Names -------------------------------------------------------------------------------------

namespace {

// Covers the characters Windows refuses in names, the control characters, and the Unicode
// direction marks, which can make a name display in another order than it is stored in.
bool refused_char(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
    case 0x200E: case 0x200F:
      return true;
    default:
      break;
  }
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Works on bytes: in UTF-8 a dot or a space never occurs inside a longer sequence.
std::string_view trim_dots_spaces_end(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(kernel::text::next_code_point(s, pos));
  return out;
}

// Windows reserves these names whatever the extension, so only the part before the first dot
// counts, in any case of letters: "con.txt" and "Aux.tar.gz" are reserved, "console.txt" is not.
bool reserved_device(std::string_view base) {
  std::string_view stem = base.substr(0, base.find('.'));
  // White space at the end only.
  std::u32string cps = code_points(stem);
  while (!cps.empty() && kernel::text::is_white_space(cps.back())) cps.pop_back();
  std::string trimmed;
  for (char32_t c : cps) kernel::text::append_utf8(trimmed, c);
  // Compared as code points, so that a superscript digit, two bytes in UTF-8, counts as one
  // character in the length check below.
  std::u32string upper = code_points(kernel::text::to_upper(trimmed));
  auto is = [&](std::u32string_view word) { return upper == word; };
  if (is(U"CON") || is(U"PRN") || is(U"AUX") || is(U"NUL") || is(U"CONIN$") || is(U"CONOUT$")) return true;
  if (upper.size() != 4) return false;
  std::u32string_view head(upper.data(), 3);
  if (head != U"COM" && head != U"LPT") return false;
  char32_t d = upper[3];
  // The last three values are the superscripts 1, 2 and 3, which Windows takes as digits here.
  // "COM10" has five characters and was let through above.
  return (d >= U'0' && d <= U'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
}

}  // namespace

// Keeps as much of the name as can be kept: "a/b?.docx" becomes "a_b_.docx", while "..." has
// nothing left after trimming and gives the attachment id. The id is returned as it is, so it must
// itself be fit for a file name.
std::string safe_file_name(std::string_view name, std::string_view attachment_id) {
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = kernel::text::next_code_point(name, pos);
    if (refused_char(c)) {
      mapped.push_back('_');
    } else {
      kernel::text::append_utf8(mapped, c);
    }
  }
  std::string base(trim_dots_spaces_end(kernel::text::trim_white(mapped)));
  if (base.empty() || base == "." || base == ".." || reserved_device(base)) return std::string(attachment_id);
  // Measured in bytes: a name in two-byte letters reaches the limit with half as many of them.
  if (base.size() <= kMaxFileNameBytes) return base;

  std::string_view ext;
  // The extension outlives the cut, since `office_type` goes by it. Its length is counted with the
  // dot, and a tail that is too short, too long or has a space in it is cut like any other text.
  if (std::size_t dot = base.rfind('.'); dot != std::string::npos) {
    std::string_view candidate = std::string_view(base).substr(dot);
    if (candidate.size() >= kMinExtBytes && candidate.size() <= kMaxExtBytes &&
        candidate.find(' ') == std::string_view::npos) {
      ext = candidate;
    }
  }
  std::string_view body = std::string_view(base).substr(0, base.size() - ext.size());
  // Cuts between whole characters, leaving space for the extension. If the limit were 10, with
  // ".docx" and two-byte letters, two letters would stay (4 + 5 = 9), as a third would make 11.
  std::size_t taken = 0;
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t next = pos;
    (void)kernel::text::next_code_point(body, next);
    if (next + ext.size() > kMaxFileNameBytes) break;
    pos = next;
    taken = next;
  }
  // The cut may fall right after a dot or a space, so the end is trimmed once more.
  std::string_view kept = trim_dots_spaces_end(body.substr(0, taken));
  if (kept.empty()) return std::string(attachment_id);
  return std::string(kept) + std::string(ext);
}

}  // namespace q7::docs::store

namespace q7::docs {

// The paths are taken by value and moved into the job, which runs on another thread and must not
// depend on the caller's copies. A standard exception becomes an I/O error, so the caller has one
// kind of failure to handle.
kernel::Task<store::IoResult<std::uint64_t>> copy_durable_off(std::filesystem::path from,
                                                              std::filesystem::path to) {
  auto job = [from = std::move(from), to = std::move(to)] { return store::copy_durable(from, to); };
  try {
    co_return co_await kernel::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(store::IoError{std::make_error_code(std::errc::io_error), e.what()});
  }
}

// Goes by the part after the last dot, in any case of ASCII letters: "Plan.DOCX" has a type,
// "a.docx.bak" has none. The view points into the static table, so it stays valid after
// `file_name` is gone.
std::optional<std::string_view> office_type(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) c = kernel::text::ascii_lower(c);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Row, 9> kTypes{{
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
  }};
  for (const Row& r : kTypes) {
    if (r.ext == ext) return r.type;
  }
  return std::nullopt;
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0; the cast alone would turn it into a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Expects `nanos` below 1000000000, since the fraction has nine digits at most.
std::string rfc3339(std::int64_t seconds, std::uint32_t nanos) {
  // Floor division, so moments before 1970 land on the right day.
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // C++ division rounds toward zero: -1 gives day 0 and rest -1, which become day -1 and rest
  // 86399, that is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  kernel::CivilDate date = kernel::civil_from_days(days);
  // The format has four digits for the year; a moment outside them gives an empty string, which
  // the caller must expect.
  if (date.year < 0 || date.year > 9999) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                rest / 3600, (rest / 60) % 60, rest % 60);
  // The fraction is left out when zero and loses its trailing zeros, so 500000000 is written as
  // ".5". The texts therefore vary in length and do not sort as the moments do: "05Z" comes after
  // "05.5Z".
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::string rfc3339_ms(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
  // Keeps the fraction positive for `rfc3339`: -1 ms becomes second -1 and 999 ms, written as
  // 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  return rfc3339(secs, static_cast<std::uint32_t>(rem) * 1000000u);
}

std::string now_rfc3339() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // The same borrowing as in `rfc3339_ms`, in nanoseconds: the cast below needs a remainder that
  // is not negative.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return rfc3339(secs, static_cast<std::uint32_t>(rem));
}

}  // namespace q7::docs
