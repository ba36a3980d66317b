// The numbers and log targets of the sync API's hooks: the large-attachment wait, window uploads and
// the after-write follow-up.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::sync::api {

using std::chrono::milliseconds;

inline constexpr std::string_view kApiLogTarget = "q7_sync::api";
// Window uploads' log target keeps its first name, which log filters match.
inline constexpr std::string_view kUploadLogTarget = "q7_sync::okno_zagruzka";
// The after-write follow-up logs under the account's sync service, whose background task it is.
inline constexpr std::string_view kServiceLogTarget = "q7_sync::kernel";

// --- Large attachment reads -------------------------------------------------------------------------

// Large attachment reads while online: above this size the engine fetches the file and the window is
// served from the local copy, provided this much more than the file stays free.
inline constexpr std::int64_t kBigAttachmentBytes = 52'428'800;
inline constexpr std::uint64_t kBigAttachmentMargin = 1'073'741'824;
// Polling the download for such a read, and how long a stalled download is waited for.
inline constexpr milliseconds kContentPoll{200};
inline constexpr milliseconds kContentStall{45'000};
// However the download progresses, a window waits no longer than this in all for its file.
inline constexpr milliseconds kContentWaitMax{600'000};

// --- Window uploads ---------------------------------------------------------------------------------

// Online uploads above the lower bound (exclusive) and up to the upper bound (inclusive) go through
// the queue; the window waits at most `kUploadQueueWait` for a new attachment's creation.
inline constexpr std::uint64_t kUploadLowerBound = 67'108'864;
inline constexpr std::uint64_t kUploadUpperBound = 975'175'680;
inline constexpr milliseconds kUploadQueueWait{15'000};
inline constexpr milliseconds kUploadQueuePoll{100};
// An upload is taken only while this much more than its declared length stays free.
inline constexpr std::uint64_t kUploadSpaceMargin = 67'108'864;
// The multipart reader: one text field and all text fields together (a part's header block and the
// number of parts are bounded by the kernel's form reader). The file part itself streams to disk and
// has no limit but the declared length.
inline constexpr std::size_t kTextFieldLimit = 1024 * 1024;
inline constexpr std::size_t kTextFieldsTotal = 4 * 1024 * 1024;
// The whole-file fallback streams the stored file to the node in pieces of this size.
inline constexpr std::size_t kFallbackPiece = 4096;

}  // namespace q7::sync::api
