// Writing the loopback server's answers: the head from the route's answer, a body in memory, a
// streamed or file body, and the refusals of requests the server cannot read.
#include "app/server_socket.h"

#include "kernel/fs.h"
#include "kernel/runtime.h"
#include "kernel/text.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <stdexcept>

namespace q7::desktop::serving {

namespace {

// A file range handed out as a stream; reads run on the blocking pool.
class FileStream final : public kernel::BodyStream {
 public:
  FileStream(UniqueFd fd, std::uint64_t offset, std::uint64_t length)
      : fd_(std::make_shared<UniqueFd>(std::move(fd))), offset_(offset), left_(length), length_(length) {}

  Task<Piece> next() override {
    if (left_ == 0) co_return std::nullopt;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kStreamChunk));
    // Named before the co_await: a temporary closure there is destroyed twice by this compiler.
    auto job = [fd = fd_, offset = offset_, want]() -> Piece {
      std::string buf(want, '\0');
      if (auto read = kernel::fs::pread_exact(fd->get(), buf, offset); !read) {
        if (read.error() == kernel::fs::short_file_error()) return std::unexpected("файл короче, чем ожидалось");
        return std::unexpected(os_error_text(read.error()));
      }
      return std::optional<std::string>(std::move(buf));
    };
    Piece read = co_await kernel::blocking(std::move(job));
    if (read && *read) {
      offset_ += (*read)->size();
      left_ -= (*read)->size();
    }
    co_return read;
  }
  std::optional<std::uint64_t> size_hint() const override { return length_; }

 private:
  std::shared_ptr<UniqueFd> fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::uint64_t length_;
};

bool status_without_body(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

std::optional<std::uint64_t> declared_length(const kernel::Headers& h) {
  auto v = h.get("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

template <class Message>
void fill_head(Message& msg, const HttpResponse& res, unsigned version, bool& keep) {
  msg.version(version);
  msg.result(res.status);
  for (const kernel::Header& h : res.headers) {
    if (kernel::text::iequals_ascii(h.name, "connection")) {
      if (kernel::text::iequals_ascii(h.value, "close")) keep = false;
      continue;
    }
    // The server frames the body itself.
    if (kernel::text::iequals_ascii(h.name, "content-length") ||
        kernel::text::iequals_ascii(h.name, "transfer-encoding")) {
      continue;
    }
    msg.insert(h.name, h.value);
  }
}

// --- Heads written without Beast's message and serializer ------------------------------------------
// Most answers are a few fields and a body in memory; building Beast's message (a heap node per
// field) and walking its serializer's buffer views cost more than the answer itself. These write
// the very bytes Beast writes for such an answer: the status line with Beast's reason text, the
// route's fields in order with blanks trimmed around each value and same-named fields kept together
// where the first of them stood, then the fields the server adds. Chunked answers still go through
// Beast.

bool server_framed(std::string_view name) {
  return kernel::text::iequals_ascii(name, "content-length") ||
         kernel::text::iequals_ascii(name, "transfer-encoding");
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void append_status_line(std::string& out, unsigned version, unsigned status) {
  if (status > 999) throw std::invalid_argument("invalid status-code");
  const char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                         static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + status / 100),
                         static_cast<char>('0' + (status / 10) % 10), static_cast<char>('0' + status % 10), ' '};
  out.append(line, sizeof line);
  out += sv(http::obsolete_reason(static_cast<http::status>(status)));
  out += "\r\n";
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The route's fields; a "Connection: close" among them clears `keep`.
void append_route_fields(std::string& out, const kernel::Headers& headers, bool& keep) {
  auto kept = [](const kernel::Header& h) {
    return !kernel::text::iequals_ascii(h.name, "connection") && !server_framed(h.name);
  };
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (kernel::text::iequals_ascii(it->name, "connection")) {
      if (kernel::text::iequals_ascii(it->value, "close")) keep = false;
      continue;
    }
    if (server_framed(it->name)) continue;
    // Beast keeps a field's lengths in 16 bits and refuses longer ones.
    if (it->name.size() + 2 > 0xFFFF) throw std::length_error("field name too large");
    if (it->value.size() + 2 > 0xFFFF) throw std::length_error("field value too large");
    // A name seen before has been written with the first of its kind.
    bool seen = false;
    for (auto before = headers.begin(); before != it && !seen; ++before) {
      seen = kept(*before) && kernel::text::iequals_ascii(before->name, it->name);
    }
    if (seen) continue;
    append_field(out, it->name, trim_blanks(it->value));
    for (auto later = std::next(it); later != headers.end(); ++later) {
      if (!kernel::text::iequals_ascii(later->name, it->name)) continue;
      if (later->value.size() + 2 > 0xFFFF) throw std::length_error("field value too large");
      append_field(out, later->name, trim_blanks(later->value));
    }
  }
}

// What Beast's keep_alive() adds when the route named no Connection of its own.
void append_connection(std::string& out, unsigned version, bool keep) {
  if (version < 11) {
    if (keep) append_field(out, "Connection", "keep-alive");
  } else if (!keep) {
    append_field(out, "Connection", "close");
  }
}

void append_length(std::string& out, std::uint64_t length) {
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  append_field(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The head of the answer being written, built just before the write. One per thread: nothing
// suspends between building and sending it, and what must wait for the client is copied out.
std::string& head_buffer() {
  thread_local std::string head;
  if (head.capacity() > 16 * 1024) std::string().swap(head);
  head.clear();
  return head;
}

// A body up to this size is copied behind its head: one buffer makes the kernel's send a little
// cheaper than two.
constexpr std::size_t kJoinedBody = 4096;

// Sends `head` then `body` as far as the kernel takes them at once: true when all went out, false
// when the connection failed, none when the kernel had no room for the rest (`sent` bytes are out).
// Not a coroutine: an answer the kernel takes whole (most are) costs no frame for its sending.
std::optional<bool> send_now(TimedSocket& stream, std::string_view head, std::string_view body, std::size_t& sent) {
  const std::size_t total = head.size() + body.size();
  beast::error_code ec;
  while (sent < total) {
    const std::string_view head_rest = head.substr(std::min(sent, head.size()));
    const std::string_view body_rest = body.substr(sent > head.size() ? sent - head.size() : 0);
    // One buffer goes out by a plain send, two by sendmsg.
    std::size_t n;
    if (head_rest.empty() || body_rest.empty()) {
      n = stream.write_some(asio::buffer(head_rest.empty() ? body_rest : head_rest), ec);
    } else {
      n = stream.write_some(std::array<asio::const_buffer, 2>{asio::buffer(head_rest), asio::buffer(body_rest)}, ec);
    }
    if (ec) break;
    sent += n;
  }
  if (!ec) return true;
  if (!would_block(ec)) return false;
  return std::nullopt;
}

// What `send_now` left after `sent` bytes, sent as the client reads. `body` must outlive the call;
// `head` only until the first suspension (its rest is copied before).
Task<bool> send_rest(TimedSocket& stream, std::string_view head, std::string_view body, std::size_t sent,
                     std::chrono::milliseconds timeout) {
  std::string head_rest(head.substr(std::min(sent, head.size())));
  std::array<asio::const_buffer, 2> rest{asio::buffer(head_rest),
                                         asio::buffer(body.substr(sent > head.size() ? sent - head.size() : 0))};
  stream.expires_after(timeout);
  auto [aec, n] = co_await asio::async_write(stream, rest, kTuple);
  stream.expires_never();
  co_return !aec;
}

}  // namespace

Task<std::expected<kernel::BodyStreamPtr, std::string>> open_file_body(kernel::FileBody f) {
  auto job = [f]() -> std::expected<kernel::BodyStreamPtr, std::string> {
    UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(os_error_text({errno, std::generic_category()}));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text({errno, std::generic_category()}));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (f.offset > size) return std::unexpected("начало за концом файла");
    std::uint64_t length = f.length ? *f.length : size - f.offset;
    if (length > size - f.offset) return std::unexpected("файл короче, чем ожидалось");
    return std::make_shared<FileStream>(std::move(fd), f.offset, length);
  };
  auto opened = co_await kernel::blocking(std::move(job));
  co_return opened;
}

std::optional<bool> write_bytes(TimedSocket& stream, HttpResponse& res, std::string body, unsigned version,
                                bool head_only, bool& keep, Unsent& unsent) {
  std::optional<std::uint64_t> head_length =
      head_only && body.empty() ? declared_length(res.headers) : std::nullopt;
  if (status_without_body(res.status)) body.clear();
  std::string& head = head_buffer();
  append_status_line(head, version, res.status);
  append_route_fields(head, res.headers, keep);
  append_connection(head, version, keep);
  append_length(head, head_length ? *head_length : body.size());
  head += "\r\n";
  if (head_only) body.clear();
  if (body.size() <= kJoinedBody) {
    head += body;
    body.clear();
  }
  std::size_t sent = 0;
  std::optional<bool> now = send_now(stream, head, body, sent);
  if (!now) {
    unsent.head.assign(head, std::min(sent, head.size()));
    body.erase(0, sent > head.size() ? sent - head.size() : 0);
    unsent.body = std::move(body);
  }
  return now;
}

Task<bool> write_rest(TimedSocket& stream, Unsent unsent, std::chrono::milliseconds timeout) {
  co_return co_await send_rest(stream, unsent.head, unsent.body, 0, timeout);
}

namespace {

// The answer stream's next piece. An exception it throws goes into `failure`; the piece is then empty.
Task<std::expected<std::optional<std::string>, std::string>> next_piece(kernel::BodyStream& body,
                                                                         std::optional<std::string>& failure) {
  try {
    co_return co_await body.next();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "не исключение std";
  }
  co_return std::optional<std::string>{};
}

// A streamed answer of unknown length to an HTTP/1.1 client: chunked, by Beast.
Task<bool> write_chunked(TimedSocket& stream, HttpResponse& res, kernel::BodyStreamPtr body, unsigned version,
                         bool head_only, bool& keep, std::chrono::milliseconds timeout,
                         std::optional<std::string>& failure) {
  http::response<http::buffer_body> msg;
  fill_head(msg, res, version, keep);
  msg.chunked(true);
  msg.keep_alive(keep);
  msg.body().data = nullptr;
  msg.body().more = true;
  http::response_serializer<http::buffer_body> sr{msg};
  stream.expires_after(timeout);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, kTuple);
  stream.expires_never();  // the answer's stream may take its time with the next piece
  if (hec) co_return false;
  if (head_only) co_return true;

  while (true) {
    auto piece = co_await next_piece(*body, failure);
    // The answer broke off: only closing tells the client.
    if (failure || !piece) co_return false;
    std::string bytes;
    if (*piece) {
      bytes = std::move(**piece);
      if (bytes.empty()) continue;
      msg.body().data = bytes.data();
      msg.body().size = bytes.size();
      msg.body().more = true;
    } else {
      msg.body().data = nullptr;
      msg.body().size = 0;
      msg.body().more = false;
    }
    stream.expires_after(timeout);
    auto [wec, wn] = co_await http::async_write(stream, sr, kTuple);
    stream.expires_never();
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
    if (!*piece) co_return true;
  }
}

}  // namespace

// `failure` receives the text of an exception thrown by the answer's stream: the head is out by then,
// so closing the connection is all the client can be told.
Task<bool> write_stream(TimedSocket& stream, HttpResponse& res, kernel::BodyStreamPtr body,
                        unsigned version, bool head_only, bool& keep, std::chrono::milliseconds timeout,
                        std::optional<std::string>& failure) {
  const bool no_body = status_without_body(res.status);
  std::optional<std::uint64_t> length = declared_length(res.headers);
  if (!length) length = body->size_hint();
  if (!no_body && !length && version >= 11) {
    co_return co_await write_chunked(stream, res, std::move(body), version, head_only, keep, timeout, failure);
  }
  // Unframed, or framed by its length: the body's bytes follow the head as they come. Without a
  // length the end of the body is the end of the connection.
  auto build_head = [&](std::string_view joined = {}) -> std::string_view {
    std::string& head = head_buffer();
    append_status_line(head, version, res.status);
    append_route_fields(head, res.headers, keep);
    if (!no_body && length) append_length(head, *length);
    if (!no_body && !length) keep = false;
    append_connection(head, version, keep);
    head += "\r\n";
    head += joined;
    return head;
  };
  // A short answer of known length has its head wait for the first piece, and both leave in one
  // write: a small forwarded answer is there whole by then. Should that piece fail, the head still
  // goes out first, as it would have anyway.
  const bool head_with_body = !head_only && !no_body && length && *length <= kStreamChunk;
  bool head_out = false;
  std::size_t sent = 0;
  // Body bytes written against the declared length. The client reads exactly that many as this
  // answer: a stream that ends short of it (a node's answer cut off without its reader being told) or
  // runs past it must end the connection, or the client would take the next answer, or the excess,
  // for the rest of this one.
  std::uint64_t body_out = 0;
  if (!head_with_body) {
    const std::string_view head = build_head();
    const std::optional<bool> now = send_now(stream, head, {}, sent);
    bool ok;
    if (now) {
      ok = *now;
    } else {
      ok = co_await send_rest(stream, head, {}, sent, timeout);
    }
    if (!ok) co_return false;
    if (head_only || no_body) co_return true;
    head_out = true;
  }

  while (true) {
    // The stream's next piece, taken here rather than through `next_piece`: a forwarded answer is a
    // piece and the end, and each call of a helper coroutine would cost a frame.
    Piece piece = std::optional<std::string>{};
    try {
      piece = co_await body->next();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "не исключение std";
    }
    if (failure || !piece) {
      // The answer broke off: only closing tells the client.
      if (!head_out) {
        const std::string_view head = build_head();
        sent = 0;
        if (!send_now(stream, head, {}, sent)) co_await send_rest(stream, head, {}, sent, timeout);
      }
      co_return false;
    }
    std::string bytes;
    bool too_long = false;
    if (*piece) {
      bytes = std::move(**piece);
      if (bytes.empty()) continue;
      if (length && bytes.size() > *length - body_out) {
        bytes.resize(static_cast<std::size_t>(*length - body_out));
        too_long = true;
      }
    }
    if (!head_out || !bytes.empty()) {
      std::string_view head;
      std::string_view rest;
      if (head_out) {
        rest = bytes;
      } else if (bytes.size() <= kJoinedBody) {
        head = build_head(bytes);
      } else {
        head = build_head();
        rest = bytes;
      }
      sent = 0;
      const std::optional<bool> now = send_now(stream, head, rest, sent);
      bool ok;
      if (now) {
        ok = *now;
      } else {
        ok = co_await send_rest(stream, head, rest, sent, timeout);
      }
      if (!ok) co_return false;
      head_out = true;
      body_out += bytes.size();
    }
    if (too_long) co_return false;
    if (!*piece) co_return !length || body_out == *length;
  }
}

Task<void> write_refusal(TimedSocket& stream, http::status status, std::string_view text,
                         std::chrono::milliseconds timeout) {
  http::response<http::string_body> msg{status, 11};
  msg.set(http::field::content_type, "text/plain; charset=utf-8");
  msg.body() = std::string(text);
  msg.keep_alive(false);
  msg.prepare_payload();
  stream.expires_after(timeout);
  co_await http::async_write(stream, msg, kTuple);
}

}  // namespace q7::desktop::serving
