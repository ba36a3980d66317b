/*
 * Handles document files on disk: comparing them, replacing them durably, and choosing names and
 * types for them. Writes make the folder first. `DurableWriter` then fills a hidden sibling file
 * and moves it over the target only after a flush, so an interrupted write leaves the old file
 * whole. Its calls run in order: `open`, any number of `write`, then one of the two finishing
 * calls; dropping it earlier deletes the sibling. Failures come back as an `IoError` with the path
 * in its text, while the comparing functions answer false or nothing.
 */
#include "docs/local_files.h"

#include "docs/constants.h"
#include "kernel/fs.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

namespace q7::docs {

namespace fs = std::filesystem;

namespace {

// Takes the errno value as an argument, so the calls that build the message cannot change it.
IoError os_error(int err, std::string_view what, const fs::path& path) {
  std::error_code code(err, std::generic_category());
  return IoError{code, fmt::format("{} {}: {}", what, path.string(), code.message())};
}

IoError from_ec(std::error_code code, std::string_view what, const fs::path& path) {
  return IoError{code, fmt::format("{} {}: {}", what, path.string(), code.message())};
}

// Reads until `buf` is full or the file ends; none on a read error.
std::optional<std::size_t> read_full(int fd, char* buf, std::size_t want) {
  // One `read` may return less than asked without being at the end, hence the loop. A result below
  // `want` therefore means the file ended.
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      // A signal interrupted the call before it read anything; it is simply repeated.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

kernel::fs::UniqueFd open_read(const fs::path& path) {
  return kernel::fs::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace

// The folder of a file about to be written, made with its missing parents.
IoResult<fs::path> folder_for(const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare name such as "a.txt" has no parent part and is refused rather than placed in the
  // current directory.
  if (folder.empty()) {
    return std::unexpected(IoError{std::make_error_code(std::errc::invalid_argument), "нет папки у файла"});
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Judged by the error code, because the call also returns false when the folder already exists.
  if (ec) return std::unexpected(from_ec(ec, "не создали папку", folder));
  return folder;
}

namespace {

// The temporary sibling of a piece-by-piece durable write, with the folder made first.
IoResult<fs::path> temporary_for(const fs::path& path) {
  auto folder = folder_for(path);
  if (!folder) return std::unexpected(folder.error());
  std::string name = path.filename().string();
  // Affects only the temporary name; the final rename still uses the real one.
  if (!kernel::text::is_valid_utf8(name)) name = "file";
  std::string hex = kernel::new_uuid_v4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // For "a.docx" this gives ".a.docx.", the 32 hex digits of a new UUID and ".tmp", so parallel
  // writes of one file do not share a temporary.
  return *folder / fmt::format(".{}.{}.tmp", name, hex);
}

// Flushes and closes the written temporary file, renames it over `path`, flushes the folder.
IoResult<void> finish_durable(kernel::fs::UniqueFd& fd, const fs::path& tmp, const fs::path& path,
                              bool flush_folder = true) {
  // The order matters: flushing after the rename could leave the final name on incomplete content
  // after a power cut.
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno, "не сбросили на диск", tmp));
  if (int err = fd.close(); err != 0) return std::unexpected(os_error(err, "не закрыли", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return std::unexpected(os_error(errno, "не переименовали в", path));
  }
  if (flush_folder) (void)kernel::fs::fsync_dir(path.parent_path());
  return {};
}

}  // namespace

// Checks twice, first the paths as written and then with links resolved, and both must pass. A
// path that cannot be resolved counts as outside.
bool path_within(const fs::path& folder, const fs::path& path) {
  auto inside = [](const fs::path& dir, const fs::path& p) {
    auto d = dir.begin();
    auto q = p.begin();
    for (; d != dir.end(); ++d, ++q) {
      if (d->empty()) continue;  // the trailing "" of a folder written with "/"
      // Compares whole components, so "/c/ab" is not inside "/c/a" even though the text begins the
      // same.
      if (q == p.end() || *d != *q) return false;
    }
    // Something must remain after the folder's part: the folder is not within itself.
    return q != p.end();
  };
  std::error_code e1;
  std::error_code e2;
  const fs::path abs_folder = fs::absolute(folder, e1);
  const fs::path abs_path = fs::absolute(path, e2);
  if (e1 || e2 || path.empty()) return false;
  // Normalising folds ".." first, so "/c/A/../B/x" is judged as "/c/B/x" and fails for the folder
  // "/c/A".
  if (!inside(abs_folder.lexically_normal(), abs_path.lexically_normal())) return false;
  // Resolves links in the part that exists, so a file not yet created can be tested too. A link
  // inside the folder that leads elsewhere fails here. The folder is resolved as well, since it
  // may itself be reached through a link.
  const fs::path real_folder = fs::weakly_canonical(abs_folder, e1);
  const fs::path real_path = fs::weakly_canonical(abs_path, e2);
  if (e1 || e2) return false;
  return inside(real_folder, real_path);
}

std::optional<Fingerprint> fingerprint(const fs::path& path) {
  struct stat st {};
  // `stat` follows links, so a link to a regular file is measured by its target, while a directory
  // gives none.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Fingerprint fp;
  fp.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 is negative and would wrap to a huge unsigned number, so the field keeps
  // its default instead.
  if (st.st_mtim.tv_sec >= 0) {
    // Cut down to whole milliseconds: 5 s and 123456789 ns give 5123.
    fp.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
  }
  return fp;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  auto size_a = fs::file_size(a, ea);
  auto size_b = fs::file_size(b, eb);
  // Different sizes settle the answer without reading. An error also gives false, so true is
  // returned only after a full comparison.
  if (ea || eb || size_a != size_b) return false;
  kernel::fs::UniqueFd fa = open_read(a);
  kernel::fs::UniqueFd fb = open_read(b);
  if (!fa.valid() || !fb.valid()) return false;
  auto buf_a = std::make_unique<char[]>(kCompareChunk);
  auto buf_b = std::make_unique<char[]>(kCompareChunk);
  while (true) {
    auto n = read_full(fa.get(), buf_a.get(), kCompareChunk);
    if (!n) return false;
    // Asks the second file for exactly what the first gave. At the first one's end it asks for one
    // byte more, which shows whether the second has grown since the sizes were taken.
    auto m = read_full(fb.get(), buf_b.get(), *n == 0 ? 1 : *n);
    if (!m || *m != *n) return false;
    if (*n == 0) return true;
    if (!std::equal(buf_a.get(), buf_a.get() + *n, buf_b.get())) return false;
  }
}

IoResult<void> write_durable(const fs::path& path, std::string_view bytes) {
  if (auto folder = folder_for(path); !folder) return std::unexpected(folder.error());
  auto written = kernel::fs::write_durable(path, bytes, kDocumentMode);
  if (!written) return std::unexpected(IoError{written.error().code, std::move(written.error().message)});
  return {};
}

IoResult<std::uint64_t> copy_durable(const fs::path& from, const fs::path& to) {
  if (auto folder = folder_for(to); !folder) return std::unexpected(folder.error());
  auto copied = kernel::fs::copy_durable(from, to, kDocumentMode);
  if (!copied) return std::unexpected(IoError{copied.error().code, std::move(copied.error().message)});
  return *copied;
}

IoResult<DurableWriter> DurableWriter::open(fs::path path) {
  auto tmp = temporary_for(path);
  if (!tmp) return std::unexpected(tmp.error());
  // `O_EXCL` makes the call fail if the name already exists, so no other file is reused or
  // truncated.
  kernel::fs::UniqueFd fd(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return std::unexpected(os_error(errno, "не создали", *tmp));
  return DurableWriter(std::move(path), std::move(*tmp), std::move(fd));
}

// The source is marked done, so its destructor does not delete the temporary file that now belongs
// to the new object.
DurableWriter::DurableWriter(DurableWriter&& other) noexcept
    : path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      writeback_from_(other.writeback_from_),
      writeback_held_(other.writeback_held_),
      done_(std::exchange(other.done_, true)) {}

DurableWriter::~DurableWriter() {
  fd_.close();
  // Without a successful finish the temporary file goes and the target stays as it was.
  if (!done_) ::unlink(tmp_.c_str());
}

IoResult<void> DurableWriter::write(std::string_view bytes) {
  if (!fd_.valid()) return std::unexpected(IoError{std::make_error_code(std::errc::bad_file_descriptor), "файл закрыт"});
  if (int err = kernel::fs::write_all(fd_.get(), bytes); err != 0) return std::unexpected(os_error(err, "не записали", tmp_));
  size_ += bytes.size();
#ifdef __linux__
  // Starts sending the new bytes to disk early, so the final flush has less left to do. With a
  // step of 8, two writes of 5 bytes trigger it once, for all 10. It neither waits nor makes
  // anything durable, so its result is ignored and `fsync` decides.
  if (!writeback_held_ && size_ - writeback_from_ >= kWritebackStep) {
    (void)::sync_file_range(fd_.get(), static_cast<off_t>(writeback_from_), static_cast<off_t>(size_ - writeback_from_),
                            SYNC_FILE_RANGE_WRITE);
    writeback_from_ = size_;
  }
#endif
  return {};
}

IoResult<void> DurableWriter::finish() {
  if (!fd_.valid()) return std::unexpected(IoError{std::make_error_code(std::errc::bad_file_descriptor), "файл закрыт"});
  // The descriptor leaves the object whatever the outcome, so finishing works once: after a
  // failure, another call or a `write` reports a closed file.
  kernel::fs::UniqueFd fd(std::move(fd_));
  auto done = finish_durable(fd, tmp_, path_);
  if (done) done_ = true;
  return done;
}

// As `finish`, but without flushing the folder: the content is on disk, yet a power cut may still
// undo the rename.
IoResult<void> DurableWriter::finish_passing() {
  if (!fd_.valid()) return std::unexpected(IoError{std::make_error_code(std::errc::bad_file_descriptor), "файл закрыт"});
  kernel::fs::UniqueFd fd(std::move(fd_));
  auto done = finish_durable(fd, tmp_, path_, false);
  if (done) done_ = true;
  return done;
}

// --- Names -------------------------------------------------------------------------------------

namespace {

// Refuses separators and other characters Windows forbids in names, control characters, and the
// invisible direction marks that can make a name display in another order than it is stored.
bool refused_char(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
    case 0x200E: case 0x200F:
      return true;
    default:
      break;
  }
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Windows drops trailing dots and spaces, so a name ending in them would not match its file there.
std::string_view trim_dots_spaces_end(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) out.push_back(kernel::text::next_code_point(s, pos));
  return out;
}

// Windows reserves these names whatever the case or extension: "nul.tar.gz" has the stem "nul",
// and "com1 .txt" becomes "COM1" once trimmed.
bool reserved_device(std::string_view base) {
  std::string_view stem = base.substr(0, base.find('.'));
  // White space at the end only.
  std::u32string cps = code_points(stem);
  while (!cps.empty() && kernel::text::is_white_space(cps.back())) cps.pop_back();
  std::string trimmed;
  for (char32_t c : cps) kernel::text::append_utf8(trimmed, c);
  std::u32string upper = code_points(kernel::text::to_upper(trimmed));
  auto is = [&](std::u32string_view word) { return upper == word; };
  if (is(U"CON") || is(U"PRN") || is(U"AUX") || is(U"NUL") || is(U"CONIN$") || is(U"CONOUT$")) return true;
  // Counted in code points, not bytes: "COM¹" takes five bytes but four code points.
  if (upper.size() != 4) return false;
  std::u32string_view head(upper.data(), 3);
  if (head != U"COM" && head != U"LPT") return false;
  char32_t d = upper[3];
  // The superscripts ¹, ² and ³ count as device digits as well.
  return (d >= U'0' && d <= U'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
}

}  // namespace

std::string safe_file_name(std::string_view name, std::string_view attachment_id) {
  std::string mapped;
  mapped.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = kernel::text::next_code_point(name, pos);
    if (refused_char(c)) {
      mapped.push_back('_');
    } else {
      kernel::text::append_utf8(mapped, c);
    }
  }
  // Trimmed after the mapping: "a/b?.doc. " becomes "a_b_.doc".
  std::string base(trim_dots_spaces_end(kernel::text::trim_white(mapped)));
  // The attachment id stands in when nothing usable is left.
  if (base.empty() || base == "." || base == ".." || reserved_device(base)) return std::string(attachment_id);
  if (base.size() <= kMaxFileNameBytes) return base;

  std::string_view ext;
  if (std::size_t dot = base.rfind('.'); dot != std::string::npos) {
    std::string_view candidate = std::string_view(base).substr(dot);
    // The length includes the dot. A tail that is too short, too long or has a space is treated as
    // part of the name and may be cut.
    if (candidate.size() >= kMinExtBytes && candidate.size() <= kMaxExtBytes &&
        candidate.find(' ') == std::string_view::npos) {
      ext = candidate;
    }
  }
  std::string_view body = std::string_view(base).substr(0, base.size() - ext.size());
  std::size_t taken = 0;
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t next = pos;
    (void)kernel::text::next_code_point(body, next);
    // Stops on a whole code point, so no character is split. With a limit of 10 and ".docx" taking
    // 5 bytes, a body of two-byte letters keeps two of them, 4 bytes.
    if (next + ext.size() > kMaxFileNameBytes) break;
    pos = next;
    taken = next;
  }
  // The cut may have landed just after a dot or space, so the end is trimmed again.
  std::string_view kept = trim_dots_spaces_end(body.substr(0, taken));
  if (kept.empty()) return std::string(attachment_id);
  return std::string(kept) + std::string(ext);
}

kernel::Task<IoResult<std::uint64_t>> copy_durable_off(std::filesystem::path from, std::filesystem::path to) {
  // The job owns both paths, so it does not depend on the coroutine's parameters while it runs.
  auto job = [from = std::move(from), to = std::move(to)] { return copy_durable(from, to); };
  // An exception from running the job becomes an ordinary error result, so callers have one kind
  // of failure to handle.
  try {
    co_return co_await kernel::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(IoError{std::make_error_code(std::errc::io_error), e.what()});
  }
}

std::optional<std::string_view> office_type(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Takes what follows the last dot, in lower case: "Plan.v2.DOCX" gives "docx". A name ending in
  // a dot gives an empty extension, which matches no row.
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) c = kernel::text::ascii_lower(c);
  struct Row {
    std::string_view ext;
    std::string_view type;
  };
  // The types are static literals, so the returned view stays valid after `file_name` is gone.
  static constexpr std::array<Row, 9> kTypes{{
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
  }};
  for (const Row& r : kTypes) {
    if (r.ext == ext) return r.type;
  }
  return std::nullopt;
}

}  // namespace q7::docs
