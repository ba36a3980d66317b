// The lowest layer of the documents: editor sessions and their file "sessions.json", the cheap file
// fingerprint by which saved edits are noticed, the byte comparison of two files, the two durable
// writers every file of the documents goes through, safe local file names, the MIME types of office
// files and the two clocks. Nothing here knows HTTP, the node or the local store.
#pragma once
#include "kernel/fs.h"
#include "kernel/task.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace q7::docs::store {

// A failed file operation: the OS error and a text naming what was done.
struct IoError {
  std::error_code code;
  std::string message;
  const std::string& what() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// A file's state as cheap to read as its metadata.
struct Fingerprint {
  std::uint64_t size = 0;
  // Modification time in whole milliseconds since 1970 (0 before that).
  std::uint64_t mtime_ms = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// One checked-out attachment.
struct EditorSession {
  std::string attachment_id;  // lower-case hyphenated UUID; the key of the map
  std::optional<std::string> server_url;
  std::filesystem::path path;
  std::string opened_at;  // RFC 3339
  std::optional<std::int64_t> base_version;
  // The file when its content was last handed to the local store or found equal to it.
  std::optional<Fingerprint> saved;
  std::optional<std::uint64_t> released_at;  // Unix milliseconds
  // "{server}#{account id}" of the account the session belongs to.
  std::optional<std::string> account;

  // The file is a regular file now and differs from what was last saved (or nothing was).
  bool has_unsaved_changes() const;
  friend bool operator==(const EditorSession&, const EditorSession&) = default;
};

// The sessions' file text: a pretty-printed array in id order, keys in the record's order, optional
// keys null ("serverUrl", "baseVersion", "saved") or left out ("releasedAt", "account"). Fails for a
// path that is not UTF-8.
IoResult<std::string> sessions_text(const std::vector<EditorSession>& sessions);
// What the file text gave: the sessions, and how many elements were skipped because they did not
// read as one (a missing required key, a wrong type, a path outside its attachment's checkout folder).
struct ParsedSessions {
  std::map<std::string, EditorSession> sessions;
  std::size_t skipped = 0;
};
// Reads the file text; none when it is not an array at all (not JSON, trailing bytes, an object). A
// bad element is skipped alone. With `checkouts`, a session whose path lies outside its own
// attachment's folder there ("{checkouts}/{attachment id}") is skipped too. Two sessions of one id: the later one.
std::optional<ParsedSessions> parse_sessions(std::string_view text,
                                             const std::optional<std::filesystem::path>& checkouts = std::nullopt);

// Whether `path` lies inside `folder`: lexically, and again with the links of both resolved as far
// as they exist.
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// The sessions, kept in memory and written back whole to "sessions.json" on every change. The only
// writer of that file. Every operation holds the lock for its whole duration, file write included.
class Sessions {
 public:
  // A missing file gives no sessions. A file that is not an array gives none, an element that does
  // not read is skipped; either way the warning is logged and a copy of the file is kept beside it
  // before the next write replaces it. With `checkouts`, sessions outside that folder are refused.
  // A file that exists but cannot be read (no permission, an I/O error, a folder) gives no sessions
  // for now, and is never written over while it cannot be read: each operation reads it again first,
  // takes in the sessions it holds once it reads (those in memory win), and each write fails while
  // it does not.
  static Sessions load(std::filesystem::path file,
                       const std::optional<std::filesystem::path>& checkouts = std::nullopt);
  Sessions(Sessions&& other) noexcept;
  Sessions& operator=(Sessions&&) = delete;

  std::vector<EditorSession> all() const;
  std::optional<EditorSession> get(std::string_view attachment_id) const;
  // Keeps the session in memory even when the write fails.
  IoResult<void> put(EditorSession session);
  // The session leaves memory even when the write fails; nothing is written for an unknown id.
  IoResult<std::optional<EditorSession>> remove(std::string_view attachment_id);
  const std::filesystem::path& file() const { return file_; }

  // `put` in two steps, for a session that may say "saved" only once something else is durable (the
  // queue's commit of the save): `stage` writes and flushes the file's next text under a temporary
  // name beside it, on any thread and while the other write runs, leaving memory and the file alone;
  // `publish` then takes the session into memory and renames the staged text over the file. A staged
  // text that is no longer the list's (another change came in between, or staging failed) is not
  // used: the list is written anew. Dropping a staged write unpublished removes its temporary file.
  class Staged {
   public:
    Staged(Staged&& other) noexcept;
    Staged& operator=(Staged&&) = delete;
    ~Staged();

   private:
    friend class Sessions;
    explicit Staged(EditorSession session) : session_(std::move(session)) {}
    EditorSession session_;
    // Empty when nothing is staged on disk.
    std::filesystem::path tmp_;
    std::uint64_t generation_ = 0;
  };
  Staged stage(EditorSession session) const;
  // As `put`: the session stays in memory even when the write fails.
  IoResult<void> publish(Staged staged);

 private:
  explicit Sessions(std::filesystem::path file) : file_(std::move(file)) {}
  // Reads the file into the map, the map's own sessions kept; false when it exists but cannot be read.
  bool read_in_locked() const;
  // Reads the file again while it has not been read.
  void catch_up_locked() const {
    if (unread_) (void)read_in_locked();
  }
  IoResult<void> save_locked();

  std::filesystem::path file_;
  std::optional<std::filesystem::path> checkouts_;
  mutable std::mutex mutex_;
  // Set while the file exists but could not be read: its sessions are not in the map, so writing
  // the map over it would lose them. The reads take them in once it reads, hence mutable.
  mutable std::optional<IoError> unread_;
  mutable std::map<std::string, EditorSession> map_;
  // Sessions removed while the file was not read: the file's copies of them are not taken in once it
  // reads, so that no removal is undone.
  mutable std::set<std::string> removed_unread_;
  // Counts the changes of `map_`: a staged text is the list's own while it has not moved.
  mutable std::uint64_t generation_ = 0;
};

// The fingerprint of a regular file (links followed); none for anything else or unreadable metadata.
std::optional<Fingerprint> fingerprint(const std::filesystem::path& path);

// Both files read, same length, same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// Replaces `path` with `bytes` through the kernel's one durable write (`kernel::fs::write_durable`:
// a temporary sibling written and flushed, renamed over the target, the folder flushed), the file
// readable by others as a document is. Missing folders are made. On failure the target is unchanged
// and the temporary file is gone.
IoResult<void> write_durable(const std::filesystem::path& path, std::string_view bytes);
// A copy of `from` the same way, streamed through the kernel's durable copy
// (`kernel::fs::copy_durable`); the number of bytes copied. A source cut short while it is read fails
// like any other read, and the target then stays as it was.
IoResult<std::uint64_t> copy_durable(const std::filesystem::path& from, const std::filesystem::path& to);

// The same written piece by piece, for bodies that arrive over time: nothing is at `path` until
// `finish`; dropped unfinished, the temporary sibling goes too.
class DurableWriter {
 public:
  static IoResult<DurableWriter> open(std::filesystem::path path);
  DurableWriter(DurableWriter&& other) noexcept;
  DurableWriter& operator=(DurableWriter&&) = delete;
  ~DurableWriter();

  IoResult<void> write(std::string_view bytes);
  // Flushes, renames over the target, flushes the folder (blocking: run it on the blocking pool).
  IoResult<void> finish();
  // The same without flushing the folder, for a file that only passes through on its way to a place
  // that is flushed itself (the blob store): its bytes are flushed all the same, and the name it had
  // on the way need not survive a crash.
  IoResult<void> finish_passing();
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }
  // The open temporary file, for a caller that writes it from elsewhere (one write at a time, none
  // through `write` meanwhile) and then `finish`es here.
  int fd() const { return fd_.get(); }
  // While held, written bytes stay in memory (no write-back is started), for a file that may yet be
  // dropped unfinished; let go, the write-back of everything written so far starts with the next write.
  void hold_writeback(bool held) { writeback_held_ = held; }

 private:
  DurableWriter(std::filesystem::path path, std::filesystem::path tmp, kernel::fs::UniqueFd fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  std::filesystem::path tmp_;
  kernel::fs::UniqueFd fd_;
  std::uint64_t size_ = 0;
  // Where the write-back not yet started begins: the disk is set to work on every written megabyte
  // at once, so the flush in `finish` has little left to wait for.
  std::uint64_t writeback_from_ = 0;
  bool writeback_held_ = false;
  bool done_ = false;
};

// A local file name for an attachment's display name: characters file systems refuse made "_", white
// space and trailing dots cut, device names and empty names replaced by the id, long names cut to
// 200 bytes keeping a short extension.
std::string safe_file_name(std::string_view name, std::string_view attachment_id);

}  // namespace q7::docs::store

namespace q7::docs {

// `store::copy_durable` on the blocking pool; a failure of the job itself is an I/O error too.
kernel::Task<store::IoResult<std::uint64_t>> copy_durable_off(std::filesystem::path from,
                                                              std::filesystem::path to);

// The MIME type of an office file by its last extension (ASCII case ignored); none for others.
std::optional<std::string_view> office_type(std::string_view file_name);

// Wall clock in Unix milliseconds; 0 before 1970.
std::uint64_t now_ms();
// Wall clock as "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when not zero and without
// trailing zeros; "" outside the years 0..9999.
std::string now_rfc3339();
// The same form for a moment given in seconds and nanoseconds since 1970.
std::string rfc3339(std::int64_t seconds, std::uint32_t nanos);
// The same form for Unix milliseconds.
std::string rfc3339_ms(std::int64_t ms);

}  // namespace q7::docs
