// Waits of the real program that its own tests through the binary shorten. Read only in a build made
// with the CMake option Q7_TEST_KNOBS (the test script's build); the shipped program has no knobs, and
// there `test_knob` always gives none.
#pragma once
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace q7::desktop {

// Whole seconds a second instance waits for the data folder's lock before it gives up (after one
// second more, as with the real 19).
inline constexpr const char* kKnobLockGiveUpAfterSecs = "Q7_TEST_LOCK_GIVE_UP_AFTER_S";
// Milliseconds of every pause of the liveness probe, whatever the state.
inline constexpr const char* kKnobProbePauseMs = "Q7_TEST_PROBE_PAUSE_MS";
// Non-zero: the migration ends the process at once after its queue was handed over and before its
// report is written, as a kill in the middle of the run would.
inline constexpr const char* kKnobMigrateExitAfterHandover = "Q7_TEST_MIGRATE_EXIT_AFTER_HANDOVER";
// Bytes of a node page the sync engine reads at most, in place of the real bound (an oversized page
// is then cheap to serve).
inline constexpr const char* kKnobNodePageLimit = "Q7_TEST_NODE_PAGE_LIMIT";
// Bytes from which a node page is read and applied slice by slice, in place of the real bound (so a
// small page takes that road).
inline constexpr const char* kKnobLongPageBytes = "Q7_TEST_LONG_PAGE_BYTES";
// Milliseconds a window waits in all for a file the engine is still downloading, in place of the
// real ten minutes.
inline constexpr const char* kKnobContentWaitMs = "Q7_TEST_CONTENT_WAIT_MS";

// A knob's non-negative whole number; none when unset, not a number, or in a build without knobs.
inline std::optional<std::int64_t> test_knob([[maybe_unused]] const char* name) {
#ifdef Q7_TEST_KNOBS
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
  return value;
#else
  return std::nullopt;
#endif
}

}  // namespace q7::desktop
