/*
 * Wraps POSIX file calls so that failures come back as values carrying the errno and the path.
 * Both durable writers take one route: create_temp_beside makes the sibling file, write_all fills
 * it and put_in_place finishes it, while the TempFile that owns it deletes it on an early return.
 * Setting a database aside has two steps, picking a free name and then renaming onto it, so the
 * second can be repeated with the same name.
 */
#include "kernel/fs.h"

#include "kernel/time.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace q7::kernel::fs {
namespace {

namespace stdfs = std::filesystem;

FsError os_error(int err, std::string_view what, const stdfs::path& path) {
  // The generic category lets callers compare the code with std::errc values. The errno arrives by
  // value, so formatting the message cannot change the number reported.
  return FsError{std::error_code(err, std::generic_category()),
                 fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

// Closes the descriptor and removes the temporary file unless the write went through.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // The moved-from object is marked kept and its descriptor becomes -1, so its destructor neither
  // closes nor deletes the file the new owner holds.
  TempFile(TempFile&& o) noexcept
      : fd_(std::move(o.fd_)), path_(std::move(o.path_)), kept_(std::exchange(o.kept_, true)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    close_fd();
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  int close_fd() { return fd_.close(); }
  void keep() { kept_ = true; }

 private:
  UniqueFd fd_;
  std::string path_;
  bool kept_ = false;
};

}  // namespace

int write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part of the bytes: if 4 of 10 are accepted, the next call starts at
    // byte 4 with 6 left. Empty input makes no call and returns 0.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

bool FsError::is_no_space() const {
  // EDQUOT is compared by number because std::errc has no value for it.
  return code == std::errc::no_space_on_device || code.value() == EDQUOT;
}

namespace {

// Copies are streamed through a buffer of this size.
constexpr std::size_t kCopyChunk = 256 * 1024;

// Creates the unique temporary sibling ".<name>.tmp-XXXXXX" of `path`.
Result<TempFile> create_temp_beside(const stdfs::path& path) {
  stdfs::path dir = path.parent_path();
  // A bare name such as "a.txt" has an empty parent, which stands for the current folder. The
  // sibling goes into the target's own folder because rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR, "write", path));
  // Keep ".<name>.tmp-XXXXXX" within the 255-byte limit of a file name.
  if (name.size() > 200) name.resize(200);
  std::string tmp = (dir / ("." + name + ".tmp-XXXXXX")).string();
  // mkostemp replaces the X's inside `tmp` itself, so afterwards the string holds the real name.
  // The longest name it gets is 1 + 200 + 11 = 212 bytes.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, "create temporary file for", path));
  return Result<TempFile>(std::in_place, fd, std::move(tmp));
}

// Gives the fully written temporary file its mode, flushes and closes it, renames it over `path`
// and flushes the folder.
Result<void> put_in_place(TempFile& file, const stdfs::path& path, mode_t mode) {
  const std::string& tmp = file.path();
  // The mode is set before the rename, so `path` never shows the new content with the temporary
  // file's own mode, and before the fsync, which then covers it too.
  if (::fchmod(file.fd(), mode) != 0) return std::unexpected(os_error(errno, "chmod", tmp));
  if (::fsync(file.fd()) != 0) return std::unexpected(os_error(errno, "fsync", tmp));
  // Closing can report a delayed write error, so it is checked while the old file is still in
  // place.
  if (int err = file.close_fd()) return std::unexpected(os_error(err, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno, "rename over", path));
  // The temporary name is gone once the rename succeeds. It is marked kept before the folder
  // flush, so that a failed flush does not make the destructor unlink that name.
  file.keep();
  const stdfs::path dir = path.parent_path();
  return fsync_dir(dir.empty() ? stdfs::path(".") : dir);
}

}  // namespace

Result<void> write_durable(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  auto file = create_temp_beside(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (int err = write_all(file->fd(), bytes)) return std::unexpected(os_error(err, "write", file->path()));
  return put_in_place(*file, path, mode);
}

Result<std::uint64_t> copy_durable(const stdfs::path& from, const stdfs::path& to, mode_t mode) {
  // Without blocking, so that a pipe named as the source is refused below instead of waited on.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return std::unexpected(os_error(errno, "open", from));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno, "stat", from));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "copy", from));
  // This is the least the copy must reach: a file opened at 1000 bytes that ends after 600 is
  // refused below, while one that grew is copied up to the end the loop meets.
  const auto size_at_open = static_cast<std::uint64_t>(st.st_size);

  auto file = create_temp_beside(to);
  if (!file) return std::unexpected(std::move(file.error()));
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "read", from));
    }
    if (n == 0) break;
    const std::string_view piece(buffer.get(), static_cast<std::size_t>(n));
    if (int err = write_all(file->fd(), piece)) return std::unexpected(os_error(err, "write", file->path()));
    copied += piece.size();
  }
  // A file cut while it was read would be copied cut: the copy is refused instead.
  if (copied < size_at_open) {
    return std::unexpected(FsError{short_file_error(), fmt::format("read {}: the file ended after {} of its {} bytes",
                                                                   from.string(), copied, size_at_open)});
  }
  if (auto placed = put_in_place(*file, to, mode); !placed) return std::unexpected(std::move(placed.error()));
  return copied;
}

Result<std::string> read_file(const stdfs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno, "open", path));
  std::string out;
  struct stat st {};
  // The size only saves reallocations. A failed fstat or a size of 0, as files under /proc report,
  // is no error, since the loop reads until the end anyway.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> fsync_dir(const stdfs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno, "open folder", dir));
  int rc = ::fsync(fd.get());
  // Saved before the close below, which may overwrite errno; it means something only when `rc` is
  // not 0.
  int err = errno;
  fd.close();
  // Some file systems cannot flush a folder (EINVAL): nothing more can be done there.
  if (rc != 0 && err != EINVAL) return std::unexpected(os_error(err, "fsync folder", dir));
  return {};
}

Result<std::uint64_t> free_space(const stdfs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(os_error(errno, "statvfs", path));
  // The product is formed in 128 bits because two 64-bit factors can overflow 64; a larger result
  // is capped at UINT64_MAX.
  unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (bytes > UINT64_MAX) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

Result<void> ensure_dir(const stdfs::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  // Ancestors are made only when mkdir reports one missing. For "a/b/c" with just "a" present, the
  // call recurses to "a/b", creates it and then tries "a/b/c" again. An empty parent, or one equal
  // to the path, ends the recursion.
  if (err == ENOENT) {
    stdfs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return std::unexpected(os_error(err, "create folder", path));
    if (auto ok = ensure_dir(parent, mode); !ok) return ok;
    if (::mkdir(path.c_str(), mode) == 0) return {};
    err = errno;
  }
  // Also reached after the second mkdir, so a folder that someone else created in the meantime
  // counts as success. stat follows links, so a link to a folder is accepted.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(ENOTDIR, "create folder", path));
  }
  return std::unexpected(os_error(err, "create folder", path));
}

// --- Descriptors and positioned reads -----------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and leave the object empty.
  if (this != &o) {
    (void)close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  (void)close();
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // The member becomes -1 before the close runs, so even a failed close is never repeated on a
  // number the system may have given to another file.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

namespace {

class ShortFileCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "q7.fs"; }
  std::string message(int) const override { return "the file ended before the range did"; }
};

}  // namespace

std::error_code short_file_error() {
  // Error codes compare categories by address, so one static instance serves each call. The value
  // is 1 because 0 would read as "no error".
  static const ShortFileCategory category;
  return {1, category};
}

std::expected<void, std::error_code> pread_exact(int fd, std::span<char> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Both the buffer and the offset advance by `got`: for 10 bytes at offset 100, a read of 4 is
    // followed by one for 6 at 104. The descriptor's own position is not moved.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) return std::unexpected(short_file_error());
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// --- Moving a damaged database aside ------------------------------------------------------------

namespace {

// Any entry at all, a dangling symbolic link included.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames without ever replacing an entry; 0 or the errno.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // These two errors can mean that the flag or the call is unsupported, which leads to the
  // fallback. Others, such as EEXIST for a taken target, are final.
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the no-replace flag: the check just made is the best left.
  if (present(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

stdfs::path damaged_aside_name(const stdfs::path& path, std::int64_t stamp_ms) {
  const UtcTime t = utc_from_ms(stamp_ms);
  const std::string base = path.native() + fmt::format(".bitaya-{:04}{:02}{:02}-{:02}{:02}{:02}Z", t.date.year,
                                                       t.date.month, t.date.day, t.hour, t.minute, t.second);
  std::string target = base;
  // The log names are tested too, because move_damaged_to renames each file onto the same base and
  // refuses a taken name. If only the base's "-wal" exists, the result is still "-2".
  for (int n = 2; present(target) || present(target + "-wal") || present(target + "-shm"); ++n) {
    target = fmt::format("{}-{}", base, n);
  }
  return stdfs::path(target);
}

Result<void> move_damaged_to(const stdfs::path& path, const stdfs::path& target) {
  // If a log rename fails, the main file has not moved yet. A repeat must pass the same `target`:
  // damaged_aside_name would see the log already moved there and choose another name.
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const std::string from = path.native() + std::string(suffix);
    if (!present(from)) continue;
    if (int err = rename_no_replace(from, target.native() + std::string(suffix)); err != 0) {
      return std::unexpected(os_error(err, "cannot move aside", from));
    }
  }
  if (int err = rename_no_replace(path.native(), target.native()); err != 0) {
    return std::unexpected(os_error(err, "cannot move aside", path));
  }
  const stdfs::path parent = path.parent_path();
  (void)fsync_dir(parent.empty() ? stdfs::path(".") : parent);
  return {};
}

Result<stdfs::path> move_damaged_aside(const stdfs::path& path, std::int64_t stamp_ms) {
  stdfs::path target = damaged_aside_name(path, stamp_ms);
  if (auto moved = move_damaged_to(path, target); !moved) return std::unexpected(std::move(moved.error()));
  return target;
}

}  // namespace q7::kernel::fs
