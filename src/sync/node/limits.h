// The numbers that bound the node client: waits the node may demand, snapshot depth, upload and
// download piece sizes, and how much of a failing answer an error keeps. One place to read and tune.
#pragma once
#include <cstddef>
#include <cstdint>

namespace q7::sync::node {

// Characters (not bytes) of a failing answer's body kept in the error text.
inline constexpr std::size_t kErrorBodyChars = 300;

// Wait when the node answers 429 without a usable Retry-After: feed, pushes, recorded writes and
// content uploads; snapshot pages wait a little longer.
inline constexpr std::uint64_t kDefaultWaitMs = 5000;
inline constexpr std::uint64_t kSnapshotWaitMs = 6000;

// How deep the node nests children in snapshot pages.
inline constexpr std::uint32_t kSnapshotDepth = 64;

// Contents up to this size go up in one request; larger ones in resumable chunks of this size.
inline constexpr std::uint64_t kWholeUploadLimit = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kUploadChunk = 8ull * 1024 * 1024;
// A chunked upload accepts at most this many offset corrections from the node per call.
inline constexpr int kUploadResyncs = 5;
// The whole upload streams the file in pieces of this size (memory stays bounded).
inline constexpr std::size_t kUploadStreamPiece = 64 * 1024;
// A content hash as the node names uploads by it: SHA-256 in hex.
inline constexpr std::size_t kContentHashLength = 64;

// Largest answer body of a page the engine reads whole (feed, snapshot, cursor, detail reads). A
// parsed document takes several times its text in memory, so a node that sends more is refused
// before the body is held, not trusted to stop.
inline constexpr std::uint64_t kPageBodyLimit = 64ull * 1024 * 1024;

// A feed or snapshot page whose text is at least this long is not read into entities at once: a page
// of many tiny records takes several times its text as entities, and more again while it is written.
// Its entities are read and applied slice by slice, `kSnapshotSlice` at a time, inside the page's one
// transaction.
inline constexpr std::size_t kLongPageBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kSnapshotSlice = 1000;

// Ranged downloads ask for pieces of this size; a piece's buffer is pre-sized to it, at most the cap.
inline constexpr std::uint64_t kDownloadPiece = 4ull * 1024 * 1024;
inline constexpr std::size_t kDownloadBufferCap = 16 * 1024 * 1024;

}  // namespace q7::sync::node
