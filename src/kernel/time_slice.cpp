#include "kernel/time_slice.h"

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>

namespace q7::kernel {

namespace {

// The shortest slice the scheduler grants on request; a runtime worker's handlers run far shorter.
constexpr std::uint64_t kShortSliceNs = 100'000;
// Asks for the scheduler's own default.
constexpr std::uint64_t kUsualSlice = 0;
// Nice +5: a third of a usual thread's weight. Enough that a woken worker comes first; a bulk job on
// a core shared with one busy thread of usual weight still gets a quarter of it.
constexpr int kLessWeight = 5;
constexpr int kLeastWeight = 19;

#if defined(__linux__) && defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
// The kernel's own layout of the calls' argument (glibc has no wrapper for them).
struct SchedAttr {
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

void ask_for_slice(std::uint64_t ns) {
  auto attr = own_attr();
  // Only the ordinary policies take a slice of their own; the policy and the nice value stay as found.
  if (!attr || (attr->sched_policy != SCHED_OTHER && attr->sched_policy != SCHED_BATCH)) return;
  attr->size = sizeof(SchedAttr);
  attr->sched_flags = 0;
  attr->sched_runtime = ns;
  attr->sched_deadline = 0;
  attr->sched_period = 0;
  (void)::syscall(SYS_sched_setattr, 0, &*attr, 0);
}
#else
void ask_for_slice(std::uint64_t) {}
#endif

}  // namespace

void ask_for_short_time_slices() {
  ask_for_slice(kShortSliceNs);
}

void ask_for_usual_time_slices() {
  ask_for_slice(kUsualSlice);
}

std::optional<std::uint64_t> own_time_slice_ns() {
#if defined(__linux__) && defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
  auto attr = own_attr();
  // Kernels that keep no slice per thread report none.
  if (!attr || attr->sched_runtime == 0) return std::nullopt;
  return attr->sched_runtime;
#else
  return std::nullopt;
#endif
}

void take_less_weight() {
#if defined(__linux__)
  // On Linux the nice value is the thread's own, not the process's.
  const auto tid = static_cast<id_t>(::gettid());
  (void)::setpriority(PRIO_PROCESS, tid, std::min(own_nice() + kLessWeight, kLeastWeight));
#endif
}

int own_nice() {
#if defined(__linux__)
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return errno == 0 ? nice : 0;
#else
  return 0;
#endif
}

}  // namespace q7::kernel
