// Fixed texts and numbers of the local replies: the header that marks where an answer came from
// (the forwarding road sets it too),
// the caching rule of file downloads and the log target of the sync API.
#pragma once
#include <cstddef>
#include <string_view>

namespace q7::sync::reply {

// Says where an answer came from: built from local data, the node's answer forwarded, or a node
// answer of earlier kept by the response cache.
inline constexpr std::string_view kDataSourceHeader = "x-ostrel-data-source";
inline constexpr std::string_view kLocalSource = "local";
inline constexpr std::string_view kRemoteSource = "remote";
inline constexpr std::string_view kLocalCacheSource = "local-cache";

// A downloaded file is the local copy of someone's attachment: never kept by the browser's cache.
inline constexpr std::string_view kNoStore = "no-cache, no-store, max-age=0, must-revalidate";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
// The download name when an attachment names none (or its name cannot be written in a header).
inline constexpr std::string_view kDefaultFileName = "file";

inline constexpr std::string_view kLogTarget = "q7_sync::api";

// From this size a local answer's text that is also kept elsewhere (the answer a window was shown) is
// sent from the one buffer both share; a shorter one is copied into the answer.
inline constexpr std::size_t kSharedAnswerFrom = 1024 * 1024;

}  // namespace q7::sync::reply
