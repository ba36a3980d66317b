/*
 * Asks a node over HTTP for JSON, downloads attachment content from it and posts bodies to it.
 * JSON answers pass through a disk cache: a good answer overwrites the entry of its key, and each
 * other outcome falls back to what was stored there. Downloads share one path, in which
 * open_content checks the status and wraps the body so that each wait is bounded, while content
 * gathers the pieces in memory and download writes them to a temporary file that is renamed once
 * its length is accepted. Uploads run through a counting stream that notes why it stopped in a
 * state shared with post_stream. The bearer's token is added to a request only after its node has
 * been compared with the server being called.
 */
#include "docs/node.h"

#include "docs/constants.h"
#include "docs/local_files.h"
#include "kernel/bearer.h"
#include "kernel/digest.h"
#include "kernel/fs.h"
#include "kernel/log.h"
#include "kernel/race.h"
#include "kernel/runtime.h"
#include "kernel/text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <limits>

namespace q7::docs::node {

namespace asio = boost::asio;
using kernel::json::Json;

namespace {

constexpr std::string_view kNodeLog = "q7_docs::node";

// Tab and the printable ASCII range 0x20 to 0x7E pass; one other byte refuses the whole value. An
// empty value passes, so callers that need content check for that themselves.
bool header_text_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Returns a view into the caller's text, so it is valid only as long as that text. Several slashes
// go at once: "host//" becomes "host", and "/" becomes empty.
std::string_view trim_slashes_end(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// `op`, or none when `limit` passes first; a zero limit waits without bound.
template <class T>
kernel::Task<std::optional<T>> within(kernel::Task<T> op, std::chrono::milliseconds limit) {
  if (limit.count() == 0) co_return co_await std::move(op);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await kernel::first_of(std::move(op), timer.async_wait(asio::use_awaitable));
  // Index 0 is the operation, the first argument of the race. An empty result therefore means only
  // that the time ran out; an error of the operation itself comes back inside T, which is why
  // callers test two layers.
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// With no bearer, or one of another node, no authorization header is added here and the request
// still goes out.
void add_token(kernel::ClientRequest& req, const std::optional<kernel::Bearer>& bearer, std::string_view server) {
  if (auto token = token_for(bearer, server)) req.headers.set("authorization", "Bearer " + *token);
}

// Reads one optional member. False means a wrong type, which makes the caller refuse the whole
// value; null counts as absent and leaves `out` empty. The integer branches also refuse numbers
// the checked conversions cannot give, such as a negative fileSize.
template <class T>
bool read_field(const Json& v, std::optional<T>& out) {
  if (v.is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    auto n = kernel::json::as_i64(v);
    if (!n) return false;
    out = *n;
  } else {
    auto n = kernel::json::as_u64(v);
    if (!n) return false;
    out = *n;
  }
  return true;
}

}  // namespace

// Compares text only, nothing is resolved or normalised: "HOST/" equals "host", but the same host
// with and without an explicit port differ. Case is ignored over the whole text, paths included.
bool same_server(std::string_view a, std::string_view b) {
  return kernel::text::iequals_ascii(trim_slashes_end(a), trim_slashes_end(b));
}

std::optional<std::string> token_for(const std::optional<kernel::Bearer>& bearer, std::string_view server) {
  if (!bearer) return std::nullopt;
  // The view borrows the URL's own buffer, which the bearer keeps alive during the comparison.
  if (!same_server(std::string_view(bearer->node.buffer().data(), bearer->node.buffer().size()), server)) {
    return std::nullopt;
  }
  return bearer->token;
}

// One readable member more or less does not matter, but one wrong type does: {"version": "3"}
// gives none rather than details without a version. An empty object or array gives details with
// all fields empty, while a bare string, number or null gives none.
std::optional<AttachmentMeta> meta_from_json(const Json& value) {
  AttachmentMeta m;
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      bool ok = true;
      if (key == "fileName") ok = read_field(v, m.file_name);
      else if (key == "originalFileName") ok = read_field(v, m.original_file_name);
      else if (key == "name") ok = read_field(v, m.name);
      else if (key == "version") ok = read_field(v, m.version);
      else if (key == "contentType") ok = read_field(v, m.content_type);
      else if (key == "fileSize") ok = read_field(v, m.file_size);
      if (!ok) return std::nullopt;
    }
    return m;
  }
  if (value.is_array()) {
    if (value.size() > 6) return std::nullopt;
    const std::size_t n = value.size();
    // Each `n < k` test comes before the element access, so a short array is never read past its
    // end. ["a.docx", null, null, 3] sets file_name and version and leaves the other four empty.
    bool ok = (n < 1 || read_field(value[0], m.file_name)) && (n < 2 || read_field(value[1], m.original_file_name)) &&
              (n < 3 || read_field(value[2], m.name)) && (n < 4 || read_field(value[3], m.version)) &&
              (n < 5 || read_field(value[4], m.content_type)) && (n < 6 || read_field(value[5], m.file_size));
    if (!ok) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

// Repeated member names have to be caught while parsing, because a finished Json value no longer
// shows them.
std::optional<AttachmentMeta> meta_from_text(std::string_view text) {
  auto parsed = kernel::json::parse_unique(text);
  if (!parsed) return std::nullopt;
  return meta_from_json(*parsed);
}

// The mapping loses information: "a/b" and "a_b" both give "a_b". Where names must differ, use
// cache_name, which adds a hash.
std::string scope_dir(std::string_view scope) {
  std::string out;
  for (std::size_t pos = 0; pos < scope.size();) {
    unsigned char c = static_cast<unsigned char>(scope[pos]);
    // ASCII advances one byte at a time; anything else advances by a whole code point, so a
    // two-byte letter gives one "_" and not two.
    if (c < 0x80) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++pos;
    } else {
      (void)kernel::text::next_code_point(scope, pos);
      out.push_back('_');
    }
  }
  return out;
}

// Only digits after an optional "+" count, so "-5", "1.5" and " 10" all give the default. "+1500"
// gives 1500 ms, and "0" gives zero, which `within` takes as no limit.
std::chrono::milliseconds stall_limit_of(std::optional<std::string_view> text) {
  if (!text || text->empty() || *text == "+" || *text == "-") return kDefaultStall;
  std::string_view digits = *text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultStall;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultStall;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently to a small limit. At
    // the 64-bit maximum, 18446744073709551615, the last digit 5 still passes; a 6 there makes the
    // bound one lower and the default is returned.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefaultStall;
    value = value * 10 + d;
  }
  // Milliseconds beyond what a duration holds are as good as no limit at all.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(value, kMax)));
}

// Reads the environment on each call, and open_content calls it once per download, so one download
// keeps the same limit from head to last piece.
std::chrono::milliseconds stall_limit() {
  const char* v = std::getenv("Q7_READ_TIMEOUT_MS");
  if (v == nullptr) return kDefaultStall;
  std::string_view text(v);
  if (!kernel::text::is_valid_utf8(text)) return kDefaultStall;
  return stall_limit_of(text);
}

// An empty value, a lone sign, spaces or any other non-digit gives none, which callers treat as an
// answer without a version and not as an error.
std::optional<std::int64_t> version_header(std::optional<std::string_view> value) {
  if (!value || !header_text_ok(*value)) return std::nullopt;
  std::string_view v = *value;
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  // Accumulated as a negative number, so the smallest value fits too.
  std::int64_t acc = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Division truncates toward zero, which makes this bound exact: with acc at
    // -922337203685477580 the digit 8 passes and reaches the minimum, while 9 is refused before
    // the multiplication could overflow.
    if (acc < (kMin + d) / 10) return std::nullopt;
    // "12" goes 0, -1, -12 and is turned round at the end.
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  // The minimum has no positive counterpart in 64 bits; negating it would be undefined, so
  // 9223372036854775808 without a minus is refused.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

// Adds no token: the caller does that with add_token once the server is known. The total time
// limit set here suits short JSON answers; the content and upload requests are built without this
// method.
kernel::ClientRequest Node::request(std::string method, std::string url) const {
  kernel::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = kernel::node_headers(true);
  req.total_timeout = kNodeJsonTotal;
  return req;
}

// The hash covers the original text, not the mapped and cut one, so "a/b" and "a_b" share the
// readable part yet get different files. Changing the mapping, the cut or the hash orphans the
// entries already on disk.
std::string cache_name(std::string_view text) {
  std::string readable = scope_dir(text);
  // Whole characters only were mapped, so cutting the mapped text keeps it ASCII.
  if (readable.size() > kCacheNamePrefix) readable.resize(kCacheNamePrefix);
  return fmt::format("{}-{}", readable, kernel::sha256_hex(text));
}

// Without a scope the file lies directly in the cache folder, otherwise in the account's own
// subfolder, so the same key of two accounts never meets in one file.
std::filesystem::path Node::cache_path(const std::optional<std::string>& scope, std::string_view key) const {
  std::filesystem::path dir = scope ? cache_dir_ / cache_name(*scope) : cache_dir_;
  return dir / (cache_name(key) + ".json");
}

// A missing, unreadable or damaged file all look the same to the caller: none.
std::optional<Json> Node::cached_json(const std::optional<std::string>& scope, std::string_view key) const {
  auto text = kernel::fs::read_file(cache_path(scope, key));
  if (!text) return std::nullopt;
  auto parsed = kernel::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A failed write costs only the later offline copy; `json` still returns the fresh answer, and the
// durable write leaves the older entry in place.
void Node::remember_json(const std::optional<std::string>& scope, std::string_view key, const Json& value) const {
  if (auto written = write_durable(cache_path(scope, key), kernel::json::dump(value)); !written) {
    log::warn(kNodeLog, "не записали ответ узла на диск", {{"key", std::string(key)}, {"err", written.error().message}});
  }
}

kernel::Task<std::optional<Json>> Node::json(std::optional<std::string> server, std::optional<kernel::Bearer> bearer,
                                             bool online, std::optional<std::string> scope, std::string path,
                                             std::string key) const {
  if (!server || !online) co_return cached_json(scope, key);
  kernel::ClientRequest req = request("GET", *server + path);
  add_token(req, bearer, *server);
  std::shared_ptr<kernel::HttpClient> client = http_.client();
  if (!client) co_return cached_json(scope, key);
  auto answer = co_await client->send(std::move(req));
  // A refusal such as 401 or 404 is handled like an unreachable node: the stored answer is served
  // and stays on disk. Callers cannot tell a cached value from a fresh one.
  if (!answer || answer->status < 200 || answer->status > 299) co_return cached_json(scope, key);
  auto parsed = kernel::json::parse(answer->body);
  if (!parsed) co_return cached_json(scope, key);
  // Stored only after parsing succeeded, so a 2xx answer with a broken body does not replace the
  // last good one.
  remember_json(scope, key, *parsed);
  co_return std::move(*parsed);
}

// Holds the whole body in memory; `download` writes to disk piece by piece instead.
kernel::Task<ContentOutcome> Node::content(std::string server, std::optional<kernel::Bearer> bearer,
                                           std::string attachment_id) const {
  OpenOutcome opened = co_await open_content(std::move(server), std::move(bearer), std::move(attachment_id));
  if (std::holds_alternative<NotFound>(opened)) co_return NotFound{};
  if (std::holds_alternative<Gone>(opened)) co_return Gone{};
  if (std::holds_alternative<Failed>(opened)) co_return Failed{};
  Opened& got = std::get<Opened>(opened);
  Fetched out{std::string(), got.version, std::move(got.content_type)};
  while (true) {
    auto piece = co_await got.body->next();
    // Two layers again: the outer one empty is a failure or a stall, and the bytes gathered so far
    // are dropped; the inner one empty is the regular end of the body.
    if (!piece) co_return Failed{};
    if (!*piece) break;
    out.bytes += **piece;
  }
  co_return out;
}

namespace {

// The answer's pieces, each awaited at most `stall`.
class StallStream final : public kernel::BodyStream {
 public:
  StallStream(kernel::BodyStreamPtr inner, std::chrono::milliseconds stall)
      : inner_(std::move(inner)), stall_(stall) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    auto piece = co_await within(inner_->next(), stall_);
    if (!piece) co_return std::unexpected(std::string("узел замолчал дольше допустимого"));
    co_return std::move(*piece);
  }
  std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }

 private:
  kernel::BodyStreamPtr inner_;
  std::chrono::milliseconds stall_;
};

// What stopped a body handed on before its end.
struct StreamStop {
  bool too_large = false;
  bool broken = false;
};

// A request body handed on while it is read; past `limit` bytes it fails, which cancels the transfer.
// So does a body that breaks off, or ends short of the length it declared: the node must not take
// half of it for the whole.
class BoundedStream final : public kernel::BodyStream {
 public:
  BoundedStream(kernel::BodyStreamPtr inner, std::uint64_t limit, std::shared_ptr<StreamStop> stop)
      : inner_(std::move(inner)), limit_(limit), stop_(std::move(stop)) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    auto piece = co_await inner_->next();
    if (!piece) {
      stop_->broken = true;
      co_return piece;
    }
    if (!*piece) {
      // Only a body shorter than declared is caught here, and only if a length was declared. With
      // 100 declared and 60 seen, the regular end is turned into an error, so the client does not
      // complete the request.
      if (auto declared = inner_->size_hint(); declared && seen_ < *declared) {
        stop_->broken = true;
        co_return std::unexpected(std::string(kernel::kBodyBrokeOff));
      }
      co_return piece;
    }
    seen_ += (*piece)->size();
    // Exactly `limit` bytes are allowed. With a limit of 10, pieces of 6 and 4 pass; one more byte
    // makes 11, and the piece that crosses the bound is not handed on.
    if (seen_ > limit_) {
      stop_->too_large = true;
      co_return std::unexpected(fmt::format("тело длиннее {} байт", limit_));
    }
    co_return piece;
  }
  // A declared length past the bound is sent too: the transfer is cut at the bound.
  std::optional<std::uint64_t> size_hint() const override { return inner_->size_hint(); }

 private:
  kernel::BodyStreamPtr inner_;
  std::uint64_t limit_;
  std::shared_ptr<StreamStop> stop_;
  std::uint64_t seen_ = 0;
};

// Sets no total time limit, unlike Node::request, since a large file may rightly take longer than
// any JSON answer; open_content bounds the single waits instead.
kernel::ClientRequest content_request(const std::string& server, const std::optional<kernel::Bearer>& bearer,
                                      const std::string& attachment_id) {
  kernel::ClientRequest req;
  req.method = "GET";
  req.url = server + "/v1/attachments/" + attachment_id + "/content";
  req.headers = kernel::node_headers(true);
  add_token(req, bearer, server);
  return req;
}

}  // namespace

kernel::Task<OpenOutcome> Node::open_content(std::string server, std::optional<kernel::Bearer> bearer,
                                             std::string attachment_id) const {
  kernel::ClientRequest req = content_request(server, bearer, attachment_id);
  const std::chrono::milliseconds stall = stall_limit();
  std::shared_ptr<kernel::HttpClient> client = http_.client();
  if (!client) co_return Failed{};
  // This wait covers everything up to the response head; the body's waits are bounded separately
  // by StallStream.
  auto head = co_await within(client->open(std::move(req)), stall);
  if (!head || !*head) co_return Failed{};
  // Refers into `head`, which lives in this coroutine until it returns; the body is moved out
  // before that.
  kernel::StreamedResponse& res = **head;
  if (res.status == 404) co_return NotFound{};
  if (res.status == 410) co_return Gone{};
  if (res.status < 200 || res.status > 299) co_return Failed{};
  Opened out;
  out.version = version_header(res.headers.get(kVersionHeader));
  // An unprintable content type is left out and does not fail the download.
  if (auto type = res.headers.get("content-type"); type && header_text_ok(*type)) out.content_type = std::string(*type);
  // A response without a body becomes an empty stream, so `Opened` always carries a body that
  // callers can read without a null check.
  out.body = res.body ? std::make_shared<StallStream>(std::move(res.body), stall) : kernel::stream_from_bytes("");
  co_return out;
}

kernel::Task<DownloadOutcome> Node::download(std::string server, std::optional<kernel::Bearer> bearer,
                                             std::string attachment_id, std::filesystem::path dest,
                                             AttachmentMeta meta) const {
  // Kept for the log line below, because `attachment_id` is moved into the call.
  const std::string id = attachment_id;
  OpenOutcome opened = co_await open_content(std::move(server), std::move(bearer), std::move(attachment_id));
  if (std::holds_alternative<NotFound>(opened)) co_return NotFound{};
  if (std::holds_alternative<Gone>(opened)) co_return Gone{};
  if (std::holds_alternative<Failed>(opened)) co_return Failed{};
  Opened& got = std::get<Opened>(opened);
  // Opened only after a good head, so a 404 or 410 leaves nothing on disk. On each failed return
  // before the rename, the writer's destructor removes the temporary file and `dest` stays as it
  // was.
  auto writer = DurableWriter::open(std::move(dest));
  if (!writer) {
    log::warn(kNodeLog, "не записали полученный файл", {{"err", writer.error().message}});
    co_return Failed{};
  }
  while (true) {
    auto piece = co_await got.body->next();
    if (!piece) co_return Failed{};
    if (!*piece) break;
    if (auto ok = writer->write(**piece); !ok) {
      log::warn(kNodeLog, "не записали полученный файл", {{"err", ok.error().message}});
      co_return Failed{};
    }
  }
  const std::uint64_t size = writer->size();
  // What the node said the file is: the answer's declared length, and the details' size when they
  // describe the version that came. Without a size, an empty answer is no file: a node cut off
  // before its body sends just that. The temporary file goes with the writer.
  const std::optional<std::uint64_t> declared = got.body->size_hint();
  std::optional<std::uint64_t> expected = meta.file_size;
  // The details' size counts unless both versions are known and differ. If they describe version 4
  // with 1000 bytes and version 5 arrives with 1200, the size is set aside and the declared length
  // decides; with equal versions the mismatch fails.
  if (got.version && meta.version && *got.version != *meta.version) expected.reset();
  // An empty file is accepted only when the details give a size of 0; a declared length of 0 alone
  // is not enough.
  if ((declared && *declared != size) || (expected && *expected != size) || (!expected && size == 0)) {
    log::warn(kNodeLog, "ответ узла не весь файл — не выгружаем",
              {{"id", id},
               {"got", std::to_string(size)},
               {"declared", declared ? std::to_string(*declared) : std::string("-")},
               {"fileSize", expected ? std::to_string(*expected) : std::string("-")}});
    co_return Failed{};
  }
  // The shared pointer keeps the lambda copyable although DurableWriter can only be moved. From
  // here `writer` is moved from, which is why its size was read earlier. The flush blocks, so it
  // runs on the blocking pool.
  auto finish = [w = std::make_shared<DurableWriter>(std::move(*writer))]() { return w->finish(); };
  auto done = co_await kernel::blocking(std::move(finish));
  if (!done) {
    log::warn(kNodeLog, "не записали полученный файл", {{"err", done.error().message}});
    co_return Failed{};
  }
  co_return Saved{got.version, got.content_type, size};
}

kernel::Task<ForwardOutcome> Node::post_stream(std::string server, std::optional<kernel::Bearer> bearer,
                                               std::string path, std::optional<std::string> content_type,
                                               kernel::BodyStreamPtr body, std::uint64_t limit) const {
  kernel::ClientRequest req;
  req.method = "POST";
  req.url = server + path;
  req.headers = kernel::node_headers(true);
  if (content_type) req.headers.set("content-type", *content_type);
  add_token(req, bearer, server);
  auto stop = std::make_shared<StreamStop>();
  // From here the client pulls the caller's body through the bound; `stop` is kept back to learn
  // why it ended.
  req.body = kernel::BodyStreamPtr(std::make_shared<BoundedStream>(std::move(body), limit, stop));
  std::shared_ptr<kernel::HttpClient> client = http_.client();
  if (!client) co_return std::unexpected(ForwardFailure::Failed);
  auto answer = co_await client->send(std::move(req));
  // The flags come before the answer. A stopped body usually shows up as a failed send and would
  // be reported as Failed, and a node that answered early would otherwise pass for having received
  // everything.
  if (stop->too_large) co_return std::unexpected(ForwardFailure::TooLarge);
  if (stop->broken) co_return std::unexpected(ForwardFailure::Broken);
  if (!answer) co_return std::unexpected(ForwardFailure::Failed);
  // Any status is handed back, 4xx and 5xx included; the caller must look at it to know whether
  // the node accepted the body.
  co_return Forwarded{answer->status, std::move(answer->body)};
}

}  // namespace q7::docs::node
