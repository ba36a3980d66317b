/*
 * Takes in a window's online attachment upload, stores its file and queues it for the node. accept
 * first runs tests that leave the body untouched and hands it back when one fails; after them
 * receive consumes it, streaming the file into the blob store and holding the text fields in
 * memory. queue_upload then checks the permission and records a new attachment or new content for
 * an existing one, and the answer is built from the local row. When queueing fails, send_whole
 * rebuilds the form around the stored blob and posts it to the node.
 */
#include "sync/api/window_upload.h"

#include "kernel/fs.h"
#include "kernel/form_reader.h"
#include "kernel/json.h"
#include "kernel/log.h"
#include "kernel/node_paths.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"
#include "sync/reply/dates.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/items/parent_types.h"
#include "sync/perm/perm.h"
#include "sync/store/store.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace q7::sync::window_upload {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

// The not-multipart reply: 400 {"code": "ERR_NOT_MULTIPART", "message", "success": false}.
HttpResponse not_multipart(std::string_view message) {
  HttpResponse r;
  r.status = 400;
  r.headers.set("content-type", "application/json");
  r.body = json::dump(Json{{"code", "ERR_NOT_MULTIPART"}, {"message", std::string(message)}, {"success", false}});
  return r;
}

// Header values the upload rules read: visible ASCII (tab allowed), else none.
std::optional<std::string_view> visible_header(const kernel::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || !kernel::text::visible_ascii(*v)) return std::nullopt;
  return v;
}

// Blanks around the number and one leading plus are accepted, so " +12" gives 12; an empty text, a
// minus or another character gives none.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
  text = kernel::text::trim_ascii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. At 1844674407370955161 a next digit of 5
    // still fits and gives the 64-bit maximum, while 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (!negative && value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  // The sign is applied in unsigned arithmetic: a magnitude of 2^63 has no positive int64 form, so
  // negating after the cast would overflow, while 0 - value converts straight to the minimum.
  return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// --- Reading the form -------------------------------------------------------------------------------

std::expected<std::string, std::string> boundary_of(const kernel::Headers& headers) {
  auto type = visible_header(headers, "content-type").value_or("");
  auto boundary = kernel::form_header_param(type, "boundary");
  if (!boundary || boundary->empty()) return std::unexpected(std::string("в Content-Type нет границы частей"));
  // 70 characters is the longest boundary the multipart standard permits.
  if (boundary->size() > 70) return std::unexpected(std::string("граница частей длиннее 70 байт"));
  return *boundary;
}

HttpResponse broke_off(std::string_view why) {
  return not_multipart(fmt::format("тело загрузки оборвалось: {}", why));
}

// Why the reader stopped, in the window's words: here the declared length is what bounds the body.
std::string reason(const kernel::FormError& e) {
  return e.kind == kernel::FormError::Kind::TooLarge ? std::string("тело длиннее заявленной длины") : e.text;
}

// A part's head that could not be read: over a limit the form is refused, else the body broke off.
HttpResponse head_failure(const kernel::FormError& e) {
  // A limit error means the head itself was too much, so the reply does not claim that the
  // connection broke off.
  if (e.kind == kernel::FormError::Kind::Limit) return not_multipart(fmt::format("multipart: {}", e.text));
  return broke_off(reason(e));
}

// A part's bytes that could not be read: a body that ends inside the part names what the part was.
std::string part_failure(const kernel::FormError& e, std::string_view unfinished) {
  return e.kind == kernel::FormError::Kind::Malformed ? std::string(unfinished) : reason(e);
}

}  // namespace

// --- Public helpers ---------------------------------------------------------------------------------

std::optional<std::uint64_t> declared_length(const kernel::Headers& headers) {
  // A missing header, one with unprintable bytes and one that is not a decimal number all give
  // none, which target declines and receive refuses.
  auto v = visible_header(headers, "content-length");
  if (!v) return std::nullopt;
  return parse_decimal(*v);
}

// Compares the lowercased start of the header, so parameters such as the boundary may follow the
// type.
bool is_form_data(const kernel::Headers& headers) {
  auto v = visible_header(headers, "content-type");
  if (!v) return false;
  const std::string lower = kernel::text::ascii_lower(*v);
  return lower.size() >= 19 && lower.starts_with("multipart/form-data");
}

namespace {

// Whether a window's online write is a qualifying upload (no side effects).
std::optional<Target> target(std::string_view method, const kernel::Target& request, const kernel::Headers& headers,
                             const Limits& limits) {
  auto row = kernel::node_paths::window_upload_row(method, request);
  if (!row) return std::nullopt;
  if (!is_form_data(headers)) return std::nullopt;
  auto length = declared_length(headers);
  // The lower limit is exclusive and the upper inclusive: with limits 10 and 20, a length of 10 is
  // declined while 11 and 20 are taken.
  if (!length || *length <= limits.lower || *length > limits.upper) return std::nullopt;
  return Target{std::move(row->replaced_id), *length};
}

// The query's name=value pairs in order, values percent-decoded.
Pairs query(const kernel::Target& request) {
  // Repeated names are kept in their order, since named and the expectedVersion search both go by
  // the first match.
  Pairs out;
  for (const kernel::Target::Param& p : request.params()) {
    if (p.value) out.emplace_back(p.name, kernel::decode_query_value(*p.value));
  }
  return out;
}

}  // namespace

// --- receive ----------------------------------------------------------------------------------------

kernel::Task<std::expected<Received, HttpResponse>> receive(kernel::BodyStream& body,
                                                            const kernel::Headers& headers,
                                                            const blobs::BlobStore& blobs) {
  using Out = std::expected<Received, HttpResponse>;
  auto boundary = boundary_of(headers);
  if (!boundary) co_return Out(std::unexpect, not_multipart(fmt::format("multipart: {}", boundary.error())));
  // Without a declared length nothing bounds the body: such an upload is refused before it is read.
  auto length = declared_length(headers);
  if (!length) {
    co_return Out(std::unexpect, not_multipart("multipart: загрузка без длины (Content-Length) не принимается"));
  }
  // The declared length bounds the reader, so a body that runs past it stops with TooLarge instead
  // of filling the disk.
  kernel::FormReader reader(body, std::move(*boundary), *length);
  constexpr std::string_view kFileCut = "файл не закончен: нет закрывающей границы";

  Received out;
  std::optional<blobs::BlobWriter> writer;
  bool stored = false;
  std::size_t text_total = 0;
  for (;;) {
    auto next = co_await reader.next();
    if (!next) co_return Out(std::unexpect, head_failure(next.error()));
    // An empty result without an error is the end of the parts.
    if (!*next) break;
    const kernel::FormPartHead& head = **next;
    const std::string field = head.name.value_or("");

    // The first part with a file name becomes the upload; its field name and type are kept too,
    // because send_whole may have to write the same part again.
    if (head.file_name && !stored) {
      out.field_name = field;
      out.file_name = *head.file_name;
      out.content_type = head.content_type.value_or("application/octet-stream");
      auto opened = blobs.writer();
      if (!opened) co_return Out(std::unexpect, reply::err(opened.error()));
      writer.emplace(std::move(*opened));
      // The sink can hand back only a text, so the typed error is kept here. It is looked at
      // before the reader's own result; otherwise a failed disk write would be reported as a body
      // that broke off.
      std::optional<Error> write_error;
      auto to_file = [&](std::string_view bytes) -> std::expected<void, std::string> {
        if (bytes.empty()) return {};
        if (auto ok = writer->write(bytes); !ok) {
          write_error = ok.error();
          return std::unexpected(ok.error().message());
        }
        return {};
      };
      auto read = co_await reader.read(to_file);
      if (write_error) co_return Out(std::unexpect, reply::err(*write_error));
      if (!read) co_return Out(std::unexpect, broke_off(part_failure(read.error(), kFileCut)));
      // The file stays an unfinished write until the whole body is in: a later part that breaks off
      // then leaves no blob behind, only a temporary file its writer deletes.
      stored = true;
    } else if (head.file_name) {
      // A later file is read through with an empty sink and not kept: the stream has to pass its
      // bytes to reach the parts behind it.
      auto read = co_await reader.read(kernel::FormReader::Sink());
      if (!read) co_return Out(std::unexpect, broke_off(part_failure(read.error(), kFileCut)));
    } else {
      std::string bytes;
      auto collect = [&](std::string_view piece) -> std::expected<void, std::string> {
        // Both limits are tested before the piece is appended, so the memory held for text stays
        // within them. text_total counts finished fields, hence the current field's bytes are
        // added to it. With a total limit of 100, 70 bytes finished and 20 collected, a piece of
        // 10 fits and one of 11 is refused.
        if (bytes.size() + piece.size() > api::kTextFieldLimit ||
            text_total + bytes.size() + piece.size() > api::kTextFieldsTotal) {
          return std::unexpected(fmt::format("поле длиннее {} байт", api::kTextFieldLimit));
        }
        bytes.append(piece);
        return {};
      };
      auto read = co_await reader.read(collect);
      if (!read) {
        co_return Out(std::unexpect,
                      not_multipart(fmt::format("поле {}: {}", field,
                                                part_failure(read.error(), "нет закрывающей границы"))));
      }
      text_total += bytes.size();
      const std::string charset = head.content_type
                                      ? kernel::form_header_param(*head.content_type, "charset").value_or("")
                                      : std::string();
      // Fields are decoded once complete, because a multi-byte character may be split between two
      // pieces.
      out.fields.emplace_back(field, kernel::text::decode_charset(bytes, charset));
    }
  }
  if (!stored) co_return Out(std::unexpect, not_multipart("нет файла"));
  // The closing delimiter is not the end: the body is whole only with all its declared bytes.
  if (reader.consumed() != *length) co_return Out(std::unexpect, broke_off("тело короче заявленной длины"));
  // The writer moves into the job, so finishing the file runs off the event loop and the job owns
  // the writer until it is done.
  auto finish_job = [w = std::move(*writer)]() mutable { return std::move(w).finish(); };
  writer.reset();
  std::expected<blobs::Blob, Error> finished = std::unexpected(Error(error::BadRequest{}));
  // An exception thrown by the job becomes an error reply here, so the window still gets an answer
  // although its body is spent.
  try {
    finished = co_await kernel::blocking(std::move(finish_job));
  } catch (const std::exception& e) {
    co_return Out(std::unexpect, reply::err(Error(error::BadRequest{fmt::format("запись файла: {}", e.what())})));
  }
  if (!finished) co_return Out(std::unexpect, reply::err(finished.error()));
  out.blob = std::move(*finished);
  co_return std::move(out);
}

// --- accept -----------------------------------------------------------------------------------------

namespace {

// The first non-blank value of `name`: in the query first, then in the text fields.
std::optional<std::string> named(const Pairs& query_pairs, const Pairs& fields, std::string_view name) {
  for (const Pairs* list : {&query_pairs, &fields}) {
    for (const auto& [k, v] : *list) {
      if (k != name) continue;
      // The first pair of that name settles the search: a blank one ends it with none, and later
      // pairs are not tried.
      if (kernel::text::trim_white(v).empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

// How the node answered the probe of resumable replacement.
enum class Probe { Supported, NotSupported, Unknown };

// Asks for the upload state of an attachment with a freshly made id, which the node cannot know. A
// node that has the route can still be told from one without it by how it refuses, and no real
// attachment is touched.
kernel::Task<Probe> probe(node::HttpRemote& remote) {
  const std::string path = fmt::format("/v1/attachments/{}/replace/upload?sha256={}&deviceId={}",
                                       kernel::new_uuid_v4(), std::string(64, '0'), remote.device_id());
  auto req = co_await remote.request("GET", path);
  if (!req) co_return Probe::Unknown;
  auto answer = co_await remote.send(std::move(*req));
  if (!answer) co_return Probe::Unknown;
  const auto status = answer->status;
  if (node::is_2xx(status)) {
    auto body = json::parse(answer->body);
    if (!body) co_return Probe::Unknown;
    // A success counts only when the body is an object with nextOffset; some other JSON means that
    // something else answered on this path.
    co_return body->is_object() && json::find(*body, "nextOffset") ? Probe::Supported : Probe::NotSupported;
  }
  if (status == 404) {
    // A 404 has two meanings: with the attachment error code the route exists and merely lacks
    // this id, without it the route itself is absent.
    co_return node::body_text(answer->body).find("ERR_ATTACHMENT_NOT_FOUND") != std::string::npos
        ? Probe::Supported
        : Probe::NotSupported;
  }
  if (status == 405 || status == 415 || status == 501) co_return Probe::NotSupported;
  // Other statuses, a 500 or a 401 for example, say nothing about the route, so the question stays
  // open.
  co_return Probe::Unknown;
}

// A form field name or file name inside a quoted header parameter.
std::string form_quoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\r' || c == '\n') continue;
    out += c;
  }
  return out;
}

// The received upload as a multipart body again: text parts, then the file from the blob store.
class FormStream final : public kernel::BodyStream {
 public:
  FormStream(std::string head, kernel::fs::UniqueFd fd, std::uint64_t size, std::string tail)
      : head_(std::move(head)), fd_(std::move(fd)), size_(size), tail_(std::move(tail)) {}
  // Gives the head, then the file in pieces, then the tail, and after that an empty optional as
  // the end. With pieces of 4 bytes, a file of 10 goes out as 4, 4 and 2. The state only moves
  // forward, so one stream serves one sending.
  kernel::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (!head_sent_) {
      head_sent_ = true;
      co_return std::optional<std::string>(head_);
    }
    if (offset_ < size_) {
      std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(api::kFallbackPiece, size_ - offset_)), '\0');
      const ssize_t n = ::pread(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(offset_));
      // Zero bytes before offset_ reaches size_ means the file is shorter than the size already
      // announced, so it is an error and not an early end.
      if (n <= 0) co_return std::unexpected(std::string("файл загрузки не читается"));
      // pread may return less than asked; the piece shrinks to what came, and the next call goes
      // on from there.
      piece.resize(static_cast<std::size_t>(n));
      offset_ += static_cast<std::uint64_t>(n);
      co_return std::optional<std::string>(std::move(piece));
    }
    if (!tail_sent_) {
      tail_sent_ = true;
      co_return std::optional<std::string>(tail_);
    }
    co_return std::optional<std::string>();
  }
  // The whole length, the same before and during sending, because next copies head_ and tail_
  // instead of moving them out.
  std::optional<std::uint64_t> size_hint() const override { return head_.size() + size_ + tail_.size(); }

 private:
  std::string head_;
  kernel::fs::UniqueFd fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  std::string tail_;
  bool head_sent_ = false;
  bool tail_sent_ = false;
};

std::string path_and_query(std::string_view uri) {
  return std::string(uri);
}

// Sends the received upload to the node as the window would have; the node's answer is the window's.
kernel::Task<HttpResponse> send_whole(node::HttpRemote& remote, const blobs::BlobStore& blobs,
                                      const Received& got, std::string uri) {
  using Opened = std::pair<kernel::fs::UniqueFd, std::uint64_t>;
  // The size is taken from the opened descriptor, not from the path, so it belongs to the very
  // file that will be read. Seeking to the end does no harm, as FormStream reads at explicit
  // offsets.
  auto open_job = [path = blobs.path(got.blob.sha256)]() -> std::expected<Opened, Error> {
    kernel::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(Error::from_io(std::error_code(errno, std::generic_category())));
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) return std::unexpected(Error::from_io(std::error_code(errno, std::generic_category())));
    return Opened(std::move(fd), static_cast<std::uint64_t>(end));
  };
  auto opened = co_await kernel::blocking(std::move(open_job));
  if (!opened) co_return reply::err(opened.error());
  kernel::fs::UniqueFd fd = std::move(opened->first);
  const std::uint64_t size = opened->second;
  // The type goes into the part's head without quoting, so a line break or unprintable byte in it
  // has to be refused before the head is written.
  if (!kernel::text::visible_ascii(got.content_type) ||
      got.content_type.find_first_of("\r\n") != std::string::npos) {
    co_return reply::err(Error(error::BadRequest{fmt::format("тип файла: {}", "недопустимые символы")}));
  }
  const std::string boundary = "q7-" + kernel::new_uuid_v4();
  std::string head;
  for (const auto& [name, value] : got.fields) {
    head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, form_quoted(name),
                        value);
  }
  // The head ends with the blank line after which the file's bytes follow directly; the tail opens
  // with the line break that belongs to the closing delimiter, so the file gains no bytes.
  head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n\r\n",
                      boundary, form_quoted(got.field_name), form_quoted(got.file_name), got.content_type);
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  auto stream = std::make_shared<FormStream>(std::move(head), std::move(fd), size, std::move(tail));
  auto req = co_await remote.request("POST", path_and_query(uri));
  if (!req) co_return reply::err(req.error());
  // Must name the boundary used in head and tail, or the node finds no parts.
  req->headers.set("content-type", fmt::format("multipart/form-data; boundary={}", boundary));
  req->body = kernel::BodyStreamPtr(std::move(stream));
  auto answer = co_await remote.send(std::move(*req));
  if (!answer) co_return reply::err(answer.error());
  HttpResponse r;
  r.status = answer->status;
  // Of the node's headers only the content type is passed on, next to its status and body.
  if (auto type = answer->headers.get("content-type")) r.headers.set("content-type", std::string(*type));
  r.body = std::move(answer->body);
  co_return r;
}

// The attachment's id and, for a new attachment, the operation that accept waits for; without
// op_id it answers at once.
struct Queued {
  std::string id;
  std::optional<std::string> op_id;
};

// Without a replaced id it creates an attachment under parentId; with one it queues new content
// for that attachment. Both ways check the permission before they write, and an error sends accept
// to send_whole. It works on the store directly, so accept runs it as a blocking job.
std::expected<Queued, Error> queue_upload(const api::SyncHandle& h, const Target& t,
                                          const Pairs& query_pairs, const Received& got) {
  disk::Disk disk = h.disk;
  if (!t.id) {
    auto parent = named(query_pairs, got.fields, "parentId");
    if (!parent) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
    auto workspace_read = disk.workspace_of(*parent);
    if (!workspace_read) return std::unexpected(std::move(workspace_read.error()));
    std::optional<std::string> workspace = std::move(*workspace_read);
    auto allowed = disk.check_at(*parent, workspace, perm::action_for("ATTACHMENT", store::Operation::Create));
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    std::string parent_type;
    if (auto given = named(query_pairs, got.fields, "parentType")) {
      parent_type = kernel::text::ascii_upper(*given);
    } else {
      parent_type = items::resolve_parent_type(*disk.store(), *parent, nullptr);
    }
    auto made = disk.create_file_blob(*parent, parent_type, got.file_name, got.content_type, got.blob, workspace);
    if (!made) return std::unexpected(std::move(made.error()));
    // An empty operation id becomes none, so accept does not poll the queue for an operation that
    // has no id.
    return Queued{made->attachment_id, made->op_id.empty() ? std::nullopt : std::optional(made->op_id)};
  }
  auto entity = disk.store()->entities().entity("ATTACHMENT", *t.id);
  if (!entity) return std::unexpected(std::move(entity.error()));
  if (!*entity) return std::unexpected(Error(error::NotFound{*t.id}));
  auto allowed = disk.check_at(*t.id, (*entity)->workspace_id,
                               perm::action_for("ATTACHMENT", store::Operation::Content));
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  std::optional<std::int64_t> expected;
  // Read from the query alone, and the first one decides; a value that is not a number leaves
  // expected unset.
  for (const auto& [k, v] : query_pairs) {
    if (k == "expectedVersion") {
      expected = parse_i64(v);
      break;
    }
  }
  auto queued = disk.queue_content_blob("ATTACHMENT", *t.id, got.blob, expected, got.file_name);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return Queued{*t.id, std::nullopt};
}

}  // namespace

// Returning body means declined: the caller gets the stream back unread and can still forward it.
// Hence the tests, the free space check and the probe all come before receive, and nothing after
// receive may return body.
kernel::Task<kernel::AnswerOrBody> accept(kernel::BodyStreamPtr body, std::shared_ptr<node::HttpRemote> remote,
                                          api::SyncHandle handle,
                                          Limits limits, std::string method, kernel::Target request,
                                          kernel::Headers headers) {
  auto t = target(method, request, headers, limits);
  if (!t || !remote) co_return body;
  auto store = handle.disk.store();
  // Store reads block, so they run as one job. A local-only store declines the upload, and so does
  // a replacement whose attachment is unreadable, absent or deleted.
  auto checks = [store, id = t->id]() {
    auto local = store->local_only();
    if (local && *local) return false;
    if (!id) return true;
    auto entity = store->entities().entity("ATTACHMENT", *id);
    return entity && *entity && !(*entity)->deleted;
  };
  if (!co_await kernel::blocking(std::move(checks))) co_return body;
  // The sum is capped instead of wrapping: with a margin of 10, a length 3 below the maximum gives
  // the maximum, which free space will not reach, where a wrapped sum would be 6 and pass.
  const std::uint64_t need =
      t->length > std::numeric_limits<std::uint64_t>::max() - api::kUploadSpaceMargin
          ? std::numeric_limits<std::uint64_t>::max()
          : t->length + api::kUploadSpaceMargin;
  auto free_job = [blobs = handle.disk.blobs()]() { return blobs.free_space(); };
  if (co_await kernel::blocking(std::move(free_job)) < need) co_return body;

  if (remote->no_chunked_replace() || remote->chunked_replace_probe() == node::ChunkedProbe::NotSupported) {
    co_return body;
  }
  // The probe's answer is kept on the remote, so later uploads skip the round trip once it is
  // known.
  if (remote->chunked_replace_probe() == node::ChunkedProbe::Unknown) {
    switch (co_await probe(*remote)) {
      case Probe::Supported:
        remote->set_chunked_replace_probe(node::ChunkedProbe::Supported);
        break;
      case Probe::NotSupported:
        remote->set_chunked_replace_probe(node::ChunkedProbe::NotSupported);
        remote->set_no_chunked_replace();
        co_return body;
      // Nothing is recorded for an unclear answer: this upload is declined and the next one probes
      // again.
      case Probe::Unknown:
        co_return body;
    }
  }

  // From here on the body is spent: every outcome is an answer.
  auto got = co_await receive(*body, headers, handle.disk.blobs());
  if (!got) co_return std::move(got.error());

  // The job gets its own copies, because got and request are still needed here for send_whole when
  // queueing fails.
  auto queue_job = [handle, target = *t, pairs = query(request), received = *got]() {
    return queue_upload(handle, target, pairs, received);
  };
  auto queued = co_await kernel::blocking(std::move(queue_job));
  if (!queued) {
    log::info(api::kUploadLogTarget, "загрузка окна не в очередь — на узел целиком",
              {{"error", queued.error().message()}});
    co_return co_await send_whole(*remote, handle.disk.blobs(), *got, request.text());
  }
  // Signalled after the queue write has finished, so whoever wakes finds the operation there.
  handle.kick->notify_one();

  if (queued->op_id) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The wait gives the operation a chance to leave the queue before the window is answered;
    // running out of time is not an error.
    const auto until = std::chrono::steady_clock::now() + limits.queue_wait;
    for (;;) {
      auto poll = [store, op_id = *queued->op_id]() { return store->queue().op_by_op_id(op_id); };
      auto op = co_await kernel::blocking(std::move(poll));
      if (!op) {
        // The file is queued all the same: the window hears it is queued instead of waiting out the limit.
        log::warn(api::kUploadLogTarget, "очередь не прочитана — ожидание отправки загрузки прервано",
                  {{"error", op.error().message()}});
        break;
      }
      // An operation no longer in the queue, or in a state other than pending or in flight, has
      // nothing left to wait for.
      if (!*op) break;
      const auto state = (*op)->state;
      if (state != store::OpState::Pending && state != store::OpState::Inflight) break;
      // Tested after the read, so the operation is looked at once even when queue_wait is zero.
      if (std::chrono::steady_clock::now() >= until) break;
      timer.expires_after(limits.queue_poll);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  // The row is read after the wait, so changes made to it meanwhile reach the answer.
  auto read_job = [store, id = queued->id]() { return store->entities().entity("ATTACHMENT", id); };
  auto entity = co_await kernel::blocking(std::move(read_job));
  Json answer = Json::object();
  if (!entity) {
    // Not an error answer: the file is already queued, and a window that retried would queue it twice.
    log::warn(api::kUploadLogTarget, "загрузка в очереди, но её запись не прочитана — ответ без неё",
              {{"error", entity.error().message()}});
  } else if (*entity) {
    answer = reply::dates_iso((*entity)->data);
  }
  // Members cannot be set on data that is not an object, so it is answered as it stands.
  if (!answer.is_object()) co_return reply::local_json(answer);
  // Set by hand, so an answer without a row still names the attachment.
  answer["id"] = queued->id;
  // The stored file's size: the request's length would count the multipart framing too.
  answer["fileSize"] = got->blob.size;
  answer["uploadState"] = "QUEUED";
  co_return reply::local_json(answer);
}

}  // namespace q7::sync::window_upload
