// The files of the documents on the local disk: the cheap fingerprint by which saved edits are
// noticed, the byte comparison of two files, the two durable writers every file of the documents goes
// through, safe local file names, whether a path lies in a folder and the MIME types of office files.
#pragma once
#include "kernel/fs.h"
#include "kernel/task.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace q7::docs {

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

// Whether `path` lies inside `folder`: lexically, and again with the links of both resolved as far
// as they exist.
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// The fingerprint of a regular file (links followed); none for anything else or unreadable metadata.
std::optional<Fingerprint> fingerprint(const std::filesystem::path& path);

// Both files read, same length, same bytes.
bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// The folder of a file about to be written, made with its missing parents.
IoResult<std::filesystem::path> folder_for(const std::filesystem::path& path);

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

// `copy_durable` on the blocking pool; a failure of the job itself is an I/O error too.
kernel::Task<IoResult<std::uint64_t>> copy_durable_off(std::filesystem::path from, std::filesystem::path to);

// The MIME type of an office file by its last extension (ASCII case ignored); none for others.
std::optional<std::string_view> office_type(std::string_view file_name);

}  // namespace q7::docs
