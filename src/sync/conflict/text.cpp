// Texts shared by the conflict sheet, the resolution steps, the queue and the store: node member
// names, HTML to plain text, the draft of a recorded write, display names and copy names.
#include "kernel/text.h"
#include "kernel/http.h"
#include "sync/conflict/conflict.h"

#include <array>
#include <ctime>

namespace q7::sync::conflict {

namespace json = kernel::json;

namespace {

// Matched against the end of a path once its query is cut off.
constexpr std::string_view kDraftSuffix = "/draftContent";
constexpr std::string_view kMineLabel = " (мой компьютер, ";
constexpr std::string_view kServerLabel = " (с сервера, ";
// Bytes from the last dot (the dot included) that still count as an extension.
constexpr std::size_t kMaxExtensionBytes = 8;
// Characters of a text value the sheet shows before cutting it off.
constexpr std::size_t kSheetTextChars = 120;

// The recorded write's data when the operation is HTTP and its data an object.
const Json* http_data(const store::Op& op) {
  if (op.operation != store::Operation::Http || !op.data || !op.data->is_object()) return nullptr;
  return &*op.data;
}

// Hours and minutes are joined by a hyphen because Windows file names may not hold a colon, and
// the stamp ends up in file names.
std::string local_stamp(const std::tm& local) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H-%M", &local);
  return std::string(buf, n);
}

// The suffix goes before the extension, so a copied file keeps its type: "report.docx" becomes
// "report (…).docx".
std::string with_suffix(std::string_view name, std::string_view label, const std::tm& local) {
  std::string suffix;
  suffix.append(label).append(local_stamp(local)).push_back(')');
  auto dot = name.rfind('.');
  // In "report.docx" the dot is at 6 of 11 bytes, which leaves 5, within the limit of 8. A longer
  // tail, as in "v1.final version" (14 bytes), is taken as part of the name, and a leading dot, as
  // in ".env", starts no extension; both get the suffix at the very end.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) {
    std::string out(name.substr(0, dot));
    out.append(suffix).append(name.substr(dot));
    return out;
  }
  std::string out(name);
  out.append(suffix);
  return out;
}

// `localtime_r` fills the caller's own struct; `localtime` would share one static buffer between
// threads.
std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

}  // namespace

// A comment's edit sends `newText` where the node keeps `text`; without this mapping the edit
// would be compared with a member the node does not have. Other keys pass unchanged.
std::string server_key(std::string_view entity_type, std::string_view key) {
  if (key == "newText" && kernel::iequals_ascii(entity_type, "COMMENT")) return "text";
  return std::string(key);
}

// Tags are dropped without a parser: entities such as "&amp;" stay as written, and the texts of
// neighbouring tags run together, "<p>a</p><p>b</p>" giving "ab". A '<' that is never closed drops
// everything after it. A text without any '<' returns early and is not trimmed.
std::string html_to_plain(std::string_view html) {
  if (html.find('<') == std::string_view::npos) return std::string(html);
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>' && in_tag) {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return std::string(kernel::text::trim_white(out));
}

// The first member that is a string decides, even when it is empty, so an answer means "the write
// carried a text", not "the text has characters". `draftPlain` comes first and is returned as it
// is; the others go through `html_to_plain`.
std::optional<std::string> op_text(const store::Op& op) {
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

bool is_draft_write(const store::Op& op) {
  const Json* data = http_data(op);
  if (!data) return false;
  auto path = json::get_str(*data, "path");
  if (!path) return false;
  // The query is cut off first, so "/draftContent?x=1" still counts as a draft write. Without a
  // '?' `find` gives npos and the whole path is kept.
  std::string_view bare = path->substr(0, path->find('?'));
  return bare.ends_with(kDraftSuffix);
}

// The order is the priority: a file's original name wins over its other names. An empty string
// still counts as a name and ends the search.
std::optional<std::string> display_name(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : {"originalFileName", "name", "title", "fileName"}) {
    if (auto s = json::get_str(value, key)) return std::string(*s);
  }
  return std::nullopt;
}

std::pair<std::optional<std::string>, std::optional<std::string>> display_names(const Conflict& c,
                                                                                const store::Op* op) {
  std::optional<std::string> op_name;
  if (op) {
    if ((op->operation == store::Operation::Create || op->operation == store::Operation::Update) &&
        op->data) {
      op_name = display_name(*op->data);
    } else if (const Json* data = http_data(*op)) {
      // `body` needs no check of its type here, as `display_name` answers nothing for a value that
      // is not an object.
      if (const Json* body = json::find(*data, "body")) op_name = display_name(*body);
    }
  }
  std::optional<std::string> server_name = c.server_data ? display_name(*c.server_data) : std::nullopt;
  std::optional<std::string> local_name = op_name;
  if (!local_name && c.local_data) local_name = display_name(*c.local_data);
  if (!local_name) local_name = server_name;
  return {std::move(local_name), std::move(server_name)};
}

// A missing value and a JSON null both come out as null, so the two look the same on the sheet.
Json sheet_value(const Json* value) {
  if (!value) return nullptr;
  auto text = json::as_str(*value);
  if (!text) return *value;
  std::string plain = html_to_plain(*text);
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < plain.size() && chars < kSheetTextChars) {
    kernel::text::next_code_point(plain, pos);
    ++chars;
  }
  if (pos < plain.size()) {
    plain.resize(pos);
    plain.append("…");
  }
  return plain;
}

// The time comes from the caller, so the same arguments always give the same name; the two
// functions below read the clock instead.
std::string copy_name_at(std::string_view name, const std::tm& local) {
  return with_suffix(name, kMineLabel, local);
}

// The stamp stops at minutes: two copies of one name made within the same minute get the same
// name.
std::string copy_name(std::string_view name) {
  return with_suffix(name, kMineLabel, local_now());
}

std::string copy_name_server(std::string_view name) {
  return with_suffix(name, kServerLabel, local_now());
}

}  // namespace q7::sync::conflict
