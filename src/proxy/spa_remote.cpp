/*
 * Serves one remote asset from a disk cache and falls back to a download from the node. The
 * request path is first reduced to a plain relative name, which then serves both as the file name
 * below the cache folder and as the end of the node's URL. A download is checked for status, size
 * and completeness before it is stored, and each successful store is followed by trimming the
 * folder to its limit. Cached and fresh bytes leave through the same function, which cuts out a
 * requested range and sets the protective headers.
 */
#include "proxy/spa_remote.h"

#include "kernel/fs.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "proxy/body_limits.h"
#include "proxy/constants.h"
#include "session/session_manager.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace q7::proxy::spa_remote {
namespace {

namespace fs = std::filesystem;

// Each prefix ends in a slash, so a sibling such as "/images/covers2/a.png" does not match.
constexpr std::array<std::string_view, 3> kAssetPrefixes{"/images/covers/", "/images/channels/",
                                                         "/images/form-themes/"};

struct SpaTypeRow {
  std::string_view extension;
  std::string_view type;
};
// The last row is the fallback that `content_type` returns when the search finds nothing, so new
// rows go above it.
constexpr std::array<SpaTypeRow, 14> kSpaTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"json", "application/json"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"", "application/octet-stream"},
}};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes decimal digits after at most one "+": "+5" gives 5, "-5" and "" give none. A value that
// does not fit 64 bits also gives none, through the error code of from_chars.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

kernel::HttpResponse not_found() {
  kernel::HttpResponse r;
  r.status = 404;
  r.body = std::string();
  return r;
}

}  // namespace

std::optional<std::string> remote_asset_path(std::string_view path) {
  bool under = false;
  for (std::string_view p : kAssetPrefixes) under = under || path.starts_with(p);
  if (!under) return std::nullopt;
  std::string_view rel = path.substr(1);
  if (rel.size() > kAssetPathLimit) return std::nullopt;
  // Two dots are refused anywhere, even inside a name such as "a..b.png", so the result cannot
  // climb out of the cache folder when it is appended to it.
  if (rel.find("..") != std::string_view::npos) return std::nullopt;
  if (rel.find('%') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return std::nullopt;
  if (rel.find("//") != std::string_view::npos || rel.ends_with('/')) return std::nullopt;
  for (char c : rel) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == '_';
    if (!ok) return std::nullopt;
  }
  return std::string(rel);
}

std::string_view content_type(std::string_view path) {
  std::size_t dot = path.rfind('.');
  // Without a dot the whole path is compared as an extension; "images/covers/a1" equals no row and
  // gets the fallback type.
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const SpaTypeRow& row : kSpaTypes) {
    if (!row.extension.empty() && kernel::text::iequals_ascii(row.extension, ext)) return row.type;
  }
  return kSpaTypes.back().type;
}

std::string asset_type(std::optional<std::string_view> node_type, std::string_view path) {
  // A type outside these two families is dropped: "text/html" sent for "a.png" yields "image/png".
  // Case is ignored in the comparison, but the node's spelling is passed on unchanged.
  if (node_type && node_type->size() >= 6 && kernel::text::visible_ascii(*node_type) &&
      (kernel::text::starts_with_ascii_ci(*node_type, "image/") ||
       kernel::text::starts_with_ascii_ci(*node_type, "video/"))) {
    return std::string(*node_type);
  }
  return std::string(content_type(path));
}

fs::path cache_dir(const fs::path& data_dir) { return data_dir / "cache" / "spa-assets"; }

std::optional<std::pair<std::uint64_t, std::uint64_t>> range_of(std::optional<std::string_view> value,
                                                                 std::uint64_t total) {
  // An empty asset has no byte to name, and the check keeps `total - 1` below from wrapping
  // around.
  if (!value || total == 0) return std::nullopt;
  std::string_view v = trim(*value);
  if (!v.starts_with("bytes=")) return std::nullopt;
  std::string_view wanted = v.substr(6);
  if (wanted.find(',') != std::string_view::npos) return std::nullopt;
  std::size_t dash = wanted.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view left = trim(wanted.substr(0, dash));
  std::string_view right = trim(wanted.substr(dash + 1));
  std::uint64_t first = 0;
  // Starts as the last byte and can only shrink. With a total of 10, "bytes=2-50" gives 2 to 9 and
  // "bytes=5-" gives 5 to 9.
  std::uint64_t last = total - 1;
  if (!left.empty()) {
    auto l = number(left);
    if (!l) return std::nullopt;
    first = *l;
    if (!right.empty()) {
      auto r = number(right);
      if (!r) return std::nullopt;
      last = std::min(last, *r);
    }
  } else {
    // No first number means the last N bytes. With a total of 10, "bytes=-3" gives 7 to 9 and
    // "bytes=-50" gives 0 to 9; "bytes=-" and "bytes=-0" give none.
    auto r = number(right);
    if (!r || *r == 0) return std::nullopt;
    first = *r > total ? 0 : total - *r;
  }
  // Refuses a start past the end, such as 10 of 10 bytes, and a reversed pair such as "5-2".
  if (first >= total || first > last) return std::nullopt;
  return std::pair{first, last};
}

kernel::HttpResponse answer(std::string bytes, std::string_view type, std::optional<std::string_view> range) {
  kernel::HttpResponse r;
  const std::uint64_t total = bytes.size();
  // A range that cannot be used is ignored and the whole asset goes out with 200; there is no 416
  // here. For 100 bytes, "bytes=0-9" gives "bytes 0-9/100" and a body of 10 bytes, as both ends
  // are included.
  if (auto span = range_of(range, total)) {
    r.status = 206;
    r.headers.set("content-range", "bytes " + std::to_string(span->first) + "-" + std::to_string(span->second) +
                                       "/" + std::to_string(total));
    r.body = bytes.substr(static_cast<std::size_t>(span->first),
                          static_cast<std::size_t>(span->second - span->first + 1));
  } else {
    r.status = 200;
    r.body = std::move(bytes);
  }
  r.headers.set("content-type", kernel::text::visible_ascii(type) ? std::string(type) : std::string("application/octet-stream"));
  r.headers.set("cache-control", "public, max-age=86400");
  r.headers.set("accept-ranges", "bytes");
  // Served from the program's own origin, next to the windows' cookies: never sniffed into
  // something runnable, and a document among them (an SVG, say) runs no script.
  r.headers.set("x-content-type-options", "nosniff");
  r.headers.set("content-security-policy", "sandbox");
  return r;
}

std::vector<CachedFile> list_files(const fs::path& folder) {
  std::vector<CachedFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A folder that does not exist yet counts as an empty one.
  if (ec) return out;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A failure during the walk ends the list with what was found so far.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code e;
    if (entry.is_directory(e)) continue;
    const std::uint64_t size = entry.file_size(e);
    // A file of unknown size is left out, so `trim_cache` neither counts nor deletes it. One with
    // an unreadable time is kept, since its size still counts, and carries the clock's epoch
    // instead.
    if (e) continue;
    fs::file_time_type modified = entry.last_write_time(e);
    if (e) modified = fs::file_time_type{};
    out.push_back({modified, size, entry.path()});
  }
  return out;
}

void trim_cache(const fs::path& folder, std::uint64_t limit) {
  std::vector<CachedFile> files = list_files(folder);
  std::uint64_t total = 0;
  for (const CachedFile& f : files) total += f.size;
  std::stable_sort(files.begin(), files.end(),
                   [](const CachedFile& a, const CachedFile& b) { return a.modified < b.modified; });
  // With a limit of 100 and sizes 60, 30 and 40 from oldest to newest, the total is 130; deleting
  // the 60 leaves 70 and the loop stops. A file that alone exceeds the limit is deleted too.
  for (const CachedFile& f : files) {
    if (total <= limit) break;
    std::error_code ec;
    // A failed deletion does not lower the total, so the loop goes on to newer files to make up
    // for it.
    if (fs::remove(f.path, ec) && !ec) total -= std::min(total, f.size);
  }
}

kernel::Task<kernel::HttpResponse> serve(std::shared_ptr<const Host> host, std::string asset,
                                         std::optional<std::string> range) {
  const fs::path folder = cache_dir(host->data_dir);
  const fs::path file = folder / asset;
  auto read = [file] { return kernel::fs::read_file(file); };
  // Only bytes are cached, not the node's type, so a hit takes its type from the extension. The
  // cache is asked before the network state, which is why stored assets are also served offline.
  if (auto hit = co_await kernel::blocking(std::move(read))) {
    co_return answer(std::move(*hit), content_type(asset), range);
  }

  const std::optional<std::string> server = host->sessions->server();
  if (!server || *server == kServerless || host->net.state() == kernel::NetState::Offline) co_return not_found();
  // Trailing slashes go, because the URL is joined with a slash of its own.
  std::string base = *server;
  while (!base.empty() && base.back() == '/') base.pop_back();

  kernel::ClientRequest get;
  get.method = "GET";
  get.url = base + "/" + asset;
  get.total_timeout = host->asset_timeout;
  auto sent = co_await host->reads.client()->open(std::move(get));
  if (!sent || sent->status != 200) co_return not_found();
  const auto declared = declared_answer_length(sent->headers.get("content-length"));
  // A declared length over the limit is refused before any of the body is read; the limit given to
  // `read_all` covers an absent or untrue length.
  if (declared && *declared > host->asset_size_limit) co_return not_found();
  auto body = co_await kernel::read_all(*sent->body, host->asset_size_limit);
  if (!body) co_return not_found();
  // Kept for good once stored: only a whole file is, never one short of its declared length nor an
  // empty one (what a node cut off before its body sends).
  if (body->empty() || (declared && *declared != body->size())) co_return not_found();
  const std::string type = asset_type(sent->headers.get("content-type"), asset);

  // Storing may fail (a full disk, a file where a folder should be): the asset is answered anyway.
  // Each download writes a temporary file of its own, so two at once never mix their bytes.
  auto store = [folder, file, bytes = *body, limit = host->asset_cache_limit] {
    // The asset name contains folders, so these are created below the cache folder first. If this
    // or the write fails, trimming is skipped too, as nothing was added.
    if (!kernel::fs::ensure_dir(file.parent_path())) return;
    if (!kernel::fs::write_durable(file, bytes, 0600)) return;
    trim_cache(folder, limit);
  };
  // The job owns a copy of the bytes, so `body` is still whole for the answer. The answer waits
  // for the disk work to end.
  co_await kernel::blocking(std::move(store));
  co_return answer(std::move(*body), type, range);
}

}  // namespace q7::proxy::spa_remote
