/*
 * Wraps the system calls that differ between Linux and other systems, choosing the branch with the
 * preprocessor, so callers see one set of functions. The bell functions share a `Bell` value and
 * tell its two forms apart by comparing its descriptors: equal means one eventfd, different means
 * a pipe. The scheduling functions mostly act on the calling thread, so each must run on the
 * thread it concerns. Apart from `open_bell`, which throws, a refused call is dropped or shows up
 * as a fallback, an empty optional or false.
 */
#include "kernel/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/resource.h>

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
#include <cstdio>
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
  // `hardware_concurrency` may answer 0 when it does not know, hence the floor of one.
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
  // Both ends must not block: `silence` reads until the pipe is empty, and `ring` must return even
  // when it is full.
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
  // One read takes an eventfd's whole count and resets it to zero, however many rings came before.
  // A pipe holds a byte per ring, so it is read until nothing is left.
  if (bell.ring_fd == bell.wait_fd) {
    (void)!::read(bell.wait_fd, drained.data(), sizeof(std::uint64_t));
    return;
  }
  while (::read(bell.wait_fd, drained.data(), drained.size()) > 0) {
  }
}

void close_ring_end(Bell& bell) {
  if (bell.ring_fd >= 0 && bell.ring_fd != bell.wait_fd) ::close(bell.ring_fd);
  // Forgetting the descriptor makes a second call harmless; a shared one stays open through
  // `wait_fd`.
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
  // `name[cut]` is the first byte dropped. If it continues a sequence, the cut moves back to that
  // sequence's lead byte: eight two-byte letters (16 bytes) are cut at 15, then at 14, leaving
  // seven whole letters.
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  // The system call needs a terminating zero, which a `string_view` does not promise.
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
  // The start is rounded up and the end down, so the advice never reaches memory outside the room.
  // A room of 4 MiB starting at 3 MiB gives 4 to 6 MiB, one huge page; one too small to hold a
  // whole page gives `end <= begin` and no call.
  const std::uintptr_t begin = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)room;
  (void)bytes;
#endif
}

// --- Scheduling ---------------------------------------------------------------------------------------

namespace {

#if defined(__linux__) && defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
// The kernel's own layout of the calls' argument (glibc has no wrapper for them).
struct SchedAttr {
  // Field order and widths are the kernel's interface: 48 bytes without padding, not to be
  // rearranged.
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

std::optional<SchedAttr> own_attr() {
  SchedAttr attr{};
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return std::nullopt;
  return attr;
}
#define Q7_HAS_SCHED_ATTR 1
#endif

#if defined(__linux__)
id_t own_thread_id() {
  return static_cast<id_t>(::syscall(SYS_gettid));
}
#endif

}  // namespace

void ask_for_time_slice([[maybe_unused]] std::uint64_t ns) {
#if defined(Q7_HAS_SCHED_ATTR)
  auto attr = own_attr();
  // The policy and the nice value stay as found.
  if (!attr || (attr->sched_policy != SCHED_OTHER && attr->sched_policy != SCHED_BATCH)) return;
  attr->size = sizeof(SchedAttr);
  attr->sched_flags = 0;
  attr->sched_runtime = ns;
  attr->sched_deadline = 0;
  attr->sched_period = 0;
  (void)::syscall(SYS_sched_setattr, 0, &*attr, 0);
#endif
}

std::optional<std::uint64_t> own_time_slice_ns() {
#if defined(Q7_HAS_SCHED_ATTR)
  auto attr = own_attr();
  if (!attr || attr->sched_runtime == 0) return std::nullopt;
  return attr->sched_runtime;
#else
  return std::nullopt;
#endif
}

int own_nice() {
#if defined(__linux__)
  // -1 is a valid nice value as well as the error result, so only `errno`, cleared beforehand,
  // tells them apart.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, own_thread_id());
  return errno == 0 ? nice : 0;
#else
  return 0;
#endif
}

void set_own_nice([[maybe_unused]] int nice) {
#if defined(__linux__)
  (void)::setpriority(PRIO_PROCESS, own_thread_id(), nice);
#endif
}

std::optional<int> own_core() {
#if defined(__linux__)
  const int core = ::sched_getcpu();
  if (core >= 0) return core;
#endif
  return std::nullopt;
}

void yield_core() {
#if defined(__linux__)
  (void)::sched_yield();
#endif
}

std::optional<std::chrono::nanoseconds> own_wait_for_a_core() {
#if defined(__linux__)
  // The scheduler's counts for the thread that opened it, read again at every read; closed when the
  // thread ends (a pool's idle thread does).
  struct SchedStat {
    int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    ~SchedStat() {
      if (fd >= 0) ::close(fd);
    }
  };
  // One descriptor per thread, opened at that thread's first call; a failed open is not tried
  // again.
  thread_local SchedStat stat;
  if (stat.fd < 0) return std::nullopt;
  // "<time on a core> <time waiting for one> <slices>", in nanoseconds.
  std::array<char, 96> text{};
  // Reading at offset 0 gets fresh counts without a seek, and the byte held back keeps the text
  // zero-terminated for `sscanf`. "1200 300 5" yields 300 ns.
  const ssize_t got = ::pread(stat.fd, text.data(), text.size() - 1, 0);
  if (got <= 0) return std::nullopt;
  unsigned long long ran = 0;
  unsigned long long waited = 0;
  if (std::sscanf(text.data(), "%llu %llu", &ran, &waited) != 2) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(waited));
#else
  return std::nullopt;
#endif
}

std::vector<int> process_cores() {
  std::vector<int> out;
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // The process id names the first thread, so a `run_on` made by another thread does not change
  // this answer.
  if (::sched_getaffinity(::getpid(), sizeof set, &set) == 0) {
    for (int core = 0; core < CPU_SETSIZE; ++core) {
      if (CPU_ISSET(core, &set)) out.push_back(core);
    }
  }
#endif
  return out;
}

bool run_on([[maybe_unused]] std::span<const int> cores) {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) {
    if (core >= 0 && core < CPU_SETSIZE) CPU_SET(core, &set);
  }
  // Numbers outside the set were skipped above; if none remain, the system refuses the empty set
  // and the answer is false.
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
#else
  return false;
#endif
}

}  // namespace q7::kernel::platform
