/*
 * Turns a request path into a file below a root folder and builds the complete HTTP answer for it.
 * The path is split and decoded, joined to the root and resolved through symbolic links, and the
 * result is accepted only while it still lies inside the root; otherwise the root's index page is
 * tried. The opened file then gives the size and time from which the entity tag and date are made.
 * Preconditions are judged against these before any range, so a 412 or 304 ends the request before
 * content is read.
 */
#include "proxy/static_files.h"

#include "kernel/fs.h"
#include "kernel/text.h"
#include "proxy/constants.h"
#include "proxy/spa_remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace q7::proxy::static_files {
namespace {

namespace fs = std::filesystem;

struct StaticTypeRow {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array<StaticTypeRow, 27> kStaticTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"pdf", "application/pdf"},
}};

// The request path as the names of the folders and the file below the root; none when a segment,
// once decoded, would step out or name something else than one entry ("..", "/", "\", NUL).
std::optional<std::vector<std::string>> segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    // The split comes before the decoding, so an encoded slash cannot create a new segment:
    // "a%2Fb" becomes the single segment "a/b" and is refused below.
    std::size_t slash = path.find('/');
    std::string_view raw = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    std::string seg = kernel::text::percent_decode(raw, kernel::text::Plus::Keep);
    // Empty and "." segments are skipped: "//a/./b" gives "a" and "b", and "/" gives an empty
    // list, which stands for the root itself.
    if (seg.empty() || seg == ".") continue;
    // The length of 3 is spelled out because the set ends in a NUL byte, at which a view made from
    // the bare literal would stop.
    if (seg == ".." || seg.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    out.push_back(std::move(seg));
  }
  return out;
}

// For the root "/srv/ui", "/srv/ui/a.js" is inside, while "/srv/ui2/a.js" fails the separator
// check. The root itself does not count as inside; the size comparison that excludes it also keeps
// the index `s[r.size()]` valid.
bool inside(const fs::path& root, const fs::path& p) {
  const std::string& r = root.native();
  const std::string& s = p.native();
  return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && (r.ends_with('/') || s[r.size()] == '/');
}

// `p` with every link followed, when that is a regular file inside the root.
std::optional<fs::path> regular_inside(const fs::path& root, const fs::path& p, bool& folder) {
  std::error_code ec;
  // Links are followed before the check, so it judges where the file really is. A path that does
  // not exist fails here as well.
  fs::path real = fs::canonical(p, ec);
  if (ec || !inside(root, real)) return std::nullopt;
  fs::file_status st = fs::status(real, ec);
  if (ec) return std::nullopt;
  if (fs::is_directory(st)) {
    // The flag is set but not cleared here, so the caller must start it at false. It lets
    // `resolve` tell a folder from a missing file.
    folder = true;
    return std::nullopt;
  }
  if (!fs::is_regular_file(st)) return std::nullopt;
  return real;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  // In the C locale, time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", the 29-character form that
  // `parse_http_date` reads.
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// IMF-fixdate only ("Sun, 06 Nov 1994 08:49:37 GMT"), as every browser sends it.
std::optional<std::time_t> parse_http_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Each field sits at a fixed offset, and the length check makes all the later indexing valid. In
  // the example above the day is at 5, the month at 8, the year at 12 and the time at 17. The
  // weekday is not compared with the date.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto day = num(5, 2), year = num(12, 4), hour = num(17, 2), minute = num(20, 2), second = num(23, 2);
  if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':') {
    return std::nullopt;
  }
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[static_cast<std::size_t>(i)]) month = i;
  }
  if (month < 0) return std::nullopt;
  std::tm tm{};
  // The struct counts years from 1900 and months from 0, so November 1994 is stored as 94 and 10.
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // Reads the fields as UTC, where mktime would apply the local time zone. Fields beyond their
  // range are carried over: 31 Feb 1994 becomes 3 Mar 1994.
  return ::timegm(&tm);
}

// Whether an If-Match / If-None-Match list names the tag ("*" names any).
bool tag_listed(std::string_view list, std::string_view tag, bool weak_ok) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    // With `weak_ok`, W/"ff-1" matches the tag "ff-1". Without it the prefix stays and the
    // comparison fails, which is the strong comparison If-Match requires.
    if (weak_ok && item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
  }
  return false;
}

// "first-" or "first-last" with a first byte at or past the end (a malformed range is ignored).
bool starts_past_end(std::string_view range, std::uint64_t size) {
  std::size_t dash = range.find('-');
  // A leading dash asks for the last bytes and has no first position to compare.
  if (dash == std::string_view::npos || dash == 0) return false;
  std::uint64_t first = 0;
  for (char c : range.substr(0, dash)) {
    // The bound is tested before the multiplication, so `first * 10 + 9` still fits 64 bits. A
    // number too large for that counts as malformed.
    if (c < '0' || c > '9' || first > (UINT64_MAX - 9) / 10) return false;
    first = first * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Positions start at 0, so for 10 bytes "9-" is still within the file and "10-" is past its end.
  return first >= size;
}

kernel::HttpResponse plain(std::uint16_t status, std::string_view text) {
  kernel::HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

}  // namespace

std::string_view file_type(std::string_view name) {
  // The last dot decides: "app.min.js" is looked up as "js".
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  for (const StaticTypeRow& row : kStaticTypes) {
    if (kernel::text::iequals_ascii(row.extension, ext)) return row.type;
  }
  return "application/octet-stream";
}

std::optional<fs::path> resolve(const fs::path& root, std::string_view path) {
  auto segs = segments(path);
  if (!segs) return std::nullopt;
  fs::path p = root;
  for (const std::string& s : *segs) p /= s;
  bool folder = false;
  if (auto file = regular_inside(root, p, folder)) return file;
  if (folder) {
    bool ignored = false;
    // The index page goes through the same check, since it may itself be a link that leads
    // elsewhere. An index that is a folder is not followed further.
    if (auto index = regular_inside(root, p / "index.html", ignored)) return index;
  }
  return std::nullopt;
}

kernel::HttpResponse serve(const fs::path& root, std::string_view method, std::string_view path,
                           const kernel::Headers& headers) {
  if (method != "GET" && method != "HEAD") {
    kernel::HttpResponse r = plain(405, "Method Not Allowed");
    r.headers.set("allow", "GET, HEAD");
    return r;
  }
  // Asked separately because `resolve` gives none both for a malformed path and for a missing
  // file; only the malformed one is a 400.
  if (!segments(path)) return plain(400, "Bad Request");
  std::optional<fs::path> file = resolve(root, path);
  // This also serves "/", for which `resolve` finds nothing because the root does not count as
  // inside itself.
  if (!file) file = resolve(root, "/index.html");
  if (!file) return plain(404, "Not Found");

  kernel::fs::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The file may have vanished or changed its kind since it was resolved, so the open descriptor
  // is examined again. Size and time are taken from it.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return plain(404, "Not Found");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  char tag_buf[64];
  // Size and modification time in nanoseconds, both in hex: 255 bytes changed one second after the
  // epoch give "ff-3b9aca00" with the quotes included. A change to either makes a new tag.
  int tag_len = std::snprintf(tag_buf, sizeof tag_buf, "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                              static_cast<unsigned long long>(mtime_ns));
  const std::string tag(tag_buf, static_cast<std::size_t>(tag_len));
  const std::string modified = http_date(st.st_mtim.tv_sec);

  kernel::HttpResponse r;
  r.headers.set("content-type", std::string(file_type(file->filename().native())));
  r.headers.set("etag", tag);
  r.headers.set("last-modified", modified);
  r.headers.set("accept-ranges", "bytes");

  // Preconditions, in the order HTTP gives them.
  if (auto im = headers.get("if-match")) {
    if (!tag_listed(*im, tag, false)) return plain(412, "Precondition Failed");
  } else if (auto ius = headers.get("if-unmodified-since")) {
    auto since = parse_http_date(*ius);
    // A date that cannot be parsed is ignored, here and for If-Modified-Since.
    if (since && st.st_mtim.tv_sec > *since) return plain(412, "Precondition Failed");
  }
  bool not_modified = false;
  if (auto inm = headers.get("if-none-match")) {
    not_modified = tag_listed(*inm, tag, true);
  } else if (auto ims = headers.get("if-modified-since")) {
    auto since = parse_http_date(*ims);
    // Whole seconds are compared, because HTTP dates carry no fraction; a file changed at 10.7 s
    // is announced as 10 and must match 10.
    not_modified = since && st.st_mtim.tv_sec <= *since;
  }
  if (not_modified) {
    r.status = 304;
    // The tag and date set above stay on the 304.
    r.body = std::string();
    return r;
  }

  std::uint64_t first = 0;
  std::uint64_t length = size;
  r.status = 200;
  auto range = headers.get("range");
  if (method == "GET" && range && kernel::text::visible_ascii(*range)) {
    bool applies = true;
    // If-Range must repeat the current tag or date exactly. Otherwise the whole file is sent, so
    // that a client does not join parts of two different states of it.
    if (auto if_range = headers.get("if-range")) applies = *if_range == tag || *if_range == modified;
    std::string_view value = *range;
    const bool single = value.starts_with("bytes=") && value.find(',') == std::string_view::npos;
    if (applies && single) {
      // For a size of 1000, "bytes=200-299" sets `first` to 200 and `length` to 100. No span can
      // mean a malformed range or one past the end, and the next test separates the two.
      if (auto span = spa_remote::range_of(value, size)) {
        first = span->first;
        length = span->second - span->first + 1;
        r.status = 206;
        r.headers.set("content-range", "bytes " + std::to_string(span->first) + "-" +
                                           std::to_string(span->second) + "/" + std::to_string(size));
      } else if (starts_past_end(value.substr(6), size)) {
        // A well-formed range that starts past the end cannot be served.
        kernel::HttpResponse refused = plain(416, "Range Not Satisfiable");
        refused.headers.set("content-range", "bytes */" + std::to_string(size));
        return refused;
      }
    }
  }

  if (length <= kStaticWholeRead) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    // An empty file needs no read. A failed read ends in a 500 rather than in the zero bytes the
    // string was filled with.
    if (length > 0 && !kernel::fs::pread_exact(fd.get(), bytes, first)) return plain(500, "read");
    r.body = std::move(bytes);
  } else {
    // A larger body is not loaded here; it is described by path, offset and length.
    r.body = kernel::FileBody{*file, first, length};
  }
  return r;
}

}  // namespace q7::proxy::static_files
