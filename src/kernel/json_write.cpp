/*
 * Appends a quoted, escaped JSON string to a buffer that may already hold text. Valid UTF-8 is
 * copied in runs between the bytes that need an escape; anything else goes through dump().
 */
#include "kernel/json_write.h"

#include "kernel/json.h"
#include "kernel/text.h"

namespace q7::kernel::json {
namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      constexpr std::string_view kHexDigits = "0123456789abcdef";
      const char code[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  if (!kernel::text::is_valid_utf8(text)) {
    // Invalid sequences are the library's to replace, the way dump() always does.
    out += dump(Json(std::string(text)));
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    // The run since the last escape goes over in one append. For a"b the runs are a and b with \"
    // between them; when two escapes touch, the run has length zero and adds nothing.
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace q7::kernel::json
