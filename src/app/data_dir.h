// The program's two exclusive resources, taken before any database is opened: the data folder
// (made private to the user, then locked against a second instance) and a loopback port (bound on
// 127.0.0.1 and, where the system has IPv6, on [::1] with the same port).
#pragma once
#include "kernel/fs.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace q7::desktop {

// The kernel's owned descriptor, under the name start-up has always used.
using UniqueFd = kernel::fs::UniqueFd;

struct StartError {
  std::error_code code;  // the OS error when there is one
  std::string message;   // the text for the FAILED line
};

// The OS error as the FAILED line shows it: "Address already in use (os error 98)".
std::string os_error_text(std::error_code code);

// Sets the umask to 077 for the rest of the process, creates the folder (and its parents) and takes
// group and other bits off the folder, the accounts database files and the log folder and its files.
std::expected<void, StartError> harden_data_dir(const std::filesystem::path& dir);

struct LockWait {
  std::chrono::milliseconds retry;
  std::chrono::seconds give_up_after;  // more whole seconds than this: give up
};
// The waiting rules of a real start: every 200 ms, up to 20 s.
LockWait default_lock_wait();

// Takes the exclusive lock on the data folder's lock file, waiting while another instance holds it.
// The returned descriptor must stay open for as long as the process works on the folder.
std::expected<UniqueFd, StartError> lock_data_dir(const std::filesystem::path& dir, LockWait wait);
inline std::expected<UniqueFd, StartError> lock_data_dir(const std::filesystem::path& dir) {
  return lock_data_dir(dir, default_lock_wait());
}

// Whether binding [::1] failed because this system has no usable IPv6 (then we serve IPv4 only).
bool addr_unusable(std::error_code code);

// A bound, listening, non-blocking TCP socket.
struct Listener {
  UniqueFd fd;
  bool ipv6 = false;
};

struct Listeners {
  Listener v4;
  std::uint16_t port = 0;  // bound on 127.0.0.1 (the system's choice for port 0)
  std::optional<Listener> v6;
};

// Binds 127.0.0.1 on `port`, or without one on the first free port of ten from `range_start`, then
// [::1] on the same port when IPv6 is usable.
std::expected<Listeners, StartError> bind_loopback(std::optional<std::uint16_t> port,
                                                   std::uint16_t range_start);

// Binds and listens on one loopback address (127.0.0.1, or [::1] when `ipv6`).
std::expected<Listener, std::error_code> bind_one(bool ipv6, std::uint16_t port);
// The port a listening socket is bound to.
std::expected<std::uint16_t, std::error_code> bound_port(int fd);

}  // namespace q7::desktop
