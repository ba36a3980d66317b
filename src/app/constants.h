// The numbers that bound the program's start-up and serving: one place to read and to tune them.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::desktop {

// --- Start-up ------------------------------------------------------------------------------------

// Folder in the home folder used when no --data-dir is given.
inline constexpr std::string_view kDefaultDataDirName = ".q7-korvela";
// The accounts database inside the data folder.
inline constexpr std::string_view kAccountsDbName = "desktop.db";
// Lock file that keeps a second instance off the same data folder; never written or deleted.
inline constexpr std::string_view kLockFileName = "q7-desktop.lock";
// A second instance retries the lock this often ...
inline constexpr std::chrono::milliseconds kLockRetry = std::chrono::milliseconds{200};
// ... and gives up once more than this many whole seconds have passed (so after 20 s).
inline constexpr std::chrono::seconds kLockGiveUpAfter = std::chrono::seconds{19};

// Ports tried when the shell names none: from OSTREL_HELPER_PORT_START (else this one) on, ten of them.
inline constexpr std::uint16_t kDefaultPortStart = 18080;
inline constexpr unsigned kPortRangeSize = 10;
// Pending connections the kernel queues per listener before we accept them.
inline constexpr int kListenBacklog = 1024;

// The shell's launch secret counts only from this length on (shorter ones are as good as none).
inline constexpr std::size_t kMinLaunchSecretBytes = 32;

// Response-cache trim run once after READY: keep at most 100 MiB, drop window entries older than 30 days.
inline constexpr std::uint64_t kCacheTrimBytes = 104857600;
inline constexpr std::uint64_t kCacheTrimAgeSeconds = 2592000;

// --- Window cookie -------------------------------------------------------------------------------

inline constexpr std::string_view kWindowCookieName = "q7Window";
// A window cookie is good for 30 days after it was minted ...
inline constexpr std::int64_t kWindowCookieLifetimeSeconds = 2592000;
// ... and from 300 s before its issue time, for clocks that disagree a little.
inline constexpr std::int64_t kWindowCookieSkewSeconds = 300;
// Domain prefix of the signed message, so the launch secret's macs cannot be replayed elsewhere.
inline constexpr std::string_view kWindowCookieDomain = "q7-desktop-window|";

// --- Liveness probe ------------------------------------------------------------------------------

// Pause after a probe, by the state it left: a live node is checked rarely, a shaky one often.
inline constexpr std::chrono::milliseconds kProbeEveryOnline = std::chrono::seconds{5};
inline constexpr std::chrono::milliseconds kProbeEveryDegraded = std::chrono::seconds{2};
inline constexpr std::chrono::milliseconds kProbeEveryOffline = std::chrono::seconds{4};
// Whole-request limit of one probe.
inline constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds{3};

// --- Account start -------------------------------------------------------------------------------

// A start that failed for a passing cause (another connection holding the store) is tried again after
// this pause, doubled after each failure up to the longest; a change of account ends the tries.
inline constexpr std::chrono::milliseconds kStartRetryFirst = std::chrono::seconds{1};
inline constexpr std::chrono::milliseconds kStartRetryLongest = std::chrono::seconds{60};

// --- Shutdown ------------------------------------------------------------------------------------

// After a stop request the process ends at the latest this long later, whatever still runs.
inline constexpr std::chrono::milliseconds kExitWatchdog = std::chrono::seconds{3};
// Standard input is read (and thrown away) in pieces this large while we wait for its end.
inline constexpr std::size_t kStdinChunk = 64;

// --- Loopback server -----------------------------------------------------------------------------

// A client must deliver a request's head within this time (also the idle limit between requests of
// a kept-alive connection), so an idle or slow client cannot hold a connection forever.
inline constexpr std::chrono::milliseconds kHeaderReadTimeout = std::chrono::seconds{30};
// Longest silence while a request body is read or an answer is written.
inline constexpr std::chrono::milliseconds kBodyIoTimeout = std::chrono::seconds{60};
// Largest request head (request line and headers); cookies can be long.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
// Routes that take the whole body read at most this much unless they name their own limit.
inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;
// After answering a request whose body we did not read, we drop what still arrives for at most this
// long (and this much) before closing, so the client gets to read the answer.
inline constexpr std::chrono::milliseconds kLingerTime = std::chrono::seconds{1};
inline constexpr std::uint64_t kLingerBytes = 4 * 1024 * 1024;
// Size of one piece of a streamed request or answer body.
inline constexpr std::size_t kStreamChunk = 64 * 1024;

// --- Shell and window routes ------------------------------------------------------------------------

// The document routes are not there yet (503).
inline constexpr std::string_view kDocsNotReadyText = "документы не подключены";
// Bodies the shell's online-state report may have.
inline constexpr std::uint64_t kOnlineStateBodyLimit = 64 * 1024;

// --- First-migration gate ------------------------------------------------------------------------

// One request waits at most this long for the first migration to end.
inline constexpr std::chrono::milliseconds kMigrationWaitLimit = std::chrono::milliseconds{120000};

// --- Logging -------------------------------------------------------------------------------------

// Log target of the account wiring: start, stores, migrations.
inline constexpr std::string_view kWiringLog = "q7_desktop::wiring";

}  // namespace q7::desktop
