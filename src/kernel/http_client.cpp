// The node client over libcurl's multi interface, driven on an Asio event loop (http_client_core.cpp):
// the runtime's own when the program hands it over, else a loop with a thread of its own. This file is
// the coroutine side: sending, opening, the streamed answer and the streamed upload.
#include "kernel/http_client.h"

#include "kernel/http_client_core.h"
#include "kernel/http_client_on.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace q7::kernel {
namespace {

using namespace http_detail;

bool global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK;
}

// ---- coroutine side ------------------------------------------------------------------------------

Task<bool> cancelled_now() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Feeds a streamed request body to the transfer one chunk at a time: the next chunk is asked for
// only once curl has taken the previous one.
Task<void> pump(std::shared_ptr<Core> core, std::shared_ptr<Transfer> t, BodyStreamPtr body) {
  for (;;) {
    if (co_await cancelled_now()) co_return;
    std::expected<std::optional<std::string>, std::string> chunk;
    try {
      chunk = co_await body->next();
    } catch (const std::exception& e) {
      chunk = std::unexpected(std::string(e.what()));
    }
    if (co_await cancelled_now()) co_return;
    if (!chunk) {
      core->submit(FeedFailCmd{t, std::move(chunk.error())});
      co_return;
    }
    if (!*chunk) {
      core->submit(FeedEndCmd{t});
      co_return;
    }
    if ((*chunk)->empty()) continue;
    std::string data = std::move(**chunk);
    bool more = co_await core->feed(t, std::move(data));
    if (!more) co_return;
  }
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  if (headers.contains("transfer-encoding")) return std::nullopt;
  auto v = headers.get("content-length");
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

class CurlBodyStream final : public BodyStream {
 public:
  CurlBodyStream(std::shared_ptr<Core> core, std::shared_ptr<Transfer> t, std::optional<std::uint64_t> size,
                 std::optional<std::string> whole)
      : core_(std::move(core)), t_(std::move(t)), size_(size), whole_(std::move(whole)) {}
  // A reader that leaves early takes the transfer down with it.
  ~CurlBodyStream() override {
    if (!ended_) core_->submit(CancelCmd{t_});
  }

  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (failure_) co_return std::unexpected(*failure_);
    if (ended_) co_return std::optional<std::string>();
    if (whole_) {
      // The answer came whole with its head: its bytes (when there are any), then the end.
      std::string bytes = std::move(*whole_);
      whole_.reset();
      if (bytes.empty()) {
        ended_ = true;
        co_return std::optional<std::string>();
      }
      whole_done_ = true;
      co_return std::optional<std::string>(std::move(bytes));
    }
    if (whole_done_) {
      ended_ = true;
      co_return std::optional<std::string>();
    }
    if (co_await cancelled_now()) co_return fail(cancelled_error());
    ChunkResult r = co_await core_->read(t_);
    if (!r) co_return fail(r.error());
    if (!*r) ended_ = true;
    co_return std::move(*r);
  }

  std::optional<std::uint64_t> size_hint() const override { return size_; }

 private:
  std::unexpected<std::string> fail(const ClientError& e) {
    if (e.kind == ClientErrorKind::Cancelled) core_->submit(CancelCmd{t_});
    ended_ = true;
    failure_ = e.message;
    return std::unexpected(e.message);
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Transfer> t_;
  std::optional<std::uint64_t> size_;
  std::optional<std::string> whole_;
  bool whole_done_ = false;  // the whole answer was handed out: only its end is left
  bool ended_ = false;
  std::optional<std::string> failure_;
};

// Puts a request on the wire and feeds its streamed upload until its end; the answer is the caller's.
Task<std::expected<std::shared_ptr<Transfer>, ClientError>> start(std::shared_ptr<Core> core,
                                                                   std::shared_ptr<Transfer> t,
                                                                   ClientRequest& request) {
  BodyStreamPtr upload = std::get<BodyStreamPtr>(request.body);
  core->submit(StartCmd{t});
  co_await pump(core, t, std::move(upload));
  if (co_await cancelled_now()) {
    core->submit(CancelCmd{t});
    co_return std::unexpected(cancelled_error());
  }
  co_return t;
}

// A request with its whole body at hand is put on the wire together with the wait for its answer:
// one command to the loop instead of two.
Task<std::expected<ClientResponse, ClientError>> send_on(std::shared_ptr<Core> core, ClientRequest request) {
  auto made = make_transfer(*core, request, true);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<Transfer> t = std::move(*made);
  if (co_await cancelled_now()) co_return std::unexpected(cancelled_error());
  if (t->up_kind == UploadKind::Stream) {
    auto started = co_await start(core, t, request);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return co_await core->done(std::move(*started));
  }
  co_return co_await core->start_and_done(std::move(t));
}

Task<std::expected<StreamedResponse, ClientError>> open_on(std::shared_ptr<Core> core,
                                                           ClientRequest request) {
  auto made = make_transfer(*core, request, false);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<Transfer> t = std::move(*made);
  if (co_await cancelled_now()) co_return std::unexpected(cancelled_error());
  HeadResult head;
  if (t->up_kind == UploadKind::Stream) {
    auto started = co_await start(core, t, request);
    if (!started) co_return std::unexpected(std::move(started.error()));
    head = co_await core->head(t);
  } else {
    head = co_await core->start_and_head(t);
  }
  if (!head) co_return std::unexpected(std::move(head.error()));
  StreamedResponse r;
  r.status = head->status;
  r.body = std::make_shared<CurlBodyStream>(core, std::move(t), content_length(head->headers),
                                            std::move(head->whole_body));
  r.headers = std::move(head->headers);
  co_return r;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~CurlClient() override { core_->stop(); }

  const HttpClientSettings& settings() const override { return core_->settings; }
  Task<std::expected<ClientResponse, ClientError>> send(ClientRequest request) override {
    return send_on(core_, std::move(request));
  }
  Task<std::expected<StreamedResponse, ClientError>> open(ClientRequest request) override {
    return open_on(core_, std::move(request));
  }
  HttpClientStats stats() const override { return core_->stats(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(HttpClientSettings settings) {
  if (!global_init()) return nullptr;
  auto core = std::make_shared<Core>(std::move(settings));
  if (!core->start()) return nullptr;
  return std::make_shared<CurlClient>(std::move(core));
}

std::shared_ptr<HttpClient> create_http_client_on(asio::io_context& loop, HttpClientSettings settings) {
  if (!global_init()) return nullptr;
  auto core = std::make_shared<Core>(std::move(settings), loop);
  if (!core->start()) return nullptr;
  return std::make_shared<CurlClient>(std::move(core));
}

}  // namespace q7::kernel
