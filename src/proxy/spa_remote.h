// The node's images that the interface loads by path (covers, channels, form themes): fetched from
// the node once, kept in a size-limited folder under the data folder and served from there, also
// while the node is away. Every answer is marked so that a browser never runs what it holds: the
// node's content type counts only when it names an image or a video, sniffing is off and the
// content is sandboxed.
#pragma once
#include "kernel/http.h"
#include "kernel/task.h"
#include "proxy/host.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::proxy::spa_remote {

// "images/covers/a1.png" for "/images/covers/a1.png"; none for a path outside the three folders or
// one that is not plainly a file name below them.
std::optional<std::string> remote_asset_path(std::string_view path);
// By the extension (ASCII case ignored); "application/octet-stream" when unknown.
std::string_view content_type(std::string_view path);
// The node's type when it names an image or a video, else the extension's.
std::string asset_type(std::optional<std::string_view> node_type, std::string_view path);
std::filesystem::path cache_dir(const std::filesystem::path& data_dir);

// A single byte range of a Range value ("bytes=0-9", "bytes=-3", "bytes=5-"): inclusive first and
// last; none when absent, several, malformed or outside `total`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> range_of(std::optional<std::string_view> value,
                                                                 std::uint64_t total);
// 200 or 206 with the asset's bytes and its headers.
kernel::HttpResponse answer(std::string bytes, std::string_view type, std::optional<std::string_view> range);

struct CachedFile {
  std::filesystem::file_time_type modified;
  std::uint64_t size = 0;
  std::filesystem::path path;
};
// Every file below `folder`, sub-folders included. Blocking.
std::vector<CachedFile> list_files(const std::filesystem::path& folder);
// Deletes the least recently written files until the folder's files take at most `limit` bytes.
// Blocking.
void trim_cache(const std::filesystem::path& folder, std::uint64_t limit);

// Answers a GET of a remote asset path (`asset` from `remote_asset_path`): from the cache, else from
// the node (and kept), else 404.
kernel::Task<kernel::HttpResponse> serve(std::shared_ptr<const Host> host, std::string asset,
                                         std::optional<std::string> range);

}  // namespace q7::proxy::spa_remote
