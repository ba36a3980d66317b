// Texts shared by the conflict sheet, the resolution steps and the queue: node member names, HTML to
// plain text, the draft of a recorded write, display names and copy names.
#include "kernel/text.h"
#include "kernel/http.h"
#include "sync/store/conflicts.h"

#include <array>
#include <ctime>

namespace q7::sync::store {

namespace json = kernel::json;

namespace {

constexpr std::string_view kDraftPathSuffix = "/draftContent";
// Both labels open a parenthesis that with_suffix closes after the time stamp.
constexpr std::string_view kMineLabel = " (мой компьютер, ";
constexpr std::string_view kServerLabel = " (с сервера, ";
// Bytes from the last dot (the dot included) that still count as an extension.
constexpr std::size_t kMaxExtensionBytes = 8;

// The recorded write's data when the operation is HTTP and its data an object.
const Json* http_data(const Op& op) {
  // The pointer leads into op and is valid only while op.data is unchanged.
  if (op.operation != Operation::Http || !op.data || !op.data->is_object()) return nullptr;
  return &*op.data;
}

std::string local_stamp(const std::tm& local) {
  char buf[64];
  // Hours and minutes are joined by a hyphen because a colon is not allowed in Windows file names.
  // The length from strftime is used directly, so the string holds just the characters written.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M", &local);
  return std::string(buf, n);
}

std::string with_suffix(std::string_view name, std::string_view label, const std::tm& local) {
  std::string suffix;
  suffix.append(label).append(local_stamp(local)).push_back(')');
  auto dot = name.rfind('.');
  // Puts the suffix before a short extension. In "report.docx" the dot is at 6 of 11 bytes,
  // leaving 5, within the limit, so .docx stays last. A leading dot as in ".env", or a tail over 8
  // bytes, is not an extension and the suffix goes at the end. Sizes are bytes, so non-Latin
  // letters count more than once.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) {
    std::string out(name.substr(0, dot));
    out.append(suffix).append(name.substr(dot));
    return out;
  }
  std::string out(name);
  out.append(suffix);
  return out;
}

// localtime_r fills the caller's struct, unlike localtime, whose shared buffer another thread
// could overwrite.
std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace

// Only newText of a comment is renamed, to text; other keys come back unchanged.
std::string server_key(std::string_view entity_type, std::string_view key) {
  if (key == "newText" && kernel::text::iequals_ascii(entity_type, "COMMENT")) return "text";
  return std::string(key);
}

std::string html_to_plain(std::string_view html) {
  // Text without a tag is returned exactly as given, not even trimmed; only the stripped result
  // below is trimmed.
  if (html.find('<') == std::string_view::npos) return std::string(html);
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      // A closing bracket outside a tag is ordinary text, so "a > b" survives. Character entities
      // are not decoded, and removed tags leave no space behind.
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return std::string(kernel::text::trim_white(out));
}

// The first string found decides. draftPlain is returned as it is, while the html fields are
// stripped. Anything but an Http write with an object body has no text.
std::optional<std::string> op_text(const Op& op) {
  const Json* data = http_data(op);
  if (!data) return std::nullopt;
  const Json* body = json::get_object(*data, "body");
  if (!body) return std::nullopt;
  if (auto plain = json::get_str(*body, "draftPlain")) return std::string(*plain);
  for (std::string_view key : {"draftContent", "content", "contentText"}) {
    if (auto text = json::get_str(*body, key)) return html_to_plain(*text);
  }
  return std::nullopt;
}

bool is_draft_write(const Op& op) {
  const Json* data = http_data(op);
  if (!data) return false;
  auto path = json::get_str(*data, "path");
  if (!path) return false;
  // The query string is cut off first, so "/draftContent?x=1" still matches. Without a question
  // mark, find gives npos and substr keeps the whole path.
  std::string_view bare = path->substr(0, path->find('?'));
  return bare.ends_with(kDraftPathSuffix);
}

std::optional<std::string> display_name(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // The order is the priority: an attachment's original file name wins over name, title and
  // fileName.
  for (std::string_view key : {"originalFileName", "name", "title", "fileName"}) {
    if (auto s = json::get_str(value, key)) return std::string(*s);
  }
  return std::nullopt;
}

// Takes the time from the caller, so the result depends on its arguments alone; copy_name reads
// the clock.
std::string copy_name_at(std::string_view name, const std::tm& local) {
  return with_suffix(name, kMineLabel, local);
}

std::string copy_name(std::string_view name) {
  return with_suffix(name, kMineLabel, local_now());
}

std::string copy_name_server(std::string_view name) {
  return with_suffix(name, kServerLabel, local_now());
}

}  // namespace q7::sync::store
