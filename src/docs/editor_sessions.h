// Editor sessions: the attachments checked out for editing, kept in memory and in their file
// "sessions.json", with the fingerprint of what was last saved from each. Nothing here knows HTTP,
// the node or the local store.
#pragma once
#include "docs/local_files.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace q7::docs {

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

}  // namespace q7::docs
