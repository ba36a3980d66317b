// The node client over libcurl's multi interface: requests are built here, on the caller's thread,
// and handed to the driver (transfer.cpp, lane_driver.cpp, callbacks.cpp); the caller's coroutine waits for the answer, reads a
// streamed one piece by piece and feeds a streamed request body. A caller on a lane has its transfers
// driven by that lane's loop; any other goes through the client's transfer thread. Redirects are never
// followed.
#include "node_client/client.h"

#include "node_client/transfer.h"
#include "kernel/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace q7::node_client {

namespace text = kernel::text;

namespace {

bool global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK;
}

// ---- building a transfer (caller's thread) -----------------------------------------------------

// Byte classes looked up per byte of every method, header name and target (a search of a list of
// delimiters per byte cost more than the rest of building the transfer's headers).
struct ByteClasses {
  bool token[256] = {};  // allowed in a method or header name
  bool plain[256] = {};  // passed on untouched in a path or query (see `plain_path_and_query`)
};

constexpr ByteClasses make_byte_classes() {
  ByteClasses classes;
  for (int c = 0x21; c < 0x7F; ++c) classes.token[c] = true;
  for (unsigned char c : std::string_view("\"(),/:;<=>?@[\\]{}")) classes.token[c] = false;
  for (int c = 'a'; c <= 'z'; ++c) classes.plain[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) classes.plain[c] = true;
  for (int c = '0'; c <= '9'; ++c) classes.plain[c] = true;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=:@/")) classes.plain[c] = true;
  return classes;
}

constexpr ByteClasses kBytes = make_byte_classes();

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kBytes.token[c]) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  // Three scans of the whole text (memchr's): a token is a few hundred bytes, looked at in every request.
  return s.find('\r') == std::string_view::npos && s.find('\n') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// A path and query curl's URL parser passes on untouched: an absolute path of unreserved characters,
// sub-delimiters, ':', '@' and '/', with no "." or ".." segment, and a query of those and '?'. No
// escape (curl may rewrite its case), no fragment, no space, control or non-ASCII byte.
bool plain_path_and_query(std::string_view rest) {
  if (rest.empty() || rest.front() != '/') return false;
  bool in_query = false;
  std::size_t segment_start = 1;
  auto dot_segment = [&](std::size_t end) {
    const std::string_view segment = rest.substr(segment_start, end - segment_start);
    return segment == "." || segment == "..";
  };
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(rest[i]);
    const bool plain = kBytes.plain[c];
    if (c == '?' && !in_query) {
      if (dot_segment(i)) return false;
      in_query = true;
    } else if (c == '?' && in_query) {
      continue;
    } else if (!plain || c == 0) {
      return false;
    } else if (c == '/' && !in_query) {
      if (dot_segment(i)) return false;
      segment_start = i + 1;
    }
  }
  return in_query || !dot_segment(rest.size());
}

// `url` as a parsed handle for curl, or none (it goes as text). Curl parses a URL given as text
// whole for every transfer and builds it anew with its printf, about a tenth of a small forwarded
// call; a handle skips both. Only URLs it reads the same either way come as one: an http or https
// node address and a plain path and query. The node part is parsed once: the handle `spare` kept
// from its last transfer to the same node is reused, else a copy of this thread's parse of it.
// `origin` becomes the node part the handle holds.
std::unique_ptr<CURLU, UrlDeleter> parsed_url(std::string_view url, SpareEasy& spare, std::string& origin) {
  std::string_view after_scheme;
  if (url.starts_with("http://")) {
    after_scheme = url.substr(7);
  } else if (url.starts_with("https://")) {
    after_scheme = url.substr(8);
  } else {
    return nullptr;
  }
  const std::size_t path_at = after_scheme.find_first_of("/?#");
  if (path_at == std::string_view::npos) return nullptr;
  const std::string_view node = url.substr(0, url.size() - after_scheme.size() + path_at);
  const std::string_view rest = url.substr(node.size());
  if (!plain_path_and_query(rest)) return nullptr;

  std::unique_ptr<CURLU, UrlDeleter> out;
  if (spare.url && spare.url_origin == node) {
    out = std::move(spare.url);
    origin = std::move(spare.url_origin);
  } else {
    thread_local std::string parsed_node;
    thread_local std::unique_ptr<CURLU, UrlDeleter> parsed;
    if (!parsed || parsed_node != node) {
      parsed.reset();
      std::unique_ptr<CURLU, UrlDeleter> fresh(curl_url());
      // The flags curl itself reads a URL given as text with (no path is read here).
      if (!fresh || curl_url_set(fresh.get(), CURLUPART_URL, std::string(node).c_str(),
                                 CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return nullptr;
      }
      parsed = std::move(fresh);
      parsed_node.assign(node);
    }
    out.reset(curl_url_dup(parsed.get()));
    if (!out) return nullptr;
    origin.assign(node);
  }
  // Curl copies each part; the text is built in one buffer per thread.
  thread_local std::string part;
  const std::size_t query_at = rest.find('?');
  part.assign(rest.substr(0, query_at));
  if (curl_url_set(out.get(), CURLUPART_PATH, part.c_str(), 0) != CURLUE_OK) return nullptr;
  CURLUcode query_set = CURLUE_OK;
  if (query_at == std::string_view::npos) {
    query_set = curl_url_set(out.get(), CURLUPART_QUERY, nullptr, 0);
  } else {
    part.assign(rest.substr(query_at + 1));
    query_set = curl_url_set(out.get(), CURLUPART_QUERY, part.c_str(), 0);
  }
  if (query_set != CURLUE_OK) return nullptr;
  return out;
}

// The header lines a request sends, in order: the client's defaults that the request does not name,
// then the request's own. False when one of them cannot go on a line of its own (a name that is not a
// token, a line break in a value); `line` gets the others.
template <class Line>
bool each_sent_header(const HttpClientSettings& s, const ClientRequest& request, Line&& line) {
  bool ok = true;
  auto one = [&](const Header& h) {
    if (!is_token(h.name) || !is_header_value(h.value)) {
      ok = false;
      return;
    }
    line(h);
  };
  for (const Header& h : s.default_headers) {
    if (!request.headers.contains(h.name)) one(h);
  }
  for (const Header& h : request.headers) one(h);
  return ok;
}

ClientError not_sent(std::string message) {
  return make_error(ClientErrorKind::NotSent, std::move(message));
}

std::expected<std::shared_ptr<Transfer>, ClientError> make_transfer(Core& core, ClientRequest& request,
                                                                    bool collect_all) {
  const HttpClientSettings& s = core.settings;
  if (!is_token(request.method)) return std::unexpected(not_sent("invalid request method"));

  auto t = std::make_shared<Transfer>();
  t->core = &core;
  t->collect_all = collect_all;
  t->read_timeout = s.read_timeout;
  SpareEasy spare = core.take_easy();
  t->easy.reset(spare.easy);
  if (!t->easy) return std::unexpected(not_sent("cannot create a transfer"));
  CURL* e = t->easy.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = curl_easy_setopt(e, option, value) == CURLE_OK && ok;
  };

  // This transfer's own options: every transfer sets them, so none is left from the handle's last one.
  // Given as a parsed handle or as text; the handle's last one is replaced either way (curl prefers a
  // handle to text).
  t->url = parsed_url(request.url, spare, t->url_origin);
  set(CURLOPT_CURLU, t->url.get());
  if (!t->url) set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_TIMEOUT_MS, request.total_timeout ? static_cast<long>(std::max<std::int64_t>(
                                                      1, request.total_timeout->count()))
                                                : 0L);
  set(CURLOPT_PATH_AS_IS, s.path_as_is || request.path_as_is ? 1L : 0L);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_PREREQDATA, static_cast<void*>(t.get()));
  // The client's own, the same for all its transfers: a handle that still holds them keeps them.
  if (!spare.configured) {
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, s.connect_timeout.count())));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(1, (s.idle_keep.count() + 999) / 1000)));
    // An empty proxy turns off the environment's proxy variables.
    set(CURLOPT_PROXY, s.proxy ? s.proxy->c_str() : "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.user_agent.empty()) set(CURLOPT_USERAGENT, s.user_agent.c_str());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_PREREQFUNCTION, &on_prereq);
    set(CURLOPT_OPENSOCKETFUNCTION, &Core::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&core));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Core::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&core));
  }

  // Headers: the defaults unless the request names the same header, then the request's own; one
  // line each, each ended by a newline (no line can hold one).
  thread_local std::string lines;
  lines.clear();
  const bool headers_ok = each_sent_header(s, request, [&](const Header& h) {
    if (text::iequals_ascii(h.name, "expect")) return;
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    lines.append(h.name);
    if (h.value.empty()) {
      lines.push_back(';');
    } else {
      lines.append(": ").append(h.value);
    }
    lines.push_back('\n');
  });
  // Never an "Expect: 100-continue" round trip, whoever asks: bodies are at hand or streamed at once,
  // and a node or gateway refusing the expectation with 417 would have curl send the request again by
  // itself. "Expect:" removes curl's own.
  lines.append("Expect:\n");
  if (!headers_ok) return std::unexpected(not_sent("invalid request header"));
  // Curl keeps its own copy of each line; the same lines as the last request's are sent from the
  // list built then.
  t->header_list = core.header_list_for(lines, [&]() -> curl_slist* {
    curl_slist* list = nullptr;
    std::string line;
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t end = lines.find('\n', at);
      line.assign(lines, at, end - at);
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (!next) {
        curl_slist_free_all(list);
        return nullptr;
      }
      list = next;
      at = end + 1;
    }
    return list;
  });
  if (!t->header_list) return std::unexpected(not_sent("invalid request header"));
  set(CURLOPT_HTTPHEADER, t->header_list.get());

  const bool head = request.method == "HEAD";
  std::optional<std::uint64_t> size;
  if (auto* bytes = std::get_if<std::string>(&request.body)) {
    if (head || (request.method == "GET" && bytes->empty())) {
      t->up_kind = UploadKind::None;
    } else {
      t->up_kind = UploadKind::Memory;
      t->up_data = std::move(*bytes);
      size = t->up_data.size();
    }
  } else if (auto* file = std::get_if<FileBody>(&request.body)) {
    Fd fd(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return std::unexpected(
          not_sent("cannot open the request body file: " + std::string(std::strerror(errno))));
    }
    t->fd = std::move(fd);
    struct stat st {};
    if (::fstat(t->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(not_sent("the request body is not a regular file"));
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file->offset > file_size || (file->length && *file->length > file_size - file->offset)) {
      return std::unexpected(not_sent("the request body range lies outside the file"));
    }
    t->file_start = file->offset;
    t->file_length = file->length.value_or(file_size - file->offset);
    if (!head) {
      t->up_kind = UploadKind::File;
      size = t->file_length;
    }
  } else if (auto* stream = std::get_if<BodyStreamPtr>(&request.body)) {
    if (!head && *stream) {
      t->up_kind = UploadKind::Stream;
      t->up_size = (*stream)->size_hint();
      size = t->up_size;
    } else if (!head && request.method != "GET") {
      t->up_kind = UploadKind::Memory;  // a missing stream is an empty body
      size = 0;
    }
  }

  // Every write goes on a connection of its own, closed after its answer. On a kept connection that
  // died under a request curl sends the request again on a new one by itself, whatever its method and
  // body; a write on a new connection is never sent twice, and no write leaves a connection behind
  // that the node may close before the next one.
  if (!head && request.method != "GET") {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (head) {
    set(CURLOPT_NOBODY, 1L);
  } else if (t->up_kind == UploadKind::None) {
    // Only a GET goes without a body: any other method is sent with one, empty when none was given.
    set(CURLOPT_HTTPGET, 1L);
    t->plain = true;
  } else {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    set(CURLOPT_INFILESIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
    set(CURLOPT_READFUNCTION, &on_read);
    set(CURLOPT_READDATA, static_cast<void*>(t.get()));
    set(CURLOPT_SEEKFUNCTION, &on_seek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(t.get()));
  }
  if (!ok) return std::unexpected(not_sent("the transfer library refused an option"));
  return t;
}

// ---- coroutine side ------------------------------------------------------------------------------

// Whether the caller's cancellation state `cs` (`co_await asio::this_coro::cancellation_state`, which
// makes no frame) says it was cancelled. Asked a few times per transfer, so not a coroutine itself.
bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Feeds a streamed request body to the transfer one chunk at a time: the next chunk is asked for
// only once curl has taken the previous one.
Task<void> pump(std::shared_ptr<Core> core, std::shared_ptr<Transfer> t, BodyStreamPtr body) {
  for (;;) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    std::expected<std::optional<std::string>, std::string> chunk;
    try {
      chunk = co_await body->next();
    } catch (const std::exception& e) {
      chunk = std::unexpected(std::string(e.what()));
    }
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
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
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return fail(cancelled_error());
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
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    core->submit(CancelCmd{t});
    co_return std::unexpected(cancelled_error());
  }
  co_return t;
}

// The client's transfer thread, and the transfers it drives on the lanes of the callers that run on
// one: a caller on a lane has its transfers moved by its own lane's loop.
struct Cores {
  std::shared_ptr<Core> thread;
  std::mutex mutex;
  std::vector<std::pair<const void*, std::shared_ptr<Core>>> lanes;  // under mutex
  bool closed = false;                                                // under mutex

  // The core for a caller whose coroutine runs on `ex` (and so, on a lane, on that lane's thread).
  std::shared_ptr<Core> for_caller(const Executor& ex) {
    const void* lane = lane_id(ex);
    if (!lane) return thread;
    std::lock_guard lock(mutex);
    if (closed) return thread;  // stopped: the request ends as cancelled
    for (auto& [id, core] : lanes) {
      if (id == lane) return core;
    }
    auto core = std::make_shared<Core>(thread->settings);
    if (!core->start_on_lane(ex)) return thread;
    lanes.emplace_back(lane, core);
    return core;
  }

  // Everything outstanding ends as cancelled: at once on the transfer thread, on a lane when the
  // lane gets to it.
  void close() {
    thread->stop();
    std::vector<std::pair<const void*, std::shared_ptr<Core>>> taken;
    {
      std::lock_guard lock(mutex);
      closed = true;
      taken.swap(lanes);
    }
    for (auto& [id, core] : taken) asio::post(*core->lane(), [core] { core->stop_on_lane(); });
  }

  HttpClientStats stats() {
    HttpClientStats s = thread->stats();
    std::lock_guard lock(mutex);
    for (auto& [id, core] : lanes) {
      HttpClientStats one = core->stats();
      s.transfers += one.transfers;
      s.handing_over += one.handing_over;
      s.max_stream_buffered = std::max(s.max_stream_buffered, one.max_stream_buffered);
    }
    return s;
  }
};

Task<std::expected<ClientResponse, ClientError>> send_on(std::shared_ptr<Cores> cores, ClientRequest request) {
  std::shared_ptr<Core> core = cores->for_caller(co_await asio::this_coro::executor);
  auto made = make_transfer(*core, request, true);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<Transfer> t = std::move(*made);
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
  if (t->up_kind == UploadKind::Stream) {
    auto started = co_await start(core, t, request);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return co_await core->done(std::move(*started));
  }
  co_return co_await core->start_and_done(std::move(t));
}

Task<std::expected<StreamedResponse, ClientError>> open_on(std::shared_ptr<Cores> cores,
                                                           ClientRequest request) {
  std::shared_ptr<Core> core = cores->for_caller(co_await asio::this_coro::executor);
  auto made = make_transfer(*core, request, false);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<Transfer> t = std::move(*made);
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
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
  explicit CurlClient(std::shared_ptr<Core> core) : cores_(std::make_shared<Cores>()) {
    cores_->thread = std::move(core);
  }
  ~CurlClient() override { cores_->close(); }

  const HttpClientSettings& settings() const override { return cores_->thread->settings; }
  Task<std::expected<ClientResponse, ClientError>> send(ClientRequest request) override {
    return send_on(cores_, std::move(request));
  }
  Task<std::expected<StreamedResponse, ClientError>> open(ClientRequest request) override {
    return open_on(cores_, std::move(request));
  }
  HttpClientStats stats() const override { return cores_->stats(); }

 private:
  std::shared_ptr<Cores> cores_;
};

}  // namespace

std::shared_ptr<HttpClient> create(HttpClientSettings settings) {
  if (!global_init()) return nullptr;
  auto core = std::make_shared<Core>(std::move(settings));
  if (!core->start()) return nullptr;
  return std::make_shared<CurlClient>(std::move(core));
}

}  // namespace q7::node_client
