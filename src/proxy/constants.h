// The numbers that bound forwarding, in one place.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::proxy {

// Largest declared length of a write read whole before it is sent; also the most of an answer
// without a declared length that is read whole (past it the answer streams through untouched).
inline constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;
// A node answer declaring more is never read into memory; a read answer larger is never cached.
inline constexpr std::uint64_t kAnswerReadLimit = 4ull * 1024 * 1024;
// Declared upload size above which a 400/413 refusal of an upload gains "maxBytes".
inline constexpr std::uint64_t kUploadRefusalThreshold = 975175680;
// A refusal of an upload declaring more is passed on unread.
inline constexpr std::uint64_t kRefusalBodyLimit = 65536;

// Waiting for the first offline handler right after start: at most this many naps of this length,
// only within the start-up period.
inline constexpr int kHandlerWaitRounds = 60;
inline constexpr std::chrono::milliseconds kHandlerWaitNap{50};
inline constexpr std::chrono::seconds kStartupPeriod{30};

// The write client: connect time-out; write time-out when Q7_WRITE_TIMEOUT_MS says nothing usable.
inline constexpr std::chrono::milliseconds kWriteConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{60000};

// The offline road: a preference PUT is remembered only up to this size; any other write not taken
// as a stream by a handler is read whole up to the second.
inline constexpr std::uint64_t kPrefBodyLimit = 65536;
inline constexpr std::uint64_t kOfflineBodyLimit = 512ull * 1024 * 1024;

// Serverless mode holds every request body in memory up to this size; a handler's 503 answer is read
// up to the second.
inline constexpr std::uint64_t kServerlessBodyLimit = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kHandlerRefusalLimit = 1024 * 1024;

// The node's images kept for offline use: one download up to this size, the whole folder trimmed to
// the second, paths up to the third, a download waits at most the fourth.
inline constexpr std::uint64_t kAssetSizeLimit = 10ull * 1024 * 1024;
inline constexpr std::uint64_t kAssetCacheLimit = 200ull * 1024 * 1024;
inline constexpr std::size_t kAssetPathLimit = 300;
inline constexpr std::chrono::milliseconds kAssetTimeout{15000};

// The web interface's files: those up to this size (every bundle the interface ships) are read in
// one go off the runtime threads; larger ones stream piece by piece.
inline constexpr std::uint64_t kStaticWholeRead = 4ull * 1024 * 1024;

inline constexpr std::string_view kPrefsPendingPrefix = "ui_prefs_pending:";

inline constexpr std::string_view kServerless = "local://this-computer";

// Serverless mode's settings: the local profile, the interface preferences, the local workspace, the
// further (adopted) workspaces and the mark that the welcome page exists or is not wanted.
inline constexpr std::string_view kLocalMeKey = "local_me";
inline constexpr std::string_view kLocalUiPrefsKey = "local_ui_prefs";
inline constexpr std::string_view kLocalWorkspaceKey = "local_workspace";
inline constexpr std::string_view kLocalWorkspacesKey = "local_workspaces";
inline constexpr std::string_view kWelcomeDoneKey = "local_welcome_page";
inline constexpr std::string_view kLocalWorkspaceName = "Этот компьютер";
inline constexpr std::string_view kDefaultPersonName = "Я";
inline constexpr std::string_view kComputerAlias = "computer";
// The detail rows that keep a form's submissions, one per form.
inline constexpr std::string_view kSubmissionsType = "FORM_SUBMISSIONS";
// The brand members that Q7_LOCAL_ENV_CONFIG may set in the mode's settings, each a text of 1 to
// kBrandValueLimit bytes.
inline constexpr std::string_view kBrandKeys[] = {"appUrl", "appName", "copyrightHolder", "region"};
inline constexpr std::size_t kBrandValueLimit = 200;
// Pages of the mode's empty lists.
inline constexpr std::uint64_t kNotificationsPage = 20;
inline constexpr std::uint64_t kContactsPage = 100;
inline constexpr std::uint64_t kActivityPage = 50;

// Log target of the serverless mode; it keeps its first name, which log filters match.
inline constexpr std::string_view kServerlessLog = "q7_desktop::bez_servera";
// Log target of forwarding to the node.
inline constexpr std::string_view kProxyLog = "q7_desktop::proxy";

}  // namespace q7::proxy
