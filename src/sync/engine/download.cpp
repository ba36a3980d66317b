// Attachment contents from the node into the blob store, in ranged pieces appended to a partial file
// that survives errors and restarts; the finished file is placed under its digest. The digest grows
// with the file: a piece's bytes go into the file block by block as they arrive, each block written on
// one pool thread and hashed on another while the next arrives, and each piece's end flushed, so the
// file is never read again (a resumed download reads its earlier part once) and no piece is held whole. A piece
// that comes without its range, or a file that does not reach the size the node announced, never
// becomes the content: the size (and the digest when known) is checked before the file is stored.
// Such faults of one file's answer come back as BadRequest, apart from the node's own failing statuses.
#include "kernel/digest.h"
#include "kernel/log.h"
#include "kernel/optional_view.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "sync/engine/constants.h"
#include "sync/engine/download_failures.h"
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

// A whole answer whose body came short of (or past) its declared length: never this file's content.
std::optional<Error> short_of_declared(const kernel::Headers& headers, std::uint64_t got) {
  auto declared = headers.get("content-length");
  if (!declared || headers.contains("transfer-encoding")) return std::nullopt;
  auto length = node::parse_unsigned(*declared);
  if (!length || *length == got) return std::nullopt;
  return Error(error::BadRequest{fmt::format("узел отдал {} байт из {}", got, *length)});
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

// The writes of one block: its bytes to the partial file and into the running digest, side by side.
struct BlockWrites {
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

// The partial file of one download, opened by the first write (cut to where that write starts) and
// shared by the pool jobs that write and flush it, one at a time.
struct PartialFile {
  std::optional<kernel::fs::UniqueFd> fd;
};

// A download's bytes on their way into its partial file: gathered into blocks, each full block written
// (its write-back started at once) on one pool thread and hashed on another while the next block
// arrives, so the file is never read again and no piece is held whole. At most two blocks are held:
// the one gathering and the one being written and hashed. The end of each piece is flushed on the pool
// while the next piece's blocks are written, so the file's length is a safe resume offset.
class PartialPipe {
 public:
  PartialPipe(const BlockingStore& store, std::string key, std::uint64_t offset, std::shared_ptr<blobs::Hasher> hasher)
      : store_(store), key_(std::move(key)), at_(offset), hasher_(std::move(hasher)) {}

  // Gathers the bytes, sending each block that fills up.
  kernel::Task<Result<void>> add(std::string_view bytes) {
    while (!bytes.empty()) {
      if (gathering_->capacity() < kBlock) gathering_->reserve(kBlock);
      const std::size_t take = std::min(bytes.size(), kBlock - gathering_->size());
      gathering_->append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (gathering_->size() == kBlock) {
        if (auto ok = co_await send(); !ok) co_return ok;
      }
    }
    co_return Result<void>();
  }

  // The end of a piece: sends what is gathered and, once it is written, starts the file's flush.
  kernel::Task<Result<void>> end_piece() {
    if (!gathering_->empty()) {
      if (auto ok = co_await send(); !ok) co_return ok;
    }
    if (auto ok = co_await block_.settle(); !ok) co_return ok;
    if (auto ok = co_await flushed(); !ok) co_return ok;
    flush_.emplace(store_, [file = file_](const blobs::BlobStore& blobs) -> Result<void> {
      if (!file->fd) return {};
      return blobs.flush_partial(file->fd->get());
    });
    co_return Result<void>();
  }

  // Every block written and hashed, every flush done; the first failure. The file is closed.
  kernel::Task<Result<void>> settle() {
    auto written = co_await block_.settle();
    auto flush = co_await flushed();
    file_->fd.reset();
    co_return !written ? written : flush;
  }

 private:
  static constexpr std::size_t kBlock = blobs::kWriteBlock;

  kernel::Task<Result<void>> flushed() {
    if (!flush_) co_return Result<void>();
    auto done = co_await flush_->result();
    flush_.reset();
    co_return done;
  }

  kernel::Task<Result<void>> send() {
    if (auto ok = co_await block_.settle(); !ok) co_return ok;
    // The block that came back is gathered into next, unless a job still holds it.
    auto next = spare_ && spare_.use_count() == 1 ? spare_ : std::make_shared<std::string>();
    auto block = std::exchange(gathering_, std::move(next));
    spare_ = block;
    gathering_->clear();
    const std::uint64_t at = std::exchange(at_, at_ + block->size());
    block_.written.emplace(store_, [file = file_, key = key_, at,
                                    block](const blobs::BlobStore& blobs) -> Result<void> {
      if (!file->fd) {
        auto opened = blobs.open_partial(key, at);
        if (!opened) return std::unexpected(std::move(opened.error()));
        file->fd = std::move(*opened);
      }
      return blobs.write_partial(file->fd->get(), at, std::span<const char>(block->data(), block->size()));
    });
    block_.hashed.emplace(store_, [hasher = hasher_, block](const blobs::BlobStore&) -> Result<void> {
      hasher->update(std::span<const char>(block->data(), block->size()));
      return {};
    });
    co_return Result<void>();
  }

  const BlockingStore& store_;
  std::string key_;
  std::shared_ptr<PartialFile> file_ = std::make_shared<PartialFile>();
  std::uint64_t at_;
  std::shared_ptr<blobs::Hasher> hasher_;
  std::shared_ptr<std::string> gathering_ = std::make_shared<std::string>();
  std::shared_ptr<std::string> spare_;
  BlockWrites block_;
  std::optional<Started> flush_;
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
                                                                         std::optional<std::string> sha256,
                                                                         std::optional<std::uint64_t> size) {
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
  PartialPipe pipe(store_, key, offset, hasher);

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
    bool streamed = false;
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
        // Its bytes are read after the checks below, straight into the file.
        streamed = true;
        total = *announced;
        piece_version = header_version ? header_version : version ? version : etag;
      } else if (offset == 0) {
        auto read = co_await node::read_piece(*piece, id);
        if (!read) co_return std::unexpected(std::move(read.error()));
        if (auto short_of = short_of_declared(piece->headers, read->size())) co_return std::unexpected(std::move(*short_of));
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
        if (auto short_of = short_of_declared(piece->headers, read->size())) co_return std::unexpected(std::move(*short_of));
        total = read->size();
        bytes = read->size() > offset ? read->substr(static_cast<std::size_t>(offset)) : std::string();
        piece_version = header_version ? header_version : version;
      }
    }

    if ((version && piece_version != version) || (!first_piece && first_total != total)) {
      // Nothing may still be writing the file it deletes.
      (void)co_await pipe.settle();
      co_await drop_partial(store_, key);
      co_return std::unexpected(Error(error::Server{409, "версия файла сменилась во время скачивания"}));
    }
    first_total = total;
    if (piece_version) version_seen = piece_version;

    std::uint64_t length = bytes.size();
    if (streamed) {
      // Never more than was asked, nor past the end the node itself announced: a node that keeps
      // sending is not read further, and nothing past the end is written.
      const std::uint64_t asked = last - offset + 1;
      length = 0;
      bool past_end = false;
      while (piece->body) {
        auto chunk = co_await piece->body->next();
        if (!chunk) {
          if (length > 0) {
            log::debug(kHttpLogTarget,
                       fmt::format("скачивание {}: обрыв посреди куска, принято {} байт", id, length));
            break;
          }
          co_return std::unexpected(Error(error::Offline{}));
        }
        if (!*chunk) break;
        if (length + (*chunk)->size() > asked) {
          (void)co_await pipe.settle();
          co_await drop_partial(store_, key);
          co_return std::unexpected(overrun(offset + asked + 1, total));
        }
        length += (*chunk)->size();
        past_end = past_end || offset + length > total;
        if (past_end) continue;
        if (auto ok = co_await pipe.add(**chunk); !ok) co_return std::unexpected(std::move(ok.error()));
      }
      if (past_end) {
        (void)co_await pipe.settle();
        co_await drop_partial(store_, key);
        co_return std::unexpected(overrun(offset + length, total));
      }
    } else if (!bytes.empty()) {
      if (auto ok = co_await pipe.add(bytes); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    if (length == 0) break;
    if (auto ok = co_await pipe.end_piece(); !ok) co_return std::unexpected(std::move(ok.error()));
    offset += length;
    if (offset >= total) break;
  }
  // The whole file is on disk, flushed, and in the digest.
  if (auto ok = co_await pipe.settle(); !ok) co_return std::unexpected(std::move(ok.error()));

  if (first_total && offset != *first_total) {
    // More than announced cannot be trusted at all; less can be resumed later.
    if (offset > *first_total) {
      co_await drop_partial(store_, key);
      co_return std::unexpected(overrun(offset, *first_total));
    }
    co_return std::unexpected(
        Error(error::BadRequest{fmt::format("узел отдал {} байт из {}", offset, *first_total)}));
  }
  // The answer must hold the file the node described: its "fileSize" when known, and never nothing
  // at all without it (an empty 200 is what a node cut off before its body gives). The bytes are
  // not kept: asked again, the same answer would come.
  if ((size && offset != *size) || (!size && offset == 0)) {
    co_await drop_partial(store_, key);
    if (offset == 0) co_return std::unexpected(Error(error::BadRequest{std::string(kEmptyContentText)}));
    co_return std::unexpected(Error(error::BadRequest{fmt::format("узел отдал {} байт из {}", offset, *size)}));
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
