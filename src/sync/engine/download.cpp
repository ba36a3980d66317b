// Attachment contents from the node into the blob store, in ranged pieces appended to a partial file
// that survives errors and restarts; the finished file is placed under its digest. The digest grows
// with the file: each piece is written and flushed on one pool thread and hashed on another while the
// next piece arrives, so the file is never read again (a resumed download reads its earlier part once). A piece
// that comes without its range, or a file that does not reach the size the node announced, never
// becomes the content: the size (and the digest when known) is checked before the file is stored.
// Such faults of one file's answer come back as BadRequest, apart from the node's own failing statuses.
#include "kernel/digest.h"
#include "kernel/log.h"
#include "kernel/optional_view.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "sync/engine/constants.h"
#include "sync/engine/engine.h"
#include "sync/node/limits.h"
#include "sync/node/wire.h"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <span>

namespace q7::sync::engine {

namespace {

// Letters and digits stay; every other byte is "-" and two upper-case hex digits, so the encoding
// is reversible and "-" never starts anything else. Too long a result becomes "-H" and the SHA-256
// of the value, which no ordinary encoding can produce.
std::string encode_part(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("-{:02X}", c);
    }
  }
  if (out.size() > kPartialIdMax) out = "-H" + kernel::sha256_hex(value);
  return out;
}

// The number after the last "/" of a "content-range" value.
std::optional<std::uint64_t> range_total(const kernel::Headers& headers) {
  auto h = headers.get("content-range");
  if (!h || !kernel::text::visible_ascii(*h)) return std::nullopt;
  const auto slash = h->rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return node::parse_unsigned(h->substr(slash + 1));
}

std::optional<std::string> visible_header(const kernel::Headers& headers, std::string_view name, bool trim) {
  auto h = headers.get(name);
  if (!h || !kernel::text::visible_ascii(*h)) return std::nullopt;
  std::string_view v = *h;
  if (trim) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  }
  return std::string(v);
}

// The start of a failing answer's body, for its error text; a broken read keeps what came.
kernel::Task<std::string> failing_body(node::DownloadPiece& piece) {
  std::string body;
  if (!piece.body) co_return body;
  while (body.size() < 4096) {
    auto chunk = co_await piece.body->next();
    if (!chunk || !*chunk) break;
    body += **chunk;
  }
  co_return body;
}

// The body of a piece frame by frame, as the node client's reader does, except that more than `limit`
// bytes end the read: a node that keeps sending past what was asked would otherwise fill the memory.
// None when the limit was passed.
kernel::Task<Result<std::optional<std::string>>> read_bounded(node::DownloadPiece& piece, const std::string& id,
                                                              std::uint64_t limit) {
  using Out = Result<std::optional<std::string>>;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, node::kDownloadBufferCap)));
  if (!piece.body) co_return Out(std::move(bytes));
  for (;;) {
    auto chunk = co_await piece.body->next();
    if (!chunk) {
      if (piece.status == 206 && !bytes.empty()) {
        log::debug(kHttpLogTarget, fmt::format("скачивание {}: обрыв посреди куска, принято {} байт", id, bytes.size()));
        co_return Out(std::move(bytes));
      }
      co_return Out(std::unexpect, Error(error::Offline{}));
    }
    if (!*chunk) co_return Out(std::move(bytes));
    if (bytes.size() + (*chunk)->size() > limit) co_return Out(std::nullopt);
    bytes += **chunk;
  }
}

Error overrun(std::uint64_t got, std::uint64_t announced) {
  return Error(error::Server{kContentOverrunStatus, fmt::format("{}: {} байт из {}", kContentOverrunText, got, announced)});
}

template <class F>
kernel::Task<std::invoke_result_t<F&, const blobs::BlobStore&>> on_pool(const BlockingStore& store, F job) {
  using R = std::invoke_result_t<F&, const blobs::BlobStore&>;
  std::string failure;
  auto with_blobs = [job = std::move(job)](store::Store&, const blobs::BlobStore& blobs) mutable {
    return job(blobs);
  };
  try {
    co_return co_await store.blocking(std::move(with_blobs));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return R(std::unexpect, Error(error::BadRequest{fmt::format("фоновая запись: {}", failure)}));
}

// A job on the blocking pool started now and awaited later, so that the engine receives the next
// piece meanwhile. Dropped unawaited (the download ended early), it waits for the job: nothing keeps
// writing a partial file that the next attempt may already read.
class Started {
 public:
  // `job(const blobs::BlobStore&)` runs on the blocking pool.
  template <class F>
  Started(const BlockingStore& store, F job) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    done_ = promise->get_future();
    store.blocking_detached([promise, job = std::move(job)](store::Store&, const blobs::BlobStore& blobs) mutable {
      try {
        promise->set_value(job(blobs));
      } catch (const std::exception& e) {
        promise->set_value(std::unexpected(Error(error::BadRequest{fmt::format("фоновая запись: {}", e.what())})));
      }
    });
  }
  Started(Started&&) = default;
  Started& operator=(Started&&) = delete;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (done_.valid()) done_.wait();
  }

  kernel::Task<Result<void>> result() {
    auto wait = [done = std::move(done_)]() mutable { return done.get(); };
    co_return co_await kernel::blocking(std::move(wait));
  }

 private:
  std::future<Result<void>> done_;
};

// The writes of one piece: its bytes to the partial file (flushed) and into the running digest, side
// by side.
struct PieceWrites {
  std::optional<Started> written;
  std::optional<Started> hashed;

  // Both finished; the first failure.
  kernel::Task<Result<void>> settle() {
    Result<void> out;
    for (auto* job : {&written, &hashed}) {
      if (!*job) continue;
      auto r = co_await (*job)->result();
      job->reset();
      if (!r && out) out = std::move(r);
    }
    co_return out;
  }
};

kernel::Task<void> drop_partial(const BlockingStore& store, const std::string& key) {
  co_await store.blocking([&](store::Store&, const blobs::BlobStore& blobs) { blobs.drop_partial(key); });
}

}  // namespace

bool content_overrun(const Error& e) {
  const auto* s = e.get<error::Server>();
  return s && s->status_code == kContentOverrunStatus && s->body.starts_with(kContentOverrunText);
}

std::string partial_id_part(std::string_view attachment_id) {
  return encode_part(attachment_id);
}

std::string partial_key(std::string_view attachment_id, std::string_view version) {
  return fmt::format("{}@{}", encode_part(attachment_id), encode_part(version));
}

kernel::Task<Result<Engine::Downloaded>> Engine::download_blob_versioned(std::string id,
                                                                         std::optional<std::string> version,
                                                                         std::optional<std::string> sha256) {
  const std::string version_text = version.value_or(std::string(kLatestVersion));
  const std::string key = partial_key(id, version_text);
  std::uint64_t offset = co_await store_.blocking([&](store::Store&, const blobs::BlobStore& blobs) {
    blobs.drop_partials_except(partial_id_part(id), key);
    return blobs.partial_len(key);
  });
  // Shared with the pool jobs that feed it, one at a time.
  auto hasher = std::make_shared<blobs::Hasher>();
  if (offset > 0) {
    auto resume = [key, offset, hasher](const blobs::BlobStore& blobs) { return blobs.hash_partial(key, offset, *hasher); };
    if (auto ok = co_await on_pool(store_, std::move(resume)); !ok) {
      co_await drop_partial(store_, key);
      offset = 0;
      hasher = std::make_shared<blobs::Hasher>();
    }
  }
  PieceWrites pending;

  auto remote = remote_;
  auto prepared = co_await remote->download(id);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  node::ContentDownload& download = **prepared;

  std::optional<std::uint64_t> first_total;
  std::optional<std::string> version_seen;
  for (bool first_piece = true;; first_piece = false) {
    std::uint64_t last = offset + node::kDownloadPiece - 1;
    auto piece = co_await download.piece(offset, last);
    if (!piece) co_return std::unexpected(std::move(piece.error()));

    std::string bytes;
    std::uint64_t total = offset;
    std::optional<std::string> piece_version;
    bool answered = true;
    if (piece->status == 416) {
      const auto announced = range_total(piece->headers);
      if (announced && *announced > offset) {
        last = *announced - 1;
        piece = co_await download.piece(offset, last);
        if (!piece) co_return std::unexpected(std::move(piece.error()));
      } else {
        // Nothing is left to fetch.
        answered = false;
        total = announced.value_or(offset);
        piece_version = version;
      }
    }
    if (answered) {
      const std::uint16_t status = piece->status;
      if (status == 404) co_return std::unexpected(Error(error::NotFound{id}));
      if (status == 409 || status == 503)
        co_return std::unexpected(Error(error::Server{503, "содержимое ещё не готово"}));
      if (status == 410) co_return std::unexpected(Error(error::Server{410, "ERR_ATTACHMENT_CONTENT_GONE"}));
      if (!node::is_2xx(status)) {
        const std::string body = co_await failing_body(*piece);
        co_return std::unexpected(node::status_error(status, body));
      }
      const auto header_version = visible_header(piece->headers, "x-attachment-version", true);
      const auto etag = visible_header(piece->headers, "etag", false);
      const auto announced = range_total(piece->headers);
      if (status == 206 && !announced) {
        // Without its range a piece cannot tell how much of the file is still missing. The fault is
        // this file's answer, not the node's health: the caller skips the file, not the whole pass.
        co_return std::unexpected(Error(error::BadRequest{"узел ответил куском без content-range"}));
      }
      if (status == 206) {
        // Never more than was asked, nor past the end the node itself announced.
        const std::uint64_t asked = last - offset + 1;
        auto read = co_await read_bounded(*piece, id, asked);
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (!*read || offset + (*read)->size() > *announced) {
          co_await drop_partial(store_, key);
          co_return std::unexpected(overrun(offset + (*read ? (*read)->size() : asked + 1), *announced));
        }
        bytes = std::move(**read);
        total = *announced;
        piece_version = header_version ? header_version : version ? version : etag;
      } else if (offset == 0) {
        auto read = co_await node::read_piece(*piece, id);
        if (!read) co_return std::unexpected(std::move(read.error()));
        bytes = std::move(*read);
        total = announced.value_or(offset + bytes.size());
        if (total < bytes.size()) {
          co_return std::unexpected(overrun(bytes.size(), total));
        }
        piece_version = header_version ? header_version : version ? version : etag;
      } else {
        // The node ignored the range and sent the whole file.
        auto read = co_await node::read_piece(*piece, id);
        if (!read) co_return std::unexpected(std::move(read.error()));
        total = read->size();
        bytes = read->size() > offset ? read->substr(static_cast<std::size_t>(offset)) : std::string();
        piece_version = header_version ? header_version : version;
      }
    }

    // The previous piece is on disk and in the digest before anything looks at the file again.
    if (auto ok = co_await pending.settle(); !ok) co_return std::unexpected(std::move(ok.error()));
    if ((version && piece_version != version) || (!first_piece && first_total != total)) {
      co_await drop_partial(store_, key);
      co_return std::unexpected(Error(error::Server{409, "версия файла сменилась во время скачивания"}));
    }
    first_total = total;
    if (piece_version) version_seen = piece_version;
    if (bytes.empty()) break;

    const std::uint64_t length = bytes.size();
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    pending.written.emplace(store_, [key, offset, shared](const blobs::BlobStore& blobs) -> Result<void> {
      return blobs.append_partial(key, offset, std::string_view(*shared));
    });
    pending.hashed.emplace(store_, [hasher, shared](const blobs::BlobStore&) -> Result<void> {
      hasher->update(std::span<const char>(shared->data(), shared->size()));
      return {};
    });
    offset += length;
    if (offset >= total) break;
  }
  if (auto ok = co_await pending.settle(); !ok) co_return std::unexpected(std::move(ok.error()));

  if (first_total && offset != *first_total) {
    // More than announced cannot be trusted at all; less can be resumed later.
    if (offset > *first_total) {
      co_await drop_partial(store_, key);
      co_return std::unexpected(overrun(offset, *first_total));
    }
    co_return std::unexpected(
        Error(error::BadRequest{fmt::format("узел отдал {} байт из {}", offset, *first_total)}));
  }
  auto finish = [key, sha256, hasher](const blobs::BlobStore& blobs) -> Result<blobs::Blob> {
    return blobs.finish_partial_hashed(key, hasher->finish(),
                                       kernel::optional_view(sha256));
  };
  auto blob = co_await on_pool(store_, std::move(finish));
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  co_return Downloaded{std::move(*blob), std::move(version_seen)};
}

}  // namespace q7::sync::engine
