#include "localapi/support_bundle.h"

#include "kernel/fs.h"
#include "kernel/text.h"
#include "localapi/support_constants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

namespace q7::localapi::support {

namespace fs = std::filesystem;

namespace {

// The archive of no entry: its end record alone.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// The last `kLogTailBytes` of a regular file as it stands when it is opened; none when it cannot be
// read. Only the tail is read, so a huge log costs no more memory than a small one.
std::optional<std::string> read_tail(const fs::path& path) {
  // Non-blocking, so a pipe that happens to end in ".log" cannot hold the report up.
  kernel::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t from = size > kLogTailBytes ? size - kLogTailBytes : 0;
  bool failed = false;
  std::string out;
  out.resize_and_overwrite(static_cast<std::size_t>(size - from), [&](char* buf, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd.get(), buf + got, want - got, static_cast<off_t>(from + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;  // cut short meanwhile: what is there is the file's state now
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (failed) return std::nullopt;
  return out;
}

std::string zip_message(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Writes the archive into a growing byte array. libzip compresses at close only, so every entry is
// added and closed on its own: the archive is reopened from the array, the entries already written
// are copied over as they are, and only one log's text is held at a time.
class ZipWriter {
 public:
  ZipWriter() = default;
  ~ZipWriter() {
    if (source_) zip_source_free(source_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  std::expected<void, BundleError> start() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!source_) return std::unexpected(BundleError{zip_message(&error)});
    zip_error_fini(&error);
    return {};
  }

  std::expected<void, BundleError> add(const std::string& name, const std::string& text) {
    zip_error_t error;
    zip_error_init(&error);
    // The archive takes a reference of the array for itself and gives it back at close.
    zip_source_keep(source_);
    zip_t* archive = zip_open_from_source(source_, entries_ == 0 ? ZIP_TRUNCATE : 0, &error);
    if (!archive) {
      zip_source_free(source_);
      return std::unexpected(BundleError{zip_message(&error)});
    }
    zip_error_fini(&error);
    auto fail = [archive] {
      BundleError e{zip_strerror(archive)};
      zip_discard(archive);
      return std::unexpected(std::move(e));
    };
    zip_source_t* data = zip_source_buffer(archive, text.data(), text.size(), 0);
    if (!data) return fail();
    zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      return fail();
    }
    const auto at = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0) return fail();
    if (zip_file_set_dostime(archive, at, kEntryDosTime, kEntryDosDate, 0) != 0) return fail();
    if (zip_close(archive) != 0) return fail();
    ++entries_;
    return {};
  }

  std::expected<std::string, BundleError> finish() {
    if (entries_ == 0) return std::string(kEmptyArchive);
    auto fail = [this] {
      BundleError e{zip_error_strerror(zip_source_error(source_))};
      return std::unexpected(std::move(e));
    };
    if (zip_source_open(source_) != 0) return fail();
    std::string out;
    bool ok = zip_source_seek(source_, 0, SEEK_END) == 0;
    zip_int64_t size = ok ? zip_source_tell(source_) : -1;
    ok = size >= 0 && zip_source_seek(source_, 0, SEEK_SET) == 0;
    if (ok) {
      out.resize(static_cast<std::size_t>(size));
      zip_int64_t n = zip_source_read(source_, out.data(), out.size());
      ok = n == size;
    }
    if (!ok) {
      auto e = fail();
      zip_source_close(source_);
      return e;
    }
    zip_source_close(source_);
    return out;
  }

 private:
  zip_source_t* source_ = nullptr;
  std::size_t entries_ = 0;
};

}  // namespace

namespace {

bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// Whether a window cookie's value ends with the run of hex digits that begins at `mac`: a "." before
// it, the nonce's hex digits before that, a "." and a decimal digit before them.
bool window_cookie_mac(std::string_view line, std::size_t mac) {
  if (mac < kWindowNonceLength + 3 || line[mac - 1] != '.') return false;
  const std::size_t nonce = mac - 1 - kWindowNonceLength;
  for (std::size_t i = nonce; i < mac - 1; ++i) {
    if (!lower_hex(line[i])) return false;
  }
  return line[nonce - 1] == '.' && line[nonce - 2] >= '0' && line[nonce - 2] <= '9';
}

// Whether the line holds a value of `secrets`: one of the values as it is, a run of exactly
// `kSessionIdLength` lower-case hex digits that names a local session, or a window cookie's value.
bool holds_secret(std::string_view line, const Secrets& secrets) {
  for (const std::string& value : secrets.values) {
    if (value.size() >= kSecretMinLength && line.find(value) != std::string_view::npos) return true;
  }
  for (std::size_t i = 0; i < line.size();) {
    if (!lower_hex(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && lower_hex(line[end])) ++end;
    if (end - i == kWindowMacLength && window_cookie_mac(line, i)) return true;
    if (end - i == kSessionIdLength && secrets.is_session_id && secrets.is_session_id(line.substr(i, end - i))) {
      return true;
    }
    i = end;
  }
  return false;
}

// `clean_line` with a buffer for the folded copy that the caller keeps between lines.
bool clean_line_with(std::string_view line, std::string& folded, const Secrets& secrets) {
  folded.assign(line);
  for (char& c : folded) c = kernel::text::ascii_lower(c);
  for (std::string_view word : kSensitiveWords) {
    if (folded.find(word) != std::string::npos) return false;
  }
  return !holds_secret(line, secrets);
}

}  // namespace

bool clean_line(std::string_view line, const Secrets& secrets) {
  std::string folded;
  return clean_line_with(line, folded, secrets);
}

std::string clean_text(std::string_view tail, const Secrets& secrets) {
  // Valid text (the usual case) is filtered in place; only text with bad bytes is copied first.
  std::string decoded;
  if (!kernel::text::is_valid_utf8(tail)) decoded = kernel::text::lossy_utf8(tail);
  std::string_view rest = decoded.empty() ? tail : std::string_view(decoded);
  std::string out;
  out.reserve(rest.size() + 1);
  std::string folded;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!clean_line_with(line, folded, secrets)) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

std::expected<std::string, BundleError> bundle(const std::vector<fs::path>& folders, const Secrets& secrets) {
  ZipWriter zip;
  if (auto ok = zip.start(); !ok) return std::unexpected(std::move(ok.error()));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::error_code ec;
    fs::directory_iterator it(folders[i], ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != kLogExtension) continue;
      auto tail = read_tail(path);
      if (!tail) continue;
      std::string name = std::to_string(i) + "-" + kernel::text::lossy_utf8(path.filename().native());
      std::string text = clean_text(*tail, secrets);
      tail.reset();
      if (auto ok = zip.add(name, text); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return zip.finish();
}

}  // namespace q7::localapi::support
