// Digests of blob files and the names they give: the running SHA-256, the digest of a file, and the
// texts that may name a blob or a partial download.
#include "sync/blobs/blob_store.h"

#include "kernel/text.h"
#include "sync/blobs/blob_files.h"
#include "sync/blobs/limits.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

namespace q7::sync::blobs {
namespace stdfs = std::filesystem;
using namespace detail;

namespace {

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

}  // namespace

// A running SHA-256.
struct detail::Sha256 {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};

  bool start() { return ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1; }
  void update(std::span<const char> bytes) { EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()); }
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    return hex(std::span<const unsigned char>(digest.data(), len));
  }
};

Hasher::Hasher() : sha_(std::make_unique<detail::Sha256>()) {
  if (!sha_->start()) sha_.reset();
}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::span<const char> bytes) {
  if (sha_) sha_->update(bytes);
  size_ += bytes.size();
}

Blob Hasher::finish() {
  // A context that could not start never matches any expected digest nor names a file.
  Blob out{sha_ ? sha_->finish() : std::string(), size_, {}};
  sha_.reset();
  return out;
}

Result<Blob> hash_file(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  detail::Sha256 hasher;
  if (!hasher.start()) return std::unexpected(errno_error(ENOMEM));
  std::vector<char> buffer(kHashBuffer);
  std::uint64_t size = 0;
  for (;;) {
    auto n = read_some(fd.get(), buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(std::span<const char>(buffer.data(), *n));
    size += *n;
  }
  return Blob{hasher.finish(), size, {}};
}

bool is_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex_digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex_digit) return false;
  }
  return true;
}

std::string safe_name(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  std::size_t pos = 0;
  while (pos < key.size()) {
    const char c = key[pos];
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (kept) {
      out.push_back(c);
      ++pos;
    } else {
      // One "_" per character: a multi-byte character (or an invalid run) is one character.
      (void)kernel::text::next_code_point(key, pos);
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace q7::sync::blobs
