#include "kernel/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

namespace q7::kernel::platform {

unsigned usable_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

Bell open_bell() {
#if defined(__linux__)
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return Bell{fd, fd};
#else
  int ends[2];
  if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (const int fd : ends) {
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return Bell{ends[0], ends[1]};
#endif
}

void ring(const Bell& bell) {
  const std::uint64_t one = 1;
  // A full counter or pipe is still a bell that rang.
  (void)!::write(bell.ring_fd, &one, bell.ring_fd == bell.wait_fd ? sizeof one : 1);
}

void silence(const Bell& bell) {
  std::array<char, 64> drained;
  if (bell.ring_fd == bell.wait_fd) {
    (void)!::read(bell.wait_fd, drained.data(), sizeof(std::uint64_t));
    return;
  }
  while (::read(bell.wait_fd, drained.data(), drained.size()) > 0) {
  }
}

void close_ring_end(Bell& bell) {
  if (bell.ring_fd >= 0 && bell.ring_fd != bell.wait_fd) ::close(bell.ring_fd);
  bell.ring_fd = -1;
}

bool on_main_thread() {
#if defined(__linux__)
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
#else
  return ::pthread_main_np() != 0;
#endif
}

void name_this_thread(std::string_view name) {
  // The system keeps at most 15 bytes; cut there without splitting a UTF-8 sequence.
  std::size_t cut = std::min<std::size_t>(name.size(), 15);
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  const std::string os_name(name.substr(0, cut));
#if defined(__APPLE__)
  ::pthread_setname_np(os_name.c_str());
#else
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
#endif
}

void prefer_huge_pages(const void* room, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(room);
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)room;
  (void)bytes;
#endif
}

}  // namespace q7::kernel::platform
