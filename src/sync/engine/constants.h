// The numbers that bound the sync engine: page sizes, waits and their ceilings, the low-disk mark.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::sync::engine {

using std::chrono::milliseconds;

inline constexpr std::string_view kLogTarget = "q7_sync::engine";

// Feed records asked for per page; a page this full means more wait.
inline constexpr std::uint32_t kFeedLimit = 500;
// Snapshot items per page: by offset (and the first keyset page), and after a keyset position.
inline constexpr std::uint32_t kSnapshotPage = 50;
inline constexpr std::uint32_t kSnapshotKeysetPage = 200;

// A snapshot 429 waits its Retry-After within these bounds.
inline constexpr std::uint64_t kSnapshotWaitMinMs = 500;
inline constexpr std::uint64_t kSnapshotWaitMaxMs = 60'000;
// A feed 429 waits its Retry-After, at most this long.
inline constexpr std::uint64_t kFeedWaitMaxMs = 60'000;

// Between cycles.
inline constexpr milliseconds kOfflineWait{60'000};      // the node cannot be reached
inline constexpr milliseconds kIdleWait{60'000};         // nothing due, or the longest wait for a retry
inline constexpr milliseconds kDueWait{50};              // an operation is due now
inline constexpr milliseconds kShortFailureWait{5'000};  // offline pull, push failure
// Pull failures: 5 s doubled per failure in a row, the exponent held at 16, the wait at 60 s.
inline constexpr std::uint64_t kBackoffBaseMs = 5'000;
inline constexpr std::uint32_t kBackoffMaxShift = 16;
inline constexpr std::uint64_t kBackoffMaxMs = 60'000;
// The node's own "come back later" stretches one wait to at most this.
inline constexpr std::uint64_t kRetryLaterMaxMs = 300'000;

// Below this much free space on the blob volume the status shows low disk.
inline constexpr std::uint64_t kLowDiskBytes = 1ull << 30;

// Two times of an "...At" field closer than this are the same time.
inline constexpr std::int64_t kTimeTolerance = 1'000;

// The push pass.
inline constexpr std::size_t kReadyPerTurn = 100;          // ready operations read per loop turn
inline constexpr std::int64_t kRetryFirstMs = 1'000;       // first retry delay, doubled per attempt
inline constexpr std::int64_t kRetryMaxShift = 9;          // doublings before the cap
inline constexpr std::int64_t kRetryMaxMs = 300'000;       // longest retry delay and Retry-After honoured
inline constexpr std::int64_t kContentReadRetryMs = 1'000; // a content file that could not be read
inline constexpr std::int64_t kFailAfterAttempts = 6;      // a 500 after this many attempts fails for good
inline constexpr std::int64_t kSplitAfterAttempts = 3;     // a batch answered 500 is split from here on

// Offline copies.
inline constexpr std::uint64_t kPrefetchFreeBytes = 1ull << 30;  // free space kept before each download
inline constexpr std::int64_t kDeniedForSecs = 1'800;            // a refused version is not asked again
inline constexpr std::int64_t kStaleDetailsPerType = 50;
// Ids longer than this are never asked for by the details refresh: no node address holds them.
inline constexpr std::size_t kDetailIdMax = 1024;

// Content downloads (the version text of a content without one is `kLatestVersion`, download_failures.h).
// Partial file names are kept below this many bytes; longer encodings are replaced by a digest.
inline constexpr std::size_t kPartialIdMax = 96;
// The node client's log target, for the events of a piece read here.
inline constexpr std::string_view kHttpLogTarget = "q7_sync::http";
// A node that sends more of a file than it announced (or than a piece asked for): that version of the
// content is given up for good, never fetched again.
inline constexpr std::uint16_t kContentOverrunStatus = 502;
inline constexpr std::string_view kContentOverrunText = "узел прислал больше, чем объявил";
// An answer without a single byte, for a file whose size the node did not give as 0.
inline constexpr std::string_view kEmptyContentText = "узел отдал пустой файл";
// Told to a window waiting for a content version that was refused or given up before.
inline constexpr std::string_view kContentRefusedText = "эту версию файла узел не отдаёт";

}  // namespace q7::sync::engine
