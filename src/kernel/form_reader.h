// A multipart/form-data body read as it arrives, part by part: the caller asks for the next part's
// head and then hands the part's bytes to a sink of its own (a file, a small text), so a file part of
// any size never sits in memory. The reader holds one chunk of the body and a delimiter's length
// beyond what it hands on, as the window uploads' reader does. The limits of the part heads and part
// count are those of the window uploads.
#pragma once
#include "kernel/http.h"
#include "kernel/task.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace q7::kernel {

// A part head's block is at most this long; a body has at most this many parts.
inline constexpr std::size_t kFormPartHeadLimit = 16 * 1024;
inline constexpr std::size_t kFormPartCountLimit = 256;

struct FormPartHead {
  std::optional<std::string> name;       // Content-Disposition "name"
  std::optional<std::string> file_name;  // Content-Disposition "filename"
  std::optional<std::string> content_type;
};

struct FormError {
  enum class Kind {
    Malformed,  // the body is not a well-formed multipart stream (or ends early)
    Limit,      // a part's head block is longer, or the body has more parts, than the limits above
    TooLarge,   // more bytes arrived than the reader's limit
    Broken,     // the body stream itself failed, or ended before its declared length
    Sink        // the caller's sink refused a piece
  };
  Kind kind = Kind::Malformed;
  std::string text;
};

// The value of parameter `name` (any letter case) in a header value such as
// `form-data; name="a"; filename="b.txt"`; quoted values lose their quotes and escapes.
std::optional<std::string> form_header_param(std::string_view value, std::string_view name);

// A name or file name written inside a quoted form-data parameter: the quote and line breaks escaped
// as browsers escape them ("%22", "%0D", "%0A"), so a name cannot add headers or parts of its own.
std::string form_quoted_name(std::string_view name);

// The boundary of a "multipart/form-data" Content-Type (any letter case); none when the type is
// another one or names no boundary (or one longer than 70 bytes).
std::optional<std::string> form_boundary(const Headers& headers);

class FormReader {
 public:
  using Sink = std::function<std::expected<void, std::string>(std::string_view)>;

  // `limit`: the most body bytes read; more is a `TooLarge` failure.
  FormReader(BodyStream& body, std::string boundary, std::uint64_t limit);

  // The next part's head, skipping what is left of the current part; none after the closing
  // delimiter, once the body has come to its end: whatever follows the delimiter is read and dropped,
  // so a body cut off after its closing delimiter fails as `Broken` like one cut anywhere else. After
  // a failure the reader is spent.
  Task<std::expected<std::optional<FormPartHead>, FormError>> next();
  // The current part's bytes, handed to `sink` piece by piece up to the next delimiter.
  Task<std::expected<void, FormError>> read(const Sink& sink);
  // Body bytes read so far.
  std::uint64_t consumed() const { return read_; }

 private:
  Task<std::expected<bool, FormError>> more();
  Task<std::expected<bool, FormError>> pass_to_delimiter(const Sink& sink);
  std::string_view data() const { return std::string_view(buf_).substr(pos_); }

  BodyStream& body_;
  std::string delim_;
  std::uint64_t limit_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t read_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool in_part_ = false;
  bool done_ = false;
  std::size_t parts_ = 0;
};

}  // namespace q7::kernel
