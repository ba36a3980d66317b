// Building a transfer for the node client, and the curl callbacks that move its bytes.
#include "kernel/http_client_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace q7::kernel::http_detail {

// ---- curl callbacks (on the loop's strand) -----------------------------------------------------

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // Curl fails the transfer with a write error unless the return value equals this count or is the
  // pause code, so both paths that keep the bytes return it in full.
  const std::size_t n = size * count;
  t.last_activity = Clock::now();
  // A collected answer grows without the read-ahead limit and is not marked dirty for each piece.
  // Pausing it would stall the transfer, because no reader drains the body piece by piece.
  if (t.collect_all) {
    t.body.append(data, n);
    return n;
  }
  // Back-pressure: once the reader is this far behind, curl stops reading the socket and hands the
  // same bytes again after `resume`.
  if (!t.body.empty() && t.body.size() + n > kStreamAheadLimit) {
    // The check for an empty body lets in a single piece larger than the limit. Otherwise such a
    // piece would be refused again after each resume and the transfer would never move on.
    t.recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.body.append(data, n);
  t.core->note_buffered(t.body.size());
  t.core->mark_dirty(t);
  return n;
}

namespace {

// Besides spaces and tabs, the end also loses CR and LF, so " close \r\n" becomes "close". The
// result is a view into the caller's bytes and is valid only as long as they are.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Curl calls this once for each header line, the status line and the closing blank line included.
// A status line starts the head over, field lines add to it, and a blank line ends it once the
// status is final. Lines that are skipped still return the full count, as a smaller one would
// abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = Clock::now();
  if (t.head_done) return n;  // trailers of a chunked answer
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer came before, or this is the first.
    t.status = 0;
    // Fields of an interim answer are dropped here, so they do not mix with those of the final
    // one.
    t.headers = Headers();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      std::size_t i = sp + 1;
      // At most three digits are read. For "HTTP/1.1 200 OK" the space is at 8, so i runs from 9
      // to 11 and code becomes 2, 20, 200. Without a digit after the space the status stays 0.
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (line.empty()) {
    // The blank line after a 1xx answer leaves the head open, so the next status line can replace
    // it. After a 200 it closes the head, and later header lines are taken for trailers.
    if (t.status >= 200) {
      t.head_done = true;
      t.core->mark_dirty(t);
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete line folding: ignored
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t.headers.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

// Returning 0 tells curl the body is complete, so a stream that merely has nothing at the moment
// must pause instead. Each kind keeps its own position, which `on_seek` moves back when curl sends
// the body again.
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
      t.last_activity = Clock::now();
      return n;
    }
    case UploadKind::File: {
      std::uint64_t left = t.file_length - t.file_pos;
      if (left == 0) return 0;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
      // The read names its absolute offset and does not rely on the descriptor's own position, so
      // a rewind only has to change file_pos.
      auto read = fs::pread_exact(t.fd.get(), std::span<char>(buffer, want), t.file_start + t.file_pos);
      if (!read) {
        // Curl reports only that a callback aborted. The text kept here is what `classify` puts
        // first in the error message.
        t.local_error = read.error() == fs::short_file_error()
                            ? std::string("the request body file ended early")
                            : "cannot read the request body file: " + read.error().message();
        return CURL_READFUNC_ABORT;
      }
      t.file_pos += want;
      t.last_activity = Clock::now();
      return want;
    }
    case UploadKind::Stream: {
      if (t.up_pos < t.up_data.size()) {
        std::size_t n = std::min(cap, t.up_data.size() - t.up_pos);
        std::memcpy(buffer, t.up_data.data() + t.up_pos, n);
        t.up_pos += n;
        // Unlike up_pos, which restarts with each chunk, this adds up over the whole stream.
        // `on_seek` uses it to tell whether a rewind is still possible.
        t.up_taken += n;
        t.last_activity = Clock::now();
        if (t.up_pos == t.up_data.size()) {
          std::string().swap(t.up_data);
          t.up_pos = 0;
          // The chunk is in curl's hands: the producer may make the next one.
          if (t.feed_op) t.feed_op.complete(true);
        }
        return n;
      }
      if (t.up_eof) return 0;
      // The flag records that curl has stopped asking for body bytes, so it has to be unpaused
      // once a chunk or the end of the stream arrives.
      t.up_paused = true;
      return CURL_READFUNC_PAUSE;
    }
  }
  return 0;
}

// Curl rewinds the body when it has to send the request again on a fresh connection.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  // CANTSEEK tells curl that seeking is not possible here and leaves it free to work around that,
  // while FAIL ends the transfer.
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  const auto pos = static_cast<std::uint64_t>(offset);
  switch (t.up_kind) {
    case UploadKind::None:
      return pos == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    case UploadKind::Memory:
      // A position equal to the size is accepted and means that nothing is left to send.
      if (pos > t.up_data.size()) return CURL_SEEKFUNC_FAIL;
      t.up_pos = static_cast<std::size_t>(pos);
      return CURL_SEEKFUNC_OK;
    case UploadKind::File:
      if (pos > t.file_length) return CURL_SEEKFUNC_FAIL;
      t.file_pos = pos;
      return CURL_SEEKFUNC_OK;
    case UploadKind::Stream:
      // Chunks are freed once curl has taken them, so a stream can go back to its start only while
      // not one byte has been taken.
      return pos == 0 && t.up_taken == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

// Curl calls this when the connection is ready and the request is about to go out. From here on,
// `classify` reports a time-out or other unlisted failure as Failed instead of NotSent.
int on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.request_started = true;
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// The message comes from the most specific source that has one: our own callback's text, then
// curl's error buffer, then the generic text for the code. The codes listed below give NotSent
// whatever request_started says.
ClientError classify(const Transfer& t, CURLcode rc) {
  std::string message = !t.local_error.empty() ? t.local_error
                        : t.errbuf[0] != '\0'  ? std::string(t.errbuf)
                                               : std::string(curl_easy_strerror(rc));
  const ClientErrorKind after = t.request_started ? ClientErrorKind::Failed : ClientErrorKind::NotSent;
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
      return make_error(ClientErrorKind::NotSent, std::move(message), rc);
    case CURLE_OPERATION_TIMEDOUT:
      // A time-out can strike on either side of the request: while connecting it gives NotSent,
      // while waiting for the answer it gives Failed.
      return make_error(after, std::move(message), rc, true);
    default:
      return make_error(after, std::move(message), rc);
  }
}

// ---- building a transfer (caller's thread) -----------------------------------------------------

namespace {

// Used for methods and header names, which go into the request as they stand. "X-Trace" passes,
// while "X Trace", "X:Trace" and an empty name are refused.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// CR or LF would end the header line early and let the rest pass as another header, and NUL would
// cut the value short where the line is handed over as a C string. An empty value is accepted.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

ClientError not_sent(std::string message) {
  return make_error(ClientErrorKind::NotSent, std::move(message));
}

}  // namespace

// Runs before curl's multi handle knows the transfer, so every refusal is reported as NotSent. A
// body held as a string is moved out of the request. On an early return the transfer goes away
// with whatever it already owns.
std::expected<std::shared_ptr<Transfer>, ClientError> make_transfer(Core& core, ClientRequest& request,
                                                                    bool collect_all) {
  const HttpClientSettings& s = core.settings;
  if (!is_token(request.method)) return std::unexpected(not_sent("invalid request method"));

  auto t = std::make_shared<Transfer>();
  t->core = &core;
  t->collect_all = collect_all;
  t->read_timeout = s.read_timeout;
  t->easy.reset(core.take_easy());
  if (!t->easy) return std::unexpected(not_sent("cannot create a transfer"));
  CURL* e = t->easy.get();
  bool ok = true;
  // The option is set even after an earlier one failed, and ok stays false from the first failure
  // on. One check at the end therefore covers every call.
  auto set = [&](CURLoption option, auto value) {
    ok = curl_easy_setopt(e, option, value) == CURLE_OK && ok;
  };

  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, s.connect_timeout.count())));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(1, (s.idle_keep.count() + 999) / 1000)));
  // Curl reads 0 as no limit at all, so a total time-out of 0 ms is passed as 1.
  if (request.total_timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.total_timeout->count())));
  }
  // An empty proxy turns off the environment's proxy variables.
  set(CURLOPT_PROXY, s.proxy ? s.proxy->c_str() : "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PATH_AS_IS, s.path_as_is || request.path_as_is ? 1L : 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.user_agent.empty()) set(CURLOPT_USERAGENT, s.user_agent.c_str());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_PREREQFUNCTION, &on_prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(t.get()));

  // Headers: the defaults unless the request names the same header, then the request's own.
  curl_slist* list = nullptr;
  bool headers_ok = true;
  auto append_line = [&](const std::string& line) {
    // On failure curl returns null and leaves the old list as it was. Keeping list unchanged means
    // it can still be freed.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      headers_ok = false;
      return;
    }
    list = next;
  };
  auto append = [&](const Header& h) {
    if (!is_token(h.name) || !is_header_value(h.value)) {
      headers_ok = false;
      return;
    }
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    append_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  };
  for (const Header& h : s.default_headers) {
    if (!request.headers.contains(h.name)) append(h);
  }
  for (const Header& h : request.headers) append(h);
  // No "Expect: 100-continue" round trip unless the caller asks for one: "Expect:" removes curl's own.
  if (!request.headers.contains("expect")) append_line("Expect:");
  // Ownership is taken before the check so that a refused header does not leak the list. Curl does
  // not copy the list, so it must live as long as the handle may use it.
  t->header_list.reset(list);
  if (!headers_ok) return std::unexpected(not_sent("invalid request header"));
  set(CURLOPT_HTTPHEADER, t->header_list.get());

  const bool head = request.method == "HEAD";
  // Left empty, this means the length is unknown. It is then given to curl as -1, and over
  // HTTP/1.1 the body goes out chunked.
  std::optional<std::uint64_t> size;
  if (auto* bytes = std::get_if<std::string>(&request.body)) {
    // An empty string with GET means no body at all, while with POST it is a body of length 0 that
    // is still announced.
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
    // The range checks below rely on st_size, which says nothing useful for a pipe or a device. A
    // directory can be opened read-only, so it is turned away here too.
    if (::fstat(t->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(not_sent("the request body is not a regular file"));
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // The offset is tested first so that the subtraction cannot wrap, and subtracting avoids the
    // overflow that offset plus length could have. With 100 bytes and offset 40, a length of 60
    // passes and 61 is refused.
    if (file->offset > file_size || (file->length && *file->length > file_size - file->offset)) {
      return std::unexpected(not_sent("the request body range lies outside the file"));
    }
    t->file_start = file->offset;
    t->file_length = file->length.value_or(file_size - file->offset);
    // A HEAD request sends no body, yet its file has been opened and its range checked, so a bad
    // one is refused all the same.
    if (!head) {
      t->up_kind = UploadKind::File;
      size = t->file_length;
    }
  } else if (auto* stream = std::get_if<BodyStreamPtr>(&request.body)) {
    if (!head && *stream) {
      t->up_kind = UploadKind::Stream;
      // Only the size is taken from the stream here. Its bytes come later as chunks in up_data,
      // and `on_read` pauses until the first one is there.
      t->up_size = (*stream)->size_hint();
      size = t->up_size;
    } else if (!head && request.method != "GET") {
      t->up_kind = UploadKind::Memory;  // a missing stream is an empty body
      size = 0;
    }
  }

  if (head) {
    set(CURLOPT_NOBODY, 1L);
  } else if (t->up_kind == UploadKind::None) {
    set(CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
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

}  // namespace q7::kernel::http_detail
