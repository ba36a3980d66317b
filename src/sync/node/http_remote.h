// `HttpRemote`: the node client of one account's sync service, over the program's one shared HTTP
// client. Every request carries "X-Device-Id" and, while the session has one, the bearer token of the
// node it is addressed to; addresses are the node's origin joined with a validated path. Transport
// failures become "нет сети" (`Offline`), failing answers `Server` with the status and the start of
// the body; the wire of each operation (feed, snapshot, reads, pushes, recorded writes, content
// uploads whole or in resumable chunks, ranged downloads) lives here, its meaning in `wire.h`.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http_client.h"
#include "sync/node/limits.h"
#include "sync/node/remote.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace q7::sync::node {

template <class T>
using Result = std::expected<T, Error>;

// Where the node is and the token to show it.
class Auth {
 public:
  virtual ~Auth() = default;
  // The node's base address; none without a server (or for the serverless address).
  virtual std::optional<std::string> node_url() const = 0;
  // The current access token together with the node it belongs to; none without one.
  virtual kernel::Task<std::optional<kernel::Bearer>> bearer() = 0;
};

// `Auth` over the kernel session.
class KernelAuth final : public Auth {
 public:
  explicit KernelAuth(std::shared_ptr<kernel::Session> session);
  std::optional<std::string> node_url() const override;
  kernel::Task<std::optional<kernel::Bearer>> bearer() override;

 private:
  std::shared_ptr<kernel::Session> session_;
};

// What the window uploads learnt about the node's chunked replacement.
enum class ChunkedProbe : std::uint8_t { Unknown, Supported, NotSupported };

// Sizes fixed at construction; tests shrink them to keep files small.
struct RemoteLimits {
  std::uint32_t snapshot_depth = kSnapshotDepth;
  std::uint64_t whole_upload_limit = kWholeUploadLimit;
  std::uint64_t upload_chunk = kUploadChunk;
  std::uint64_t page_body_limit = kPageBodyLimit;
  std::uint64_t long_page_bytes = kLongPageBytes;
};

class HttpRemote final : public Remote {
 public:
  HttpRemote(std::string device_id, kernel::Http http, std::shared_ptr<Auth> auth, RemoteLimits limits = {});

  const std::string& device_id() const { return device_id_; }
  const RemoteLimits& limits() const { return limits_; }
  // The feed position of the latest feed page; reported with every push.
  std::int64_t feed_cursor() const { return feed_cursor_.load(std::memory_order_relaxed); }
  void set_feed_cursor(std::int64_t cursor) { feed_cursor_.store(cursor, std::memory_order_relaxed); }
  // Set for good once the node showed it cannot take chunked replacement: contents then go whole.
  bool no_chunked_replace() const { return no_chunked_replace_.load(std::memory_order_relaxed); }
  void set_no_chunked_replace() { no_chunked_replace_.store(true, std::memory_order_relaxed); }
  ChunkedProbe chunked_replace_probe() const { return chunked_probe_.load(std::memory_order_relaxed); }
  void set_chunked_replace_probe(ChunkedProbe p) { chunked_probe_.store(p, std::memory_order_relaxed); }

  // --- Building blocks --------------------------------------------------------------------------

  // The absolute address of a node path (with its query); `Offline` without a node, `BadRequest` for a
  // path that would leave the node.
  Result<std::string> url(std::string_view path) const;
  // A request of `method` on `path` with the device id and, when there is one, the bearer token.
  kernel::Task<Result<kernel::ClientRequest>> request(std::string method, std::string path);
  // Sends and reads the whole answer; transport failures mapped by `net`.
  kernel::Task<Result<kernel::ClientResponse>> send(kernel::ClientRequest request);
  // Sends and reads the whole answer, refusing (`Server` 0) a body longer than `page_body_limit`
  // before more of it is held.
  kernel::Task<Result<kernel::ClientResponse>> send_page(kernel::ClientRequest request);
  // Sends and hands back the answer as soon as its head arrives.
  kernel::Task<Result<kernel::StreamedResponse>> open(kernel::ClientRequest request);

  // --- Remote -----------------------------------------------------------------------------------

  kernel::Task<Result<ChangesResult>> changes(std::int64_t cursor, std::uint32_t limit) override;
  kernel::Task<Result<std::optional<std::int64_t>>> snapshot_cursor() override;
  kernel::Task<Result<SnapshotResult>> snapshot_page(std::uint32_t limit, std::uint64_t offset,
                                                             std::optional<std::string> after) override;
  kernel::Task<Result<std::optional<kernel::json::Json>>> get_json(std::string path) override;
  kernel::Task<Result<std::optional<JsonText>>> get_text(std::string path) override;
  kernel::Task<Result<std::vector<PushOutcome>>> push_batch(std::vector<store::Op> ops) override;
  kernel::Task<Result<PushOutcome>> send_op(store::Op op, TransferFn on_transfer,
                                                    std::optional<std::filesystem::path> blob_path) override;
  kernel::Task<Result<std::unique_ptr<ContentDownload>>> download(std::string attachment_id) override;

  // --- Content upload ---------------------------------------------------------------------------

  // The CONTENT operation's file to the node: whole up to the limit (or once chunks are known not to
  // work), else in resumable chunks named by the content hash.
  kernel::Task<Result<PushOutcome>> replace_content(store::Op op,
                                                            std::optional<std::filesystem::path> blob_path,
                                                            TransferFn on_transfer);
  kernel::Task<Result<PushOutcome>> replace_whole(store::Op op, std::filesystem::path file,
                                                          std::uint64_t size);
  kernel::Task<Result<PushOutcome>> replace_resumable(store::Op op, std::filesystem::path file,
                                                              std::uint64_t size, std::string hash,
                                                              TransferFn on_transfer);
  // "/v1/attachments/{id}/replace/upload?sha256=..&deviceId=..[&expectedVersion=..]".
  std::string resumable_path(const store::Op& op, std::string_view hash, bool with_version) const;

 private:
  kernel::Task<Result<PushOutcome>> recorded_write(store::Op op);

  std::string device_id_;
  kernel::Http http_;
  std::shared_ptr<Auth> auth_;
  RemoteLimits limits_;
  std::atomic<std::int64_t> feed_cursor_{0};
  std::atomic<bool> no_chunked_replace_{false};
  std::atomic<ChunkedProbe> chunked_probe_{ChunkedProbe::Unknown};
};

// --- Answer readers ------------------------------------------------------------------------------

inline bool is_2xx(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The node's answer had a head the client does not read: `Server` with this status and text.
inline constexpr std::uint16_t kUnreadableAnswerStatus = 502;
inline constexpr std::string_view kUnreadableAnswerText = "ответ узла не читается";

// A transport failure: not connected, timed out, broken while sending or reading is `Offline`; a
// request that could not even be built is `Server` 0 with the client's text, the address cut out; an
// answer whose head cannot be read is `Server` 502 "ответ узла не читается", the node being there.
Error net(const kernel::ClientError& e, std::string_view url);
// The body as text, invalid UTF-8 replaced.
std::string body_text(std::string_view body);
// `Server` with the status and the first 300 characters of the body.
Error status_error(std::uint16_t status, std::string_view body);
inline Error status_error(const kernel::ClientResponse& r) {
  return status_error(r.status, r.body);
}
// The body as JSON; not JSON is `Server` 502 "ответ узла не JSON: {}".
Result<kernel::json::Json> body_json(const kernel::ClientResponse& r);
// The body as JSON for reads the engine pages through; not JSON is `Server` 0.
Result<kernel::json::Json> decode_json(const kernel::ClientResponse& r);
// The message of `Forbidden` and `Rejected` outcomes: the display text of the answer's status error.
std::string status_message(const kernel::ClientResponse& r);

// Reads a content piece's body. A 206 piece that breaks off after some bytes keeps them (and says so
// at DEBUG); any other broken read is `Offline`.
kernel::Task<Result<std::string>> read_piece(DownloadPiece& piece, std::string attachment_id);

}  // namespace q7::sync::node
