/*
 * Reads a multipart/form-data body part by part as its chunks arrive, so a part's content need not
 * be held whole. form_boundary takes the boundary from the request headers; FormReader then
 * alternates between next(), which moves to a part and returns its head, and read(), which hands
 * that part's bytes to a sink. Both work on one buffer that more() refills. A part left unread is
 * skipped by the following next(), and a broken body or a refused format ends the reader.
 */
#include "kernel/form_reader.h"

#include "kernel/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace q7::kernel {

// Keys are lowered before the comparison, so `name` has to be given in lower case. The first match
// wins, and a parameter without "=" yields an empty string rather than none.
std::optional<std::string> form_header_param(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const std::size_t key_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    std::string key = text::ascii_lower(text::trim_ascii(value.substr(key_start, i - key_start)));
    std::string param;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        ++i;
        while (i < value.size() && value[i] != '"') {
          // A backslash is dropped and the character after it kept, and a semicolon inside the
          // quotes is plain text: "a\"b;c" reads as a"b;c.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          param += value[i++];
        }
        if (i < value.size()) ++i;
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        const std::size_t start = i;
        while (i < value.size() && value[i] != ';') ++i;
        param = std::string(text::trim_ascii(value.substr(start, i - start)));
      }
    }
    if (key == name) return param;
    if (i < value.size() && value[i] != ';') i = value.find(';', i);
  }
  return std::nullopt;
}

namespace {

// A line without a colon is skipped, and of a repeated header the last one counts. The last line
// has no line break, since the caller cuts the block before it; eol is then npos and the rest is
// taken.
FormPartHead parse_head(std::string_view block) {
  FormPartHead head;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = text::ascii_lower(text::trim_ascii(line.substr(0, colon)));
    const std::string_view value = text::trim_ascii(line.substr(colon + 1));
    if (name == "content-disposition") {
      head.name = form_header_param(value, "name");
      head.file_name = form_header_param(value, "filename");
    } else if (name == "content-type") {
      head.content_type = std::string(value);
    }
  }
  return head;
}

FormError malformed(std::string text) { return FormError{FormError::Kind::Malformed, std::move(text)}; }
FormError over_limit(std::string text) {
  return FormError{FormError::Kind::Limit, std::move(text)};
}

}  // namespace

// Keeps a name from ending the quotes or the header line it is put into: a"b becomes a%22b. A
// percent sign stays as it is, so the result cannot always be turned back.
std::string form_quoted_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> form_boundary(const Headers& headers) {
  auto type = headers.get("content-type");
  if (!type || !text::visible_ascii(*type)) return std::nullopt;
  // The lowered copy serves only the type check; the boundary is taken from the header as sent,
  // because delimiters are matched with their case.
  const std::string lower = text::ascii_lower(text::trim_ascii(*type));
  if (!lower.starts_with("multipart/form-data")) return std::nullopt;
  auto boundary = form_header_param(*type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

// The buffer starts with a line break the body did not send: delim_ begins with one, and the first
// delimiter may be the very first bytes of the body.
FormReader::FormReader(BodyStream& body, std::string boundary, std::uint64_t limit)
    : body_(body), delim_("\r\n--" + boundary), limit_(limit), buf_("\r\n") {}

// True once a chunk was appended, false at the end of the body. Consumed bytes are erased on the
// way, so a view of the buffer taken before the call must not be used after it.
Task<std::expected<bool, FormError>> FormReader::more() {
  if (eof_) co_return false;
  auto chunk = co_await body_.next();
  if (!chunk) co_return std::unexpected(FormError{FormError::Kind::Broken, std::move(chunk.error())});
  if (!*chunk) {
    eof_ = true;
    // A stream that knows its length and ended short of it was cut off, whatever it says.
    if (auto declared = body_.size_hint(); declared && read_ < *declared) {
      co_return std::unexpected(FormError{FormError::Kind::Broken, std::string(kBodyBrokeOff)});
    }
    co_return false;
  }
  read_ += (*chunk)->size();
  // Tested before the chunk joins the buffer, and counted over the whole body, including the
  // preamble and whatever follows the closing delimiter.
  if (read_ > limit_) {
    co_return std::unexpected(FormError{FormError::Kind::TooLarge, fmt::format("тело длиннее {} байт", limit_)});
  }
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_ += **chunk;
  co_return true;
}

// Stops with pos_ on the delimiter, not past it, which next() relies on. False means the body
// ended first; the sink may already have received part of the data by then.
Task<std::expected<bool, FormError>> FormReader::pass_to_delimiter(const Sink& sink) {
  for (;;) {
    std::string_view d = data();
    auto at = d.find(delim_);
    if (at != std::string_view::npos) {
      if (sink) {
        if (auto ok = sink(d.substr(0, at)); !ok) {
          co_return std::unexpected(FormError{FormError::Kind::Sink, std::move(ok.error())});
        }
      }
      pos_ += at;
      co_return true;
    }
    if (d.size() >= delim_.size()) {
      // The tail may be the start of a delimiter cut by a chunk's end, so it is kept. With a
      // 6-byte delim_ and 20 bytes without a match, 15 go to the sink and 5 wait for more.
      const std::size_t safe = d.size() - (delim_.size() - 1);
      if (sink) {
        if (auto ok = sink(d.substr(0, safe)); !ok) {
          co_return std::unexpected(FormError{FormError::Kind::Sink, std::move(ok.error())});
        }
      }
      pos_ += safe;
    }
    auto got = co_await more();
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return false;
  }
}

// After the end or a failure this returns none from then on, so an error is reported once and must
// be heeded at that moment.
Task<std::expected<std::optional<FormPartHead>, FormError>> FormReader::next() {
  using Out = std::expected<std::optional<FormPartHead>, FormError>;
  if (done_) co_return Out(std::nullopt);
  auto fail = [this](FormError e) {
    done_ = true;
    return Out(std::unexpect, std::move(e));
  };
  if (!started_ || in_part_) {
    // The preamble, or what the caller left of the current part.
    started_ = true;
    in_part_ = false;
    auto found = co_await pass_to_delimiter(Sink());
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return fail(malformed(parts_ == 0 ? "нет ни одной границы частей" : "нет закрывающей границы"));
  }
  // At a delimiter: "--" closes the body, else padding and a line end open the next part.
  while (data().size() < delim_.size() + 2) {
    // The two bytes that decide between closing and another part may only come with a later chunk.
    auto got = co_await more();
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) co_return fail(malformed("нет закрывающей границы"));
  }
  if (data().substr(delim_.size()).starts_with("--")) {
    // The body is whole only once its declared length (or its final chunk) has arrived: the rest is
    // read, one chunk held at a time, and dropped.
    for (;;) {
      // Marks all buffered bytes as consumed, so more() drops them before it appends the next
      // chunk.
      pos_ = buf_.size();
      auto got = co_await more();
      if (!got) co_return fail(std::move(got.error()));
      if (!*got) break;
    }
    done_ = true;
    co_return Out(std::nullopt);
  }
  // Counted from the end of the delimiter, so it stays right when more() erases consumed bytes,
  // and padding already passed is not scanned again.
  std::size_t skip = 0;
  for (;;) {
    std::string_view d = data().substr(delim_.size());
    while (skip < d.size() && (d[skip] == ' ' || d[skip] == '\t')) ++skip;
    if (skip + 2 <= d.size()) break;
    if (skip > kFormPartHeadLimit) co_return fail(malformed("после границы нет конца строки"));
    auto got = co_await more();
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) co_return fail(malformed("нет закрывающей границы"));
  }
  if (!data().substr(delim_.size() + skip).starts_with("\r\n")) {
    co_return fail(malformed("после границы нет конца строки"));
  }
  pos_ += delim_.size() + skip + 2;
  if (++parts_ > kFormPartCountLimit)
    co_return fail(over_limit(fmt::format("больше {} частей", kFormPartCountLimit)));

  std::size_t head_end = std::string_view::npos;
  for (;;) {
    std::string_view w = data();
    // A part without headers begins with its blank line; searching for the double line break there
    // would run on into the content.
    head_end = w.starts_with("\r\n") ? 0 : w.find("\r\n\r\n");
    if (head_end != std::string_view::npos) break;
    if (w.size() > kFormPartHeadLimit) {
      co_return fail(over_limit(fmt::format("заголовки части длиннее {} байт", kFormPartHeadLimit)));
    }
    auto got = co_await more();
    if (!got) co_return fail(std::move(got.error()));
    if (!*got) co_return fail(malformed("заголовки части не закончены"));
  }
  FormPartHead head = parse_head(data().substr(0, head_end));
  // A blank line alone takes 2 bytes, else the last header's line end and the blank line take 4:
  // for a head "A: b", head_end is 4 and pos_ moves by 8.
  pos_ += head_end == 0 ? 2 : head_end + 4;
  in_part_ = true;
  co_return Out(std::move(head));
}

// Works once per part, after next() has returned its head. A call out of turn fails as malformed
// but does not end the reader.
Task<std::expected<void, FormError>> FormReader::read(const Sink& sink) {
  if (done_ || !in_part_) co_return std::unexpected(malformed("нет открытой части"));
  auto found = co_await pass_to_delimiter(sink);
  // From here a second read() of this part is refused; on success pos_ rests on the delimiter
  // where next() goes on.
  in_part_ = false;
  if (!found) {
    done_ = true;
    co_return std::unexpected(std::move(found.error()));
  }
  if (!*found) {
    done_ = true;
    co_return std::unexpected(malformed("часть не закончена: нет закрывающей границы"));
  }
  co_return std::expected<void, FormError>();
}

}  // namespace q7::kernel
