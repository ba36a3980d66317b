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
#include <utility>

namespace q7::kernel::fs {
namespace {

namespace stdfs = std::filesystem;

FsError os_error(int err, std::string_view what, const stdfs::path& path) {
  return FsError{std::error_code(err, std::generic_category()),
                 fmt::format("{} {}: {}", what, path.string(), std::strerror(err))};
}

// Closes the descriptor and removes the temporary file unless the write went through.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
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
  return code == std::errc::no_space_on_device || code.value() == EDQUOT;
}

Result<void> write_durable(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR, "write", path));
  // Keep ".<name>.tmp-XXXXXX" within the 255-byte limit of a file name.
  if (name.size() > 200) name.resize(200);
  std::string tmp = (dir / ("." + name + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, "create temporary file for", path));
  TempFile file(fd, tmp);

  if (int err = write_all(file.fd(), bytes)) return std::unexpected(os_error(err, "write", tmp));
  if (::fchmod(file.fd(), mode) != 0) return std::unexpected(os_error(errno, "chmod", tmp));
  if (::fsync(file.fd()) != 0) return std::unexpected(os_error(errno, "fsync", tmp));
  if (int err = file.close_fd()) return std::unexpected(os_error(err, "close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(os_error(errno, "rename over", path));
  file.keep();
  return fsync_dir(dir);
}

Result<std::string> read_file(const stdfs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error(errno, "open", path));
  std::string out;
  struct stat st {};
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
  int err = errno;
  fd.close();
  // Some file systems cannot flush a folder (EINVAL): nothing more can be done there.
  if (rc != 0 && err != EINVAL) return std::unexpected(os_error(err, "fsync folder", dir));
  return {};
}

Result<std::uint64_t> free_space(const stdfs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(os_error(errno, "statvfs", path));
  unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  if (bytes > UINT64_MAX) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

Result<void> ensure_dir(const stdfs::path& path, mode_t mode) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    stdfs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return std::unexpected(os_error(err, "create folder", path));
    if (auto ok = ensure_dir(parent, mode); !ok) return ok;
    if (::mkdir(path.c_str(), mode) == 0) return {};
    err = errno;
  }
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(ENOTDIR, "create folder", path));
  }
  return std::unexpected(os_error(err, "create folder", path));
}

// --- Descriptors and positioned reads -----------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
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
  static const ShortFileCategory category;
  return {1, category};
}

std::expected<void, std::error_code> pread_exact(int fd, std::span<char> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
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
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the no-replace flag: the check just made is the best left.
  if (present(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<stdfs::path> move_damaged_aside(const stdfs::path& path, std::int64_t stamp_ms) {
  const UtcTime t = utc_from_ms(stamp_ms);
  const std::string base = path.native() + fmt::format(".bitaya-{:04}{:02}{:02}-{:02}{:02}{:02}Z", t.date.year,
                                                       t.date.month, t.date.day, t.hour, t.minute, t.second);
  std::string target = base;
  for (int n = 2; present(target) || present(target + "-wal") || present(target + "-shm"); ++n) {
    target = fmt::format("{}-{}", base, n);
  }
  for (std::string_view suffix : {"-wal", "-shm"}) {
    const std::string from = path.native() + std::string(suffix);
    if (!present(from)) continue;
    if (int err = rename_no_replace(from, target + std::string(suffix)); err != 0) {
      return std::unexpected(os_error(err, "cannot move aside", from));
    }
  }
  if (int err = rename_no_replace(path.native(), target); err != 0) {
    return std::unexpected(os_error(err, "cannot move aside", path));
  }
  const stdfs::path parent = path.parent_path();
  (void)fsync_dir(parent.empty() ? stdfs::path(".") : parent);
  return stdfs::path(target);
}

}  // namespace q7::kernel::fs
