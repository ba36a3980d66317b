/*
 * Prepares what a start needs before it touches any database: a private data folder, a lock on it
 * and listening loopback sockets. Failures come back as values, with the OS error taken from errno
 * right after the call that failed. harden_data_dir has to run first, since it creates the folder
 * the lock file goes into and sets the umask that trims that file's mode. The lock and the sockets
 * belong to the returned descriptors, so dropping those gives the resources up.
 */
#include "app/data_dir.h"

#include "app/constants.h"
#include "app/test_knobs.h"
#include "kernel/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace q7::desktop {

namespace {

// Call this straight after the failing system call: a later call may overwrite errno.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

StartError os_failure(std::error_code code) {
  return StartError{code, os_error_text(code)};
}

// True means that group or others have some access: 0640 & 077 leaves 040, so true, while 0600
// leaves 0, so false.
bool private_bits(mode_t mode) {
  return (mode & 077) != 0;
}

// Takes group and other bits off `path` when it exists, is no symbolic link and has any of them.
// Failures are ignored: these files are tightened on a best-effort basis.
void tighten_if_loose(const std::filesystem::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  // chmod follows a symbolic link and would change its target, so links are left alone.
  if (S_ISLNK(st.st_mode) || !private_bits(st.st_mode)) return;
  (void)::chmod(path.c_str(), mode);
}

}  // namespace

std::string os_error_text(std::error_code code) {
  // Only these two categories carry errno numbers that strerror can name; other codes bring their
  // own message.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return fmt::format("{} (os error {})", std::strerror(code.value()), code.value());
  }
  return code.message();
}

std::expected<void, StartError> harden_data_dir(const std::filesystem::path& dir) {
  ::umask(077);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(os_failure(ec));

  struct stat st {};
  // stat follows links, so a data folder that is itself a symbolic link is judged by its target.
  // Unlike the files below, a folder that cannot be made private fails the start.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_failure(last_error()));
  if (private_bits(st.st_mode) && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(os_failure(last_error()));
  }

  // The accounts database holds sign-in data: no one else may read it, whatever an older build left.
  for (std::string_view name : {"desktop.db", "desktop.db-wal", "desktop.db-shm"}) {
    tighten_if_loose(dir / name, 0600);
  }

  // Log files the shell writes next to us may carry personal data too; we never create the folder.
  std::filesystem::path logs = dir / "logs";
  tighten_if_loose(logs, 0700);
  // A missing or unreadable log folder sets ec, which ends the loop but is not returned, so the
  // start goes on. Subfolders are not entered.
  for (auto it = std::filesystem::directory_iterator(logs, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) continue;
    if (!S_ISREG(entry.st_mode) || !private_bits(entry.st_mode)) continue;
    (void)::chmod(it->path().c_str(), 0600);
  }
  return {};
}

LockWait default_lock_wait() {
  LockWait wait{kLockRetry, kLockGiveUpAfter};
  // The knob replaces only the limit; the pause between tries stays as it is.
  if (auto secs = test_knob(kKnobLockGiveUpAfterSecs)) wait.give_up_after = std::chrono::seconds(*secs);
  return wait;
}

std::expected<UniqueFd, StartError> lock_data_dir(const std::filesystem::path& dir, LockWait wait) {
  std::filesystem::path path = dir / kLockFileName;
  // The umask trims 0666, so after harden_data_dir a new lock file gets 0600. O_CLOEXEC matters
  // because a descriptor inherited by a started program would keep the folder locked after this
  // process ends.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return std::unexpected(os_failure(last_error()));

  const auto first_try = std::chrono::steady_clock::now();
  bool warned = false;
  for (;;) {
    // LOCK_NB makes a held lock answer EWOULDBLOCK at once instead of blocking, which lets this
    // loop keep its own time limit.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return std::unexpected(os_failure({err, std::generic_category()}));

    auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - first_try);
    // The cast drops fractions: with a limit of 19, a wait of 19.9 s counts as 19 and goes on,
    // while 20.0 s counts as 20 and gives up.
    if (waited > wait.give_up_after) {
      return std::unexpected(StartError{std::error_code(err, std::generic_category()),
                                        "прежняя программа Q7 ещё работает с этой папкой данных"});
    }
    if (!warned) {
      warned = true;
      log::warn("q7_desktop", "папка данных занята прежней программой — ждём, пока она выйдет");
    }
    std::this_thread::sleep_for(wait.retry);
  }
}

// EADDRINUSE is not in this list, so a port already taken on [::1] fails the start in
// bind_loopback instead of leaving it with IPv4 only.
bool addr_unusable(std::error_code code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  switch (code.value()) {
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case ENOSYS:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::expected<Listener, std::error_code> bind_one(bool ipv6, std::uint16_t port) {
  UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(last_error());
  int one = 1;
  // A restart must not wait for the old connections' TIME_WAIT to pass.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return std::unexpected(last_error());

  int rc;
  if (ipv6) {
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      return std::unexpected(last_error());
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) return std::unexpected(last_error());
  if (::listen(fd.get(), kListenBacklog) != 0) return std::unexpected(last_error());
  return Listener{std::move(fd), ipv6};
}

std::expected<std::uint16_t, std::error_code> bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::unexpected(last_error());
  // The family the kernel filled in decides which layout the storage is read as; the port comes in
  // network byte order.
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return std::unexpected(std::error_code(EAFNOSUPPORT, std::generic_category()));
}

std::expected<Listeners, StartError> bind_loopback(std::optional<std::uint16_t> port,
                                                   std::uint16_t range_start) {
  std::optional<Listener> v4;
  if (port) {
    auto bound = bind_one(false, *port);
    if (!bound) return std::unexpected(os_failure(bound.error()));
    v4 = std::move(*bound);
  } else {
    // The end is exclusive: a start of 18080 tries 18080 to 18089, and a start of 65530 is capped
    // to 65530 to 65534.
    unsigned end = std::min(unsigned{range_start} + kPortRangeSize, 65535u);
    std::optional<std::error_code> last;
    for (unsigned p = range_start; p < end; ++p) {
      auto bound = bind_one(false, static_cast<std::uint16_t>(p));
      if (bound) {
        v4 = std::move(*bound);
        break;
      }
      last = bound.error();
    }
    if (!v4) {
      // Reports the error of the last port tried. `last` is empty only if the loop never ran,
      // which takes a range_start of 65535.
      if (last) return std::unexpected(os_failure(*last));
      return std::unexpected(
          StartError{std::make_error_code(std::errc::address_in_use), "нет свободного порта"});
    }
  }

  // For port 0 the kernel picked the number, so it is read back from the socket before [::1] is
  // bound to the same one.
  auto bound = bound_port(v4->fd.get());
  if (!bound) return std::unexpected(os_failure(bound.error()));

  Listeners out{std::move(*v4), *bound, std::nullopt};
  auto v6 = bind_one(true, out.port);
  if (v6) {
    out.v6 = std::move(*v6);
  } else if (!addr_unusable(v6.error())) {
    return std::unexpected(os_failure(v6.error()));
  }
  return out;
}

}  // namespace q7::desktop
