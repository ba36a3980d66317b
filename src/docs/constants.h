// The numbers that bound the documents: names, comparisons, waits, clean-up ages and body limits.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::docs {

// A local file name of a checked-out attachment is cut to this many bytes (UTF-8).
inline constexpr std::size_t kMaxFileNameBytes = 200;
// An extension kept when a long name is cut: its length with the dot.
inline constexpr std::size_t kMinExtBytes = 2;
inline constexpr std::size_t kMaxExtBytes = 16;
// Byte comparison reads in chunks of this size.
inline constexpr std::size_t kCompareChunk = 256 * 1024;
// How much a durable write gathers before it starts the disk on it.
inline constexpr std::uint64_t kWritebackStep = 1024 * 1024;
// The block a saved file is read and hashed in: the pool hashes one while the next is read and written.
inline constexpr std::size_t kHashBlock = 1024 * 1024;
// Blocks hashed on the pool while the next is read and written; with the read buffer they bound a save's memory.
inline constexpr std::size_t kHashBlocksInFlight = 2;
// A large save is flushed behind its writes every this many bytes (see `FlushBehind`).
inline constexpr std::uint64_t kFlushBehindStep = 8 * 1024 * 1024;
// The mode of a document file written whole: the owner writes, others may read (as a new file under
// the usual umask).
inline constexpr unsigned kDocumentMode = 0644;

// JSON answers of the node: the whole request, connect to last byte.
inline constexpr std::chrono::milliseconds kNodeJsonTotal{20000};
// Content downloads wait at most this long for the head and for each piece, unless
// Q7_READ_TIMEOUT_MS says otherwise; there is no limit on the whole download.
inline constexpr std::chrono::milliseconds kDefaultStall{20000};

// Upload and replacement bodies, queued or sent on to the node, are at most this long; beyond it the
// body is refused, and an upload on its way to the node is cancelled.
inline constexpr std::uint64_t kUploadLimit = 536870912;
// The text parts of a queued upload ("parentId", "parentType") are read up to this length.
inline constexpr std::size_t kTextPartLimit = 1024 * 1024;

// The background sweep runs this often; a released session is forgotten once it has been released
// longer than this.
inline constexpr std::chrono::milliseconds kSweepPeriod{15000};
inline constexpr std::uint64_t kForgetReleasedAfterMs = 604800000;

// The folders and the file of the documents under the program's data folder.
inline constexpr std::string_view kDocsFolder = "docs";
inline constexpr std::string_view kSessionsFile = "sessions.json";
inline constexpr std::string_view kCacheFolder = "cache";
inline constexpr std::string_view kCheckoutsFolder = "checkouts";
inline constexpr std::string_view kIncomingFolder = "incoming";
// Characters of the readable part of a cache file's or an account cache folder's name.
inline constexpr std::size_t kCacheNamePrefix = 64;

// The node's header with the version of a downloaded content.
inline constexpr std::string_view kVersionHeader = "X-Ostrel-Attachment-Version";

// The placeholder's refusal while no account store is attached; an account store answers the same
// while the signed-in account is another one than its own.
inline constexpr std::string_view kNoQueueText = "очередь Диска ещё не подключена";

// Log target of the documents component.
inline constexpr std::string_view kDocsLog = "q7_docs";

}  // namespace q7::docs
