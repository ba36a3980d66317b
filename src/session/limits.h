// The numbers that bound the accounts database, the secret stores and the offline sign-in: one place
// to read and to tune them.
#pragma once
#include <cstdint>
#include <string_view>

namespace q7::session {

// --- desktop.db response cache ---------------------------------------------------------------------

// Every this many cache puts, the cache is trimmed (the 64th, 128th, ... put since launch).
inline constexpr std::uint32_t kCacheTrimEveryPuts = 64;
// The bodies kept in the cache add up to at most this many bytes after a trim (100 MiB).
inline constexpr std::uint64_t kCacheBudgetBytes = 104857600;
// Stashed answers older than this are dropped by a trim (30 days); live answers never age out.
inline constexpr std::uint64_t kCacheMaxAgeSecs = 2592000;

// --- desktop.db salvage ----------------------------------------------------------------------------

// A table copied row by row out of a damaged file gives up after this many failed reads in a row.
inline constexpr int kSalvageMaxFailedReads = 41;

// --- Keychain names --------------------------------------------------------------------------------

// The brand when Q7_BRAND_NAME gives none.
inline constexpr std::string_view kDefaultBrand = "Q7 Korvela";
// The one keychain record that earlier builds shared between every data folder.
inline constexpr std::string_view kLegacySharedService = "Q7 Korvela";
// The account of the keychain index item.
inline constexpr std::string_view kIndexAccount = "profiles";
// A profile service ends in this many bytes of the data folder's SHA-256, in hex (12 digits).
inline constexpr std::size_t kProfileDigestBytes = 6;

// --- Offline sign-in -------------------------------------------------------------------------------

// PBKDF2-HMAC-SHA-256 rounds of a new verifier.
inline constexpr std::uint32_t kVerifierIterations = 210000;
// A stored verifier is believed only with a round count in this range.
inline constexpr std::uint32_t kVerifierMinIterations = 1000;
inline constexpr std::uint32_t kVerifierMaxIterations = 10000000;
inline constexpr std::size_t kVerifierSaltBytes = 32;
inline constexpr std::size_t kVerifierKeyBytes = 32;
// Offline sign-in stays allowed this many hours after the last time online, unless the node says.
inline constexpr std::uint32_t kDefaultOfflineHours = 72;
// The node's clock may run ahead of ours by this much before ours counts as set back.
inline constexpr std::int64_t kServerClockSlackSecs = 300;
// A last-online time this far ahead of the reference time means the clock was set back.
inline constexpr std::int64_t kOnlineAtFutureSlackSecs = 86400;

}  // namespace q7::session
