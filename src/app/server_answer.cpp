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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Task<bool> write_bytes(TimedSocket& stream, HttpResponse& res, std::string body, unsigned version,
                       bool head_only, bool& keep, std::chrono::milliseconds timeout) {
  http::response<http::string_body> msg;
  fill_head(msg, res, version, keep);
  std::optional<std::uint64_t> head_length =
      head_only && body.empty() ? declared_length(res.headers) : std::nullopt;
  if (status_without_body(res.status)) body.clear();
  msg.body() = std::move(body);
  msg.keep_alive(keep);
  msg.prepare_payload();
  if (head_length) msg.content_length(*head_length);
  http::response_serializer<http::string_body> sr{msg};
  beast::error_code ec;
  if (head_only) {
    http::write_header(stream, sr, ec);
  } else {
    http::write(stream, sr, ec);
  }
  if (!would_block(ec)) co_return !ec;
  // The kernel took part of it: the rest goes out as the client reads.
  stream.expires_after(timeout);
  if (head_only) {
    auto [aec, n] = co_await http::async_write_header(stream, sr, kTuple);
    ec = aec;
  } else {
    auto [aec, n] = co_await http::async_write(stream, sr, kTuple);
    ec = aec;
  }
  stream.expires_never();
  co_return !ec;
}

// `failure` receives the text of an exception thrown by the answer's stream: the head is out by then,
// so closing the connection is all the client can be told.
Task<bool> write_stream(TimedSocket& stream, HttpResponse& res, kernel::BodyStreamPtr body,
                        unsigned version, bool head_only, bool& keep, std::chrono::milliseconds timeout,
                        std::optional<std::string>& failure) {
  http::response<http::buffer_body> msg;
  fill_head(msg, res, version, keep);
  bool no_body = status_without_body(res.status);
  std::optional<std::uint64_t> length = declared_length(res.headers);
  if (!length) length = body->size_hint();
  if (!no_body) {
    if (length) {
      msg.content_length(*length);
    } else if (version >= 11) {
      msg.chunked(true);
    } else {
      keep = false;  // the end of the body is the end of the connection
    }
  }
  msg.keep_alive(keep);
  msg.body().data = nullptr;
  msg.body().more = true;
  http::response_serializer<http::buffer_body> sr{msg};
  auto send_head = [&]() -> Task<bool> {
    stream.expires_after(timeout);
    auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
    stream.expires_never();  // the answer's stream may take its time with the next piece
    co_return !ec;
  };
  // A short answer of known length has its head wait for the first piece, and both leave in one
  // write: a small forwarded answer is there whole by then. Should that piece fail, the head still
  // goes out first, as it would have anyway.
  const bool head_with_body = !head_only && !no_body && length && *length <= kStreamChunk;
  if (!head_with_body) {
    if (!co_await send_head()) co_return false;
    if (head_only || no_body) co_return true;
  }

  bool head_out = !head_with_body;
  while (true) {
    std::expected<std::optional<std::string>, std::string> piece;
    try {
      piece = co_await body->next();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "не исключение std";
    }
    if (failure || !piece) {
      // The answer broke off: only closing tells the client.
      if (!head_out) co_await send_head();
      co_return false;
    }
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
    head_out = true;
    if (!*piece) co_return true;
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
