// Attachment content to the node: one streamed multipart request for small files (or when the node
// cannot take chunks), resumable chunks named by the content hash for the rest.
#include "kernel/digest.h"
#include "kernel/form_reader.h"
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/uuid.h"
#include "sync/node/http_remote.h"
#include "sync/node/node_path.h"
#include "sync/node/wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

namespace q7::sync::node {

namespace json = kernel::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadLog = "q7_sync::http";
constexpr std::string_view kStorageFull = "на сервере закончилось место в хранилище";
// Hex characters of the operation id's hash in a multipart boundary: 128 bits, as a random UUID has.
constexpr std::size_t kBoundaryHashChars = 32;

std::error_code last_error() {
  return {errno, std::generic_category()};
}

using Fd = kernel::fs::UniqueFd;

// Exactly `length` bytes of the file from `offset`; a short file is an error.
std::expected<std::string, std::error_code> read_range(int fd, std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  if (auto read = kernel::fs::pread_exact(fd, bytes, offset); !read) return std::unexpected(read.error());
  return bytes;
}

std::expected<Fd, std::error_code> open_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  return fd;
}

// The multipart body of the whole upload: the part's head, the file read piece by piece on the
// blocking pool, the closing boundary. Its length is known in advance, so it is declared.
class MultipartFile final : public kernel::BodyStream {
 public:
  MultipartFile(fs::path file, std::uint64_t size, std::string head, std::string tail)
      : state_(std::make_shared<State>(std::move(file), size)),
        head_(std::move(head)),
        tail_(std::move(tail)) {}

  kernel::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    switch (stage_) {
      case Stage::Head:
        stage_ = Stage::File;
        co_return std::optional<std::string>(head_);
      case Stage::File: {
        if (state_->offset < state_->size) {
          auto job = [state = state_]() { return state->read_piece(); };
          auto piece = co_await kernel::blocking(std::move(job));
          if (!piece) co_return std::unexpected(piece.error().message());
          co_return std::optional<std::string>(std::move(*piece));
        }
        stage_ = Stage::Done;
        co_return std::optional<std::string>(tail_);
      }
      case Stage::Done:
        break;
    }
    co_return std::optional<std::string>();
  }

  std::optional<std::uint64_t> size_hint() const override {
    return head_.size() + state_->size + tail_.size();
  }

 private:
  struct State {
    State(fs::path p, std::uint64_t s) : path(std::move(p)), size(s) {}
    std::expected<std::string, std::error_code> read_piece() {
      if (fd.get() < 0) {
        auto opened = open_file(path);
        if (!opened) return std::unexpected(opened.error());
        fd = std::move(*opened);
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kUploadStreamPiece, size - offset));
      auto bytes = read_range(fd.get(), offset, n);
      if (bytes) offset += n;
      return bytes;
    }
    fs::path path;
    std::uint64_t size;
    std::uint64_t offset = 0;
    Fd fd;
  };
  enum class Stage { Head, File, Done };

  std::shared_ptr<State> state_;
  std::string head_;
  std::string tail_;
  Stage stage_ = Stage::Head;
};

std::optional<std::int64_t> version_in(const json::Json& body, std::string_view key) {
  const json::Json* holder = json::find(body, key);
  if (!holder) return std::nullopt;
  const json::Json* v = json::find(*holder, "version");
  return v ? json::as_i64(*v) : std::nullopt;
}

std::optional<std::int64_t> next_version(const store::Op& op) {
  if (!op.base_version || *op.base_version == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return *op.base_version + 1;
}

// The verdicts both ways of uploading share: 400 and 413 refused, 403 forbidden, 404 gone, 412 a
// clash with the node's version, 507 the node's storage full.
std::optional<PushOutcome> upload_refusal(const kernel::ClientResponse& answer) {
  switch (answer.status) {
    case 400:
    case 413:
      return PushOutcome::Rejected{status_message(answer)};
    case 403:
      return PushOutcome::Forbidden{status_message(answer)};
    case 404:
      return PushOutcome::NotFound{};
    case 412:
      return PushOutcome::Conflict{conflict_version(body_text(answer.body))};
    case 507:
      return PushOutcome::Rejected{std::string(kStorageFull)};
    default:
      return std::nullopt;
  }
}

// The boundary of an operation's multipart body, the same on every send of it: a request sent again
// under the operation's key is then the same bytes, and a node that fingerprints a keyed request sees
// the payload it saw. Hashed, so that any operation id gives the characters a boundary allows; an
// operation without an id (no key is sent) takes a fresh one.
std::string multipart_boundary(const store::Op& op) {
  if (op.op_id.empty()) return "q7-" + kernel::new_uuid_v4();
  return "q7-" + kernel::sha256_hex(op.op_id).substr(0, kBoundaryHashChars);
}

Error retry_error(const kernel::ClientResponse& answer) {
  return Error(error::RetryAfter{retry_after(answer.headers).value_or(kDefaultWaitMs)});
}

}  // namespace

std::string HttpRemote::resumable_path(const store::Op& op, std::string_view hash, bool with_version) const {
  Query query;
  query.add("sha256", hash).add("deviceId", device_id_);
  if (with_version && op.base_version) query.add("expectedVersion", *op.base_version);
  return fmt::format("/v1/attachments/{}/replace/upload{}", encode_component(op.entity_id), query.text());
}

kernel::Task<Result<PushOutcome>> HttpRemote::replace_content(store::Op op, std::optional<fs::path> blob_path,
                                                              TransferFn on_transfer) {
  if (!blob_path) co_return std::unexpected(Error(error::BadRequest{"нет файла"}));
  auto stat_job = [path = *blob_path]() -> std::expected<std::uint64_t, std::error_code> {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(ec);
    return static_cast<std::uint64_t>(size);
  };
  auto size = co_await kernel::blocking(std::move(stat_job));
  if (!size) co_return std::unexpected(Error::from_io(size.error()));

  if (*size <= limits_.whole_upload_limit || no_chunked_replace()) {
    co_return co_await replace_whole(std::move(op), std::move(*blob_path), *size);
  }
  std::optional<std::string> hash = op.blob;
  if (!hash && op.data) hash = str_of(*op.data, "sha256");
  if (!hash || hash->size() != kContentHashLength) {
    co_return co_await replace_whole(std::move(op), std::move(*blob_path), *size);
  }
  co_return co_await replace_resumable(std::move(op), std::move(*blob_path), *size, std::move(*hash),
                                       std::move(on_transfer));
}

kernel::Task<Result<PushOutcome>> HttpRemote::replace_whole(store::Op op, fs::path file, std::uint64_t size) {
  Query query;
  query.add("deviceId", device_id_);
  if (op.base_version) query.add("expectedVersion", *op.base_version);
  auto req = co_await request(
      "POST", fmt::format("/v1/attachments/{}/replace{}", encode_component(op.entity_id), query.text()));
  if (!req) co_return std::unexpected(std::move(req.error()));

  const json::Json data = op.data.value_or(json::Json());
  auto name = str_of(data, "fileName");
  if (!name) name = str_of(data, "originalFileName");
  const std::string boundary = multipart_boundary(op);
  std::string head =
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n\r\n", boundary,
                  kernel::form_quoted_name(name.value_or("file")));
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  req->headers.set("content-type", fmt::format("multipart/form-data; boundary={}", boundary));
  // The node applies a replacement once per key: one sent again after its answer was lost (a crash,
  // a dead connection) is answered as the first was, not applied a second time.
  if (!op.op_id.empty()) req->headers.set("Idempotency-Key", op.op_id);
  req->body = kernel::BodyStreamPtr(
      std::make_shared<MultipartFile>(std::move(file), size, std::move(head), std::move(tail)));
  auto answer = co_await send(std::move(*req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  const std::uint16_t status = answer->status;
  if (is_2xx(status)) {
    std::optional<std::int64_t> version;
    if (auto body = json::parse(answer->body)) {
      if (const json::Json* v = json::find(*body, "version")) version = json::as_i64(*v);
      if (!version) version = version_in(*body, "data");
    }
    if (!version) version = next_version(op);
    co_return PushOutcome::Done{version};
  }
  if (status == 409) co_return PushOutcome::Conflict{conflict_version(body_text(answer->body))};
  if (auto refused = upload_refusal(*answer)) co_return std::move(*refused);
  co_return std::unexpected(status_error(*answer));
}

kernel::Task<Result<PushOutcome>> HttpRemote::replace_resumable(store::Op op, fs::path file,
                                                                std::uint64_t size, std::string hash,
                                                                TransferFn on_transfer) {
  // 1. Ask the node how much of this content it already holds.
  std::uint64_t offset = 0;
  bool fall_back = false;
  {
    auto req = co_await request("GET", resumable_path(op, hash, true));
    if (!req) co_return std::unexpected(std::move(req.error()));
    auto answer = co_await send(std::move(*req));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const std::uint16_t status = answer->status;
    if (is_2xx(status)) {
      auto body = body_json(*answer);
      if (!body) co_return std::unexpected(std::move(body.error()));
      const json::Json* next = json::find(*body, "nextOffset");
      auto at = next ? json::as_u64(*next) : std::nullopt;
      if (at && *at <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        offset = *at;
      } else {
        fall_back = true;
      }
    } else if (status == 403) {
      co_return PushOutcome::Forbidden{status_message(*answer)};
    } else if (status == 404) {
      if (body_text(answer->body).find("ERR_ATTACHMENT_NOT_FOUND") != std::string::npos) {
        co_return PushOutcome::NotFound{};
      }
      fall_back = true;
    } else if (status == 405 || status == 415 || status == 501) {
      fall_back = true;
    } else if (status == 412) {
      co_return PushOutcome::Conflict{conflict_version(body_text(answer->body))};
    } else if (status == 429) {
      co_return std::unexpected(retry_error(*answer));
    } else {
      co_return std::unexpected(status_error(*answer));
    }
  }
  if (fall_back) {
    log::info(kUploadLog, "узел не умеет кусочную замену — файлы уходят целиком");
    set_no_chunked_replace();
    co_return co_await replace_whole(std::move(op), std::move(file), size);
  }

  // 2. A session that claims the whole file without having completed is stale: start over.
  if (offset >= size) {
    if (auto del = co_await request("DELETE", resumable_path(op, hash, false))) {
      (void)co_await send(std::move(*del));
    }
    offset = 0;
  }

  // 3. Chunks until the node says the upload is complete.
  auto open_job = [path = file]() { return open_file(path); };
  auto opened = co_await kernel::blocking(std::move(open_job));
  if (!opened) co_return std::unexpected(Error::from_io(opened.error()));
  auto fd = std::make_shared<Fd>(std::move(*opened));
  int corrections = 0;
  for (;;) {
    // The node may move the offset to the end without completing; sending an empty or inverted
    // range then would only loop, so the upload ends here and a later call starts afresh.
    if (offset >= size) {
      co_return PushOutcome::Rejected{
          fmt::format("узел принял {} байт из {}, но не завершил загрузку", offset, size)};
    }
    const std::uint64_t end = std::min(size, offset + limits_.upload_chunk);
    auto read_job = [fd, offset, end]() {
      return read_range(fd->get(), offset, static_cast<std::size_t>(end - offset));
    };
    auto bytes = co_await kernel::blocking(std::move(read_job));
    if (!bytes) co_return std::unexpected(Error::from_io(bytes.error()));

    auto req = co_await request("PUT", resumable_path(op, hash, true));
    if (!req) co_return std::unexpected(std::move(req.error()));
    req->headers.set("content-type", "application/octet-stream");
    req->headers.set("content-range", fmt::format("bytes {}-{}/{}", offset, end - 1, size));
    req->body = std::move(*bytes);
    auto answer = co_await send(std::move(*req));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto node_offset = upload_offset(answer->headers);
    const std::uint16_t status = answer->status;

    if (is_2xx(status)) {
      auto body = body_json(*answer);
      if (!body) co_return std::unexpected(std::move(body.error()));
      if (json::get_str(*body, "state") == std::optional<std::string_view>("COMPLETE")) {
        auto version = version_in(*body, "attachment");
        co_return PushOutcome::Done{version ? version : next_version(op)};
      }
      std::uint64_t moved = end;
      const json::Json* next = json::find(*body, "nextOffset");
      if (auto at = next ? json::as_u64(*next) : std::nullopt) {
        moved = *at;
      } else if (node_offset) {
        moved = *node_offset;
      }
      // An answer that does not move forward is a correction by the node, and counts as one.
      if (moved <= offset && ++corrections > kUploadResyncs) {
        co_return PushOutcome::Rejected{status_message(*answer)};
      }
      offset = moved;
      if (on_transfer) on_transfer(transfer_state(offset, hash, size));
      continue;
    }
    switch (status) {
      case 409:
        if (node_offset && corrections < kUploadResyncs) {
          ++corrections;
          offset = std::min(size, *node_offset);
          continue;
        }
        co_return PushOutcome::Rejected{status_message(*answer)};
      case 422:
        co_return PushOutcome::Rejected{status_message(*answer)};
      case 429:
        co_return std::unexpected(retry_error(*answer));
      default:
        break;
    }
    if (auto refused = upload_refusal(*answer)) co_return std::move(*refused);
    co_return std::unexpected(status_error(*answer));
  }
}

}  // namespace q7::sync::node
