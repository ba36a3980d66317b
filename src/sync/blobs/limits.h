// The numbers and names that bound the blob store, in one place to read and to tune.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7::sync::blobs {

// Reads that only hash (a file checked against its name, a resumed download) take large blocks: the
// digest runs at its full speed on them.
inline constexpr std::size_t kHashBuffer = 1024 * 1024;
// The block a blob writer gathers before it writes and hashes it on the pool.
inline constexpr std::size_t kWriteBlock = 1024 * 1024;
// A blob writer that flushes its file at the end also flushes it behind its writes every this many
// bytes (one flush at a time, on the pool), so the final flush has at most about this much left.
inline constexpr std::uint64_t kFlushBehind = 16ull * 1024 * 1024;
// A whole file is stored only while this much more than its size stays free.
inline constexpr std::uint64_t kWholeFileMargin = 64ull * 1024 * 1024;
// A download chunk is written only while this much more than its size stays free: downloads run in
// the background and must not eat the space the user's own saves need.
inline constexpr std::uint64_t kDownloadChunkMargin = 1024ull * 1024 * 1024;
// Files younger than this (by modification time) are never collected: their rows may not be
// committed yet.
inline constexpr std::int64_t kGcGraceMs = 60ll * 60 * 1000;

inline constexpr std::string_view kTmpFolder = "tmp";
inline constexpr std::string_view kPartialFolder = "partial";
// The path answered for a text that is not a hash; never created.
inline constexpr std::string_view kInvalidHashName = "invalid-hash";

}  // namespace q7::sync::blobs
