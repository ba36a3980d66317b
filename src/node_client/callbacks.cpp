// Curl's callbacks for a transfer (on its driver's thread): the answer's head and body as they come,
// the request body as curl asks for it, and what a failed transfer means for its caller.
#include "node_client/transfer.h"

#include "kernel/decimal.h"
#include "kernel/text.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace q7::node_client {

namespace {

long socket_errno(const Transfer& t) {
  long e = 0;
  if (t.easy) curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &e);
  return e;
}

// Whether a socket error came since the request last began to leave.
bool socket_failed(const Transfer& t) { return socket_errno(t) != t.socket_errno_before; }

}  // namespace

ClientError classify(const Transfer& t, CURLcode rc) {
  std::string message = !t.unreadable.empty()   ? t.unreadable
                        : !t.local_error.empty() ? t.local_error
                        : t.errbuf[0] != '\0'    ? std::string(t.errbuf)
                                                 : std::string(curl_easy_strerror(rc));
  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  if (!t.request_started) return make_error(ClientErrorKind::NotSent, std::move(message), rc, timed_out);
  // Once the request began to leave, the node may have taken it, whatever went wrong afterwards (a
  // connection curl tried again on and could not make included). An answer that came but cannot be
  // read (a head past our limit or one curl refuses: a bad status line, a line past curl's own limit,
  // a header or trailer line its header store refuses; a chunked body or trailer it refuses) is the
  // node's answer all the same: one kind, whichever part of it is at fault. The kind comes from curl's
  // code and what this transfer saw, never from curl's text: curl keeps a transfer's first message,
  // which may be one of an attempt it made before this one.
  const bool head_refused = !t.head_done && (rc == CURLE_OUT_OF_MEMORY || rc == CURLE_WEIRD_SERVER_REPLY ||
                                             rc == CURLE_UNSUPPORTED_PROTOCOL);
  // The connection ended after part of a head (an interim answer alone, which curl takes for no reply):
  // the node answered, not as a whole.
  const bool head_cut = !t.head_done && t.head_bytes > 0 && rc == CURLE_GOT_NOTHING;
  if (head_cut && t.unreadable.empty()) message = "the answer ended before its head did";
  // Curl's header store takes every head and trailer line before we see it, and refuses one it cannot
  // split into a name and a value with this code; nothing else of a transfer under way is known to.
  const bool line_refused = rc == CURLE_BAD_FUNCTION_ARGUMENT;
  // Curl tells a chunk or trailer it refuses and a connection that failed under the body by the same
  // code; only the latter leaves a socket error behind.
  const bool body_refused =
      t.head_done && t.chunked && (rc == CURLE_RECV_ERROR || rc == CURLE_OUT_OF_MEMORY) && !socket_failed(t);
  if (!t.unreadable.empty() || head_cut || head_refused || line_refused || body_refused) {
    if (t.unreadable.empty() && !head_cut) message = "the answer cannot be read: " + message;
    return make_error(ClientErrorKind::BadAnswer, std::move(message), rc);
  }
  return make_error(ClientErrorKind::Failed, std::move(message), rc, timed_out);
}

// ---- curl callbacks (transfer thread) -----------------------------------------------------------

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = t.core->moment();
  if (t.collect_all) {
    t.body.append(data, n);
    return n;
  }
  // Back-pressure: once the reader is this far behind, curl stops reading the socket and hands the
  // same bytes again after `resume`.
  if (!t.body.empty() && t.body.size() + n > kStreamAheadLimit) {
    t.recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.body.append(data, n);
  t.core->note_buffered(t.body.size());
  t.core->mark_dirty(t);
  return n;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = t.core->moment();
  // Curl hands the head over line by line, each byte once: the count bounds the whole head, however
  // many lines (interim answers and trailers included) it has.
  t.head_bytes += n;
  if (t.head_bytes > kernel::kAnswerHeadLimit) {
    t.unreadable = "the answer's head is longer than " + std::to_string(kernel::kAnswerHeadLimit / 1024) + " KiB";
    return 0;  // ends the transfer
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line starts a head only where one may start: first, or after an interim 1xx answer (curl
  // never starts a request of this client over once an answer came). Elsewhere a line that reads as
  // one (no field name holds a "/") would make a second answer of a header or a trailer.
  if (line.starts_with("HTTP/")) {
    if (!t.status_due) {
      t.unreadable = t.head_done ? "a trailer line of the answer reads as a status line"
                                 : "a header line of the answer reads as a status line";
      return 0;
    }
    t.status_due = false;
    t.head_done = false;
    std::string().swap(t.body);
    t.status = 0;
    t.headers = Headers();
    // A node's answer has about a dozen header lines: room for them at once rather than four
    // regrowths of the list.
    t.headers.reserve(16);
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      std::size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (t.head_done) return n;  // trailers of a chunked answer
  if (line.empty()) {
    if (t.status >= 200) {
      t.head_done = true;
      if (auto coding = t.headers.get("transfer-encoding")) {
        t.chunked = kernel::text::ascii_lower(*coding).find("chunked") != std::string::npos;
      }
      t.core->mark_dirty(t);
    } else {
      t.status_due = true;  // an interim answer ended: the next head follows
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete line folding: ignored
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t.headers.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t cap = size * count;
  switch (t.up_kind) {
    case UploadKind::None:
      return 0;
    case UploadKind::Memory: {
      std::size_t n = std::min(cap, t.up_data.size() - t.up_pos);
      std::memcpy(buffer, t.up_data.data() + t.up_pos, n);
      t.up_pos += n;
      t.last_activity = t.core->moment();
      return n;
    }
    case UploadKind::File: {
      std::uint64_t left = t.file_length - t.file_pos;
      if (left == 0) return 0;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
      auto read = fs::pread_exact(t.fd.get(), std::span<char>(buffer, want), t.file_start + t.file_pos);
      if (!read) {
        t.local_error = read.error() == fs::short_file_error()
                            ? std::string("the request body file ended early")
                            : "cannot read the request body file: " + read.error().message();
        return CURL_READFUNC_ABORT;
      }
      t.file_pos += want;
      // After a read from the disk, which may have taken a while: the time now.
      t.last_activity = Clock::now();
      return want;
    }
    case UploadKind::Stream: {
      if (t.up_pos < t.up_data.size()) {
        std::size_t n = std::min(cap, t.up_data.size() - t.up_pos);
        std::memcpy(buffer, t.up_data.data() + t.up_pos, n);
        t.up_pos += n;
        t.up_taken += n;
        t.last_activity = t.core->moment();
        if (t.up_pos == t.up_data.size()) {
          std::string().swap(t.up_data);
          t.up_pos = 0;
          // The chunk is in curl's hands: the producer may make the next one.
          if (t.feed_op) t.feed_op.complete(true);
        }
        return n;
      }
      if (t.up_eof) return 0;
      t.up_paused = true;
      return CURL_READFUNC_PAUSE;
    }
  }
  return 0;
}

// Curl rewinds the body when it has to start the request over; a stream can only start over before
// curl took any of it.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  const auto pos = static_cast<std::uint64_t>(offset);
  switch (t.up_kind) {
    case UploadKind::None:
      return pos == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    case UploadKind::Memory:
      if (pos > t.up_data.size()) return CURL_SEEKFUNC_FAIL;
      t.up_pos = static_cast<std::size_t>(pos);
      return CURL_SEEKFUNC_OK;
    case UploadKind::File:
      if (pos > t.file_length) return CURL_SEEKFUNC_FAIL;
      t.file_pos = pos;
      return CURL_SEEKFUNC_OK;
    case UploadKind::Stream:
      return pos == 0 && t.up_taken == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

int on_prereq(void* user, char* peer_ip, char*, int peer_port, int local_port) {
  auto& t = *static_cast<Transfer*>(user);
  const curl_socket_t s = t.core->connection_of(peer_ip ? peer_ip : "", peer_port, local_port);
  // Curl takes a kept connection without looking at what waits on it: bytes that came after its last
  // answer (a late stray answer, a 408 the node sent before closing it) would be read as this request's
  // answer. Such a connection ends here, and the request, which has not left, goes on a new one.
  if (s != CURL_SOCKET_BAD && !t.retried && t.core->carried(s) && !nothing_to_read(s)) {
    ::shutdown(s, SHUT_RDWR);
    t.stale_connection = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t.socket = s;
  t.request_started = true;
  t.socket_errno_before = socket_errno(t);
  t.last_activity = t.core->moment();
  return CURL_PREREQFUNC_OK;
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  if (headers.contains("transfer-encoding")) return std::nullopt;
  auto v = headers.get("content-length");
  if (!v) return std::nullopt;
  return kernel::decimal_u64(*v);
}

}  // namespace q7::node_client
