#include "sync/node/http_remote.h"

#include "kernel/bearer.h"
#include "kernel/json_check.h"
#include "kernel/log.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/time.h"
#include "sync/node/node_path.h"
#include "sync/node/wire.h"
#include "sync/store/sendable.h"

#include <fmt/format.h>

#include <algorithm>

namespace q7::sync::node {

namespace json = kernel::json;

namespace {

constexpr std::string_view kHttpRemoteLog = "q7_sync::http";

// The client's own text without the request's address (and so without its query).
std::string without_address(std::string message, std::string_view url) {
  if (url.empty()) return message;
  for (auto at = message.find(url); at != std::string::npos; at = message.find(url, at)) {
    message.erase(at, url.size());
  }
  return message;
}

// A transport failure mapped onto the sync error type.
template <class T>
Result<T> mapped(std::expected<T, kernel::ClientError> answer, std::string_view address);

// The body as JSON, or `Server` with `status` and the parser's message after `prefix`.
Result<json::Json> parsed_body(const kernel::ClientResponse& r, std::uint16_t status,
                               std::string_view prefix) {
  auto parsed = json::parse(r.body);
  if (!parsed)
    return std::unexpected(Error(error::Server{status, std::string(prefix) + parsed.error().message}));
  return std::move(*parsed);
}

// The version the node gave the entity with its answer to a recorded write: the answer's "version"
// when it is the entity itself (an object with the entity's id), so that later edits of the entity
// build on it. A replayed answer carries the same version as the first.
std::optional<std::int64_t> answered_version(const kernel::ClientResponse& r, std::string_view entity_id) {
  auto parsed = json::parse(r.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Json* id = json::find(*parsed, "id");
  const json::Json* version = json::find(*parsed, "version");
  if (!id || !version || !id->is_string() || id->get_ref<const std::string&>() != entity_id) return std::nullopt;
  auto v = json::as_i64(*version);
  if (!v || *v < 1) return std::nullopt;
  return v;
}

class HttpContentDownload final : public ContentDownload {
 public:
  HttpContentDownload(HttpRemote& remote, kernel::ClientRequest prepared)
      : remote_(remote), prepared_(std::move(prepared)) {}

  kernel::Task<Result<DownloadPiece>> piece(std::uint64_t first, std::uint64_t last) override {
    kernel::ClientRequest copy = prepared_;
    copy.headers.set("range", fmt::format("bytes={}-{}", first, last));
    auto answer = co_await remote_.open(std::move(copy));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return DownloadPiece{answer->status, std::move(answer->headers), std::move(answer->body)};
  }

 private:
  HttpRemote& remote_;
  kernel::ClientRequest prepared_;
};

}  // namespace

// --- Auth ------------------------------------------------------------------------------------------

KernelAuth::KernelAuth(std::shared_ptr<kernel::Session> session) : session_(std::move(session)) {}

std::optional<std::string> KernelAuth::node_url() const {
  auto node = session_->node_url();
  if (!node) return std::nullopt;
  return std::string(node->buffer());
}

kernel::Task<std::optional<kernel::Bearer>> KernelAuth::bearer() {
  auto session = session_;
  co_return co_await session->bearer();
}

// --- Readers ---------------------------------------------------------------------------------------

Error net(const kernel::ClientError& e, std::string_view url) {
  using Kind = kernel::ClientErrorKind;
  // The node answered with a head we do not read: it is there, and may have acted on the request.
  // Read as the gateway failure it is (a write keeps its id, a pull its back-off), never as "нет сети".
  if (e.kind == Kind::BadAnswer) {
    log::warn(kHttpRemoteLog, std::string(kUnreadableAnswerText), {{"error", without_address(e.message, url)}});
    return Error(error::Server{kUnreadableAnswerStatus, std::string(kUnreadableAnswerText)});
  }
  // Not connected (refused, unresolvable, handshake), timed out, or broken on the way: no network.
  // Only a request our side could not build (code 0: refused before the transfer library) is kept
  // as a failure of its own.
  if (e.timed_out || e.kind != Kind::NotSent || e.code != 0) return Error(error::Offline{});
  return Error(error::Server{0, without_address(e.message, url)});
}

namespace {
template <class T>
Result<T> mapped(std::expected<T, kernel::ClientError> answer, std::string_view address) {
  if (!answer) return std::unexpected(net(answer.error(), address));
  return std::move(*answer);
}
}  // namespace

std::string body_text(std::string_view body) {
  return kernel::text::lossy_utf8(body);
}

Error status_error(std::uint16_t status, std::string_view body) {
  return Error(error::Server{status, first_chars(body_text(body), kErrorBodyChars)});
}

Result<json::Json> body_json(const kernel::ClientResponse& r) {
  return parsed_body(r, 502, "ответ узла не JSON: ");
}

namespace {
// The body as text to parse. One text with bytes that are not UTF-8 must not hold up every record
// around it: such bytes are read as U+FFFD (kept in `lossy`), as everywhere else the program takes
// text it cannot decode.
std::string_view readable_body(const kernel::ClientResponse& r, std::string& lossy) {
  if (kernel::text::is_valid_utf8(r.body)) return r.body;
  lossy = kernel::text::lossy_utf8(r.body);
  return lossy;
}

}  // namespace

Result<json::Json> decode_json(const kernel::ClientResponse& r) {
  std::string lossy;
  auto parsed = json::parse(readable_body(r, lossy));
  // The answer's own status: a gateway's HTML page must not read as "no answer at all".
  if (!parsed) return std::unexpected(unparsed_answer(r.status, parsed.error()));
  return std::move(*parsed);
}

std::string status_message(const kernel::ClientResponse& r) {
  return status_error(r).message();
}

kernel::Task<Result<std::string>> read_piece(DownloadPiece& piece, std::string attachment_id) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(kDownloadPiece, kDownloadBufferCap)));
  if (!piece.body) co_return bytes;
  for (;;) {
    auto chunk = co_await piece.body->next();
    if (!chunk) {
      if (piece.status == 206 && !bytes.empty()) {
        log::debug(kHttpRemoteLog, fmt::format("скачивание {}: обрыв посреди куска, принято {} байт",
                                           attachment_id, bytes.size()));
        co_return bytes;
      }
      co_return std::unexpected(Error(error::Offline{}));
    }
    if (!*chunk) co_return bytes;
    bytes += **chunk;
  }
}

// --- HttpRemote ------------------------------------------------------------------------------------

HttpRemote::HttpRemote(std::string device_id, kernel::Http http, std::shared_ptr<Auth> auth,
                       RemoteLimits limits)
    : device_id_(std::move(device_id)), http_(std::move(http)), auth_(std::move(auth)), limits_(limits) {}

Result<std::string> HttpRemote::url(std::string_view path) const {
  auto base = auth_->node_url();
  if (!base) return std::unexpected(Error(error::Offline{}));
  return join_node_url(*base, path);
}

kernel::Task<Result<kernel::ClientRequest>> HttpRemote::request(std::string method, std::string path) {
  (void)http_.client();  // the first request builds the shared client
  auto address = url(path);
  if (!address) co_return std::unexpected(std::move(address.error()));
  kernel::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(*address);
  r.headers.add("X-Device-Id", device_id_);
  auto auth = auth_;
  auto bearer = co_await auth->bearer();
  if (bearer) {
    // The token goes only to the node it was issued by: after an account switch between reading the
    // address and the token, the request is not made at all.
    if (!same_origin(bearer->node.buffer(), r.url)) co_return std::unexpected(Error(error::Offline{}));
    r.headers.add("authorization", fmt::format("Bearer {}", bearer->token));
  }
  co_return r;
}

kernel::Task<Result<kernel::ClientResponse>> HttpRemote::send(kernel::ClientRequest request) {
  auto client = http_.client();
  std::string address = request.url;
  co_return mapped(co_await client->send(std::move(request)), address);
}

kernel::Task<Result<kernel::ClientResponse>> HttpRemote::send_page(kernel::ClientRequest request) {
  const std::uint64_t limit = limits_.page_body_limit;
  auto too_long = [limit] {
    return Error(error::Server{0, fmt::format("ответ узла длиннее {} байт — не читаем", limit)});
  };
  auto opened = co_await open(std::move(request));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  kernel::ClientResponse answer{opened->status, std::move(opened->headers), {}};
  if (!opened->body) co_return answer;
  // Dropping the stream on return cancels the transfer, so the rest of an oversized body is never read.
  kernel::BodyStreamPtr body = std::move(opened->body);
  if (auto declared = body->size_hint(); declared && *declared > limit) {
    co_return std::unexpected(too_long());
  } else if (declared) {
    // Grown piece by piece, a long body would be copied at each doubling, the old copy held beside
    // the new one.
    answer.body.reserve(static_cast<std::size_t>(*declared));
  }
  for (;;) {
    auto chunk = co_await body->next();
    if (!chunk) co_return std::unexpected(Error(error::Offline{}));
    if (!*chunk) break;
    if ((*chunk)->size() > limit - answer.body.size()) co_return std::unexpected(too_long());
    answer.body += **chunk;
  }
  co_return answer;
}

kernel::Task<Result<kernel::StreamedResponse>> HttpRemote::open(kernel::ClientRequest request) {
  auto client = http_.client();
  std::string address = request.url;
  co_return mapped(co_await client->open(std::move(request)), address);
}

kernel::Task<Result<ChangesResult>> HttpRemote::changes(std::int64_t cursor, std::uint32_t limit) {
  const std::string path =
      "/v1/sync/changes" +
      Query().add("deviceId", device_id_).add("cursorSeq", cursor).add("limit", limit).text();
  auto req = co_await request("GET", path);
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto answer = co_await send_page(std::move(*req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status == 409) co_return CursorUnknown{};
  if (answer->status == 429) co_return Wait{retry_after(answer->headers).value_or(kDefaultWaitMs)};
  if (!is_2xx(answer->status)) co_return std::unexpected(status_error(*answer));
  // A full page takes milliseconds to read: on the blocking pool, the runtime's worker goes on
  // answering meanwhile.
  auto read = [response = std::move(*answer), cursor, limit, long_page = limits_.long_page_bytes]() mutable -> Result<ChangePage> {
    if (response.body.size() >= long_page) {
      // Read whole, a long page's entities would take several times its text: only its outline here.
      std::string text = kernel::text::is_valid_utf8(response.body) ? std::move(response.body)
                                                                     : kernel::text::lossy_utf8(response.body);
      return outline_changes(std::move(text), response.status, cursor, limit);
    }
    std::string lossy;
    return read_changes(readable_body(response, lossy), response.status, cursor, limit);
  };
  auto page = co_await kernel::blocking(std::move(read));
  if (!page) co_return std::unexpected(std::move(page.error()));
  set_feed_cursor(page->cursor);
  co_return std::move(*page);
}

kernel::Task<Result<std::optional<std::int64_t>>> HttpRemote::snapshot_cursor() {
  auto req = co_await request("GET", "/v1/sync/cursor" + Query().add("deviceId", device_id_).text());
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto answer = co_await send_page(std::move(*req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!is_2xx(answer->status)) co_return std::unexpected(status_error(*answer));
  auto body = decode_json(*answer);
  if (!body) co_return std::unexpected(std::move(body.error()));
  const json::Json* now = body->is_object() ? json::find(*body, "nowSeq") : nullptr;
  co_return now ? json::as_i64(*now) : std::nullopt;
}

kernel::Task<Result<SnapshotResult>> HttpRemote::snapshot_page(std::uint32_t limit,
                                                                       std::uint64_t offset,
                                                                       std::optional<std::string> after) {
  Query query;
  query.add("limit", limit)
      .add("offset", offset)
      .add("depth", limits_.snapshot_depth)
      .add("includeRelated", "true")
      .add("deviceId", device_id_)
      .add("keyset", "true");
  if (after) query.add("afterId", *after);
  auto req = co_await request("GET", "/v1/sync/full" + query.text());
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto answer = co_await send_page(std::move(*req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status == 429) co_return Wait{retry_after(answer->headers).value_or(kSnapshotWaitMs)};
  const bool keyset = answer->headers.contains("x-sync-keyset");
  if (keyset && answer->status == 410) co_return SnapshotRestart{};
  if (!is_2xx(answer->status)) co_return std::unexpected(status_error(*answer));
  std::optional<std::string> next_after;
  // An empty position would ask for the first page again, so it counts as none.
  if (auto h = answer->headers.get("x-sync-next-after");
      h && !h->empty() && kernel::text::visible_ascii(*h)) {
    next_after = std::string(*h);
  }
  auto read = [response = std::move(*answer), limit, offset, keyset, next_after = std::move(next_after),
               long_page = limits_.long_page_bytes]() mutable -> Result<SnapshotPage> {
    if (response.body.size() >= long_page) {
      // Read whole, a long page's entities would take several times its text: only its outline here.
      std::string text = kernel::text::is_valid_utf8(response.body) ? std::move(response.body)
                                                                     : kernel::text::lossy_utf8(response.body);
      return outline_snapshot(std::move(text), response.status, limit, offset, keyset, std::move(next_after));
    }
    std::string lossy;
    return read_snapshot(readable_body(response, lossy), response.status, limit, offset, keyset,
                         std::move(next_after));
  };
  // Read on the bulk pool: snapshot pages come one after another for a whole first sync, each some
  // milliseconds of reading, the same long work as their applying.
  auto page = co_await kernel::blocking_in(kernel::BlockingPool::bulk(), std::move(read));
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return std::move(*page);
}

kernel::Task<Result<std::optional<json::Json>>> HttpRemote::get_json(std::string path) {
  auto req = co_await request("GET", std::move(path));
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto answer = co_await send_page(std::move(*req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status == 403 || answer->status == 404 || answer->status == 410) {
    co_return std::optional<json::Json>();
  }
  if (!is_2xx(answer->status)) co_return std::unexpected(status_error(*answer));
  auto body = decode_json(*answer);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return std::optional<json::Json>(std::move(*body));
}

kernel::Task<Result<std::optional<JsonText>>> HttpRemote::get_text(std::string path) {
  auto req = co_await request("GET", std::move(path));
  if (!req) co_return std::unexpected(std::move(req.error()));
  auto answer = co_await send_page(std::move(*req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status == 403 || answer->status == 404 || answer->status == 410) {
    co_return std::optional<JsonText>();
  }
  if (!is_2xx(answer->status)) co_return std::unexpected(status_error(*answer));
  // Reading a long answer through takes a while: on the blocking pool, not on the runtime's worker.
  auto check = [response = std::move(*answer)]() mutable -> Result<std::optional<JsonText>> {
    // Bytes that are not UTF-8 read as U+FFFD, as readable_body has them.
    std::string text = kernel::text::is_valid_utf8(response.body) ? std::move(response.body)
                                                                   : kernel::text::lossy_utf8(response.body);
    auto kind = json::check(text);
    if (!kind) return std::unexpected(unparsed_answer(response.status, kind.error()));
    return std::optional<JsonText>(JsonText{std::move(text), *kind});
  };
  co_return co_await kernel::blocking(std::move(check));
}

kernel::Task<Result<std::vector<PushOutcome>>> HttpRemote::push_batch(std::vector<store::Op> ops) {
  std::vector<PushOutcome> outcomes;
  if (ops.empty()) co_return outcomes;
  const std::string device = ops.front().device_id.value_or(device_id_);
  const std::string path =
      "/v1/sync/push" +
      Query().add("deviceId", device).add("limit", 1).add("cursorSeq", feed_cursor()).text();
  json::Json records = json::Json::array();
  const std::int64_t now = kernel::now_ms();
  for (const auto& op : ops) records.push_back(change_dto(op, device_id_, now));

  auto req = co_await request("POST", path);
  if (!req) co_return std::unexpected(std::move(req.error()));
  req->headers.set("content-type", "application/json");
  req->body = json::dump(records);
  auto answer = co_await send(std::move(*req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  const std::uint16_t status = answer->status;
  if (is_2xx(status)) {
    for (const auto& op : ops) outcomes.emplace_back(PushOutcome::Done{push_version(op)});
    co_return outcomes;
  }
  if (status == 429)
    co_return std::unexpected(
        Error(error::RetryAfter{retry_after(answer->headers).value_or(kDefaultWaitMs)}));
  if (ops.size() == 1) {
    switch (status) {
      case 400:
      case 413:
      case 422:
        outcomes.emplace_back(PushOutcome::Rejected{status_message(*answer)});
        co_return outcomes;
      case 403:
        outcomes.emplace_back(PushOutcome::Forbidden{status_message(*answer)});
        co_return outcomes;
      case 404:
        outcomes.emplace_back(PushOutcome::NotFound{});
        co_return outcomes;
      case 409:
        outcomes.emplace_back(PushOutcome::Conflict{});
        co_return outcomes;
      default:
        break;
    }
  }
  co_return std::unexpected(status_error(*answer));
}

kernel::Task<Result<PushOutcome>> HttpRemote::send_op(store::Op op, TransferFn on_transfer,
                                                      std::optional<std::filesystem::path> blob_path) {
  switch (op.operation.value()) {
    case store::Operation::Http:
      co_return co_await recorded_write(std::move(op));
    case store::Operation::Content:
      co_return co_await replace_content(std::move(op), std::move(blob_path), std::move(on_transfer));
    default:
      break;
  }
  std::vector<store::Op> one;
  one.push_back(std::move(op));
  auto outcomes = co_await push_batch(std::move(one));
  if (!outcomes) co_return std::unexpected(std::move(outcomes.error()));
  if (outcomes->empty()) co_return PushOutcome::Rejected{"пустой ответ"};
  co_return std::move(outcomes->front());
}

kernel::Task<Result<PushOutcome>> HttpRemote::recorded_write(store::Op op) {
  const json::Json data = op.data.value_or(json::Json());
  auto path = json::get_str(data, "path");
  if (!path) co_return std::unexpected(Error(error::BadRequest{"нет пути"}));
  std::string method = "PATCH";
  if (auto m = json::get_str(data, "method")) method = std::string(*m);
  if (!valid_method(method)) co_return std::unexpected(Error(error::BadRequest{"метод"}));

  auto req = co_await request(std::move(method), std::string(*path));
  if (!req) co_return std::unexpected(std::move(req.error()));
  // Queued before the path rule, or by any other road: a path the node would read as another is
  // never sent with the user's token; the operation fails with the reason.
  if (auto refusal = store::unsendable_write(op.data, op.entity_id))
    co_return std::unexpected(Error(error::BadRequest{std::move(*refusal)}));
  // The interface's path goes as it was recorded: the node resolves it, not the transfer library.
  req->path_as_is = true;
  req->headers.set("Idempotency-Key", op.op_id);
  if (const json::Json* body = json::find(data, "body"); body && !body->is_null()) {
    req->headers.set("content-type", "application/json");
    req->body = json::dump(*body);
  }
  auto answer = co_await send(std::move(*req));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  const std::uint16_t status = answer->status;
  if (is_2xx(status)) co_return PushOutcome::Done{answered_version(*answer, op.entity_id)};
  switch (status) {
    case 403:
      co_return PushOutcome::Forbidden{status_message(*answer)};
    case 404:
    case 410:
      co_return PushOutcome::NotFound{};
    case 409:
    case 412:
      co_return PushOutcome::Conflict{};
    case 429:
      co_return std::unexpected(
          Error(error::RetryAfter{retry_after(answer->headers).value_or(kDefaultWaitMs)}));
    case 401:
    case 408:
      break;
    default:
      if (status >= 400 && status <= 499) co_return PushOutcome::Rejected{status_message(*answer)};
  }
  co_return std::unexpected(status_error(*answer));
}

kernel::Task<Result<std::unique_ptr<ContentDownload>>> HttpRemote::download(
    std::string attachment_id) {
  auto req =
      co_await request("GET", fmt::format("/v1/attachments/{}/content", encode_component(attachment_id)));
  if (!req) co_return std::unexpected(std::move(req.error()));
  co_return std::make_unique<HttpContentDownload>(*this, std::move(*req));
}

}  // namespace q7::sync::node
