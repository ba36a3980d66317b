// The rules by which bulk work gives way to the program's clients (see time_slice.h): pure functions
// of how long ago answers were written, kept apart so they can be tried case by case.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <vector>

namespace q7::kernel {

// How long ago the loopback server last wrote an answer anywhere and on the calling thread's core;
// none where it never did (`here` also where the core is not known).
struct AnswerAges {
  std::optional<std::chrono::nanoseconds> anywhere;
  std::optional<std::chrono::nanoseconds> here;
  bool core_known = true;
};
// Whether bulk work offers its core (`give_way`, at most every 100 us): while a client is at work
// (answers in the last 50 ms), on a core an answer was written on in the last millisecond, or on
// any core where the core is not known.
bool offers_core(const AnswerAges& ages);

// A core a bulk thread may run on, and how long ago the loopback server last wrote an answer there
// (none where it never did).
struct CoreAnswer {
  int core = 0;
  std::optional<std::chrono::nanoseconds> age;
};
// The cores a bulk thread runs on out of those it may (`own`): while a client is at work (answers in
// the last 50 ms, `anywhere`), all but the ones an answer was written on in the last 10 ms, where the
// client's next request will wake the server's thread; all of them when that would leave none, or no
// client is at work.
std::vector<int> cores_for_bulk(std::optional<std::chrono::nanoseconds> anywhere, std::span<const CoreAnswer> own);

// Whether the cores left to a bulk thread have room for it. Keeping off a client's core only helps
// while the others have room: on a machine busy with other work, the thread would crowd onto fewer
// cores and get less done, and other programs' threads would be moved onto the client's core in its
// place. So the thread looks, every 20 ms, at how long it waited for a core in that time while ready
// to run (the scheduler's own count); when that was more than a quarter of the time, it runs on all
// of its cores for the next second.
class CoreRoom {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a look is due at `now`.
  bool look_due(Clock::time_point now) const;
  // A look at `now`; `waited` is the thread's wait for a core since it started.
  void look(Clock::time_point now, std::chrono::nanoseconds waited);
  bool has_room(Clock::time_point now) const { return now >= crowded_until_; }

 private:
  std::optional<Clock::time_point> since_;
  std::chrono::nanoseconds waited_then_{0};
  Clock::time_point crowded_until_{};
};

}  // namespace q7::kernel
