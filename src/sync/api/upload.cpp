/*
 * Stores a file sent as a form and makes an attachment row for it on the local disk.
 * upload_multipart splits the form in memory, puts the file's bytes in the blob store and passes
 * the blob on to upload_blob. That one finds the parent, checks the permission, creates the row
 * and answers with it, looking parameters up in the query before the form's text fields.
 */
#include "kernel/text.h"
#include "sync/reply/dates.h"
#include "sync/reply/query.h"
#include "sync/reply/replies.h"
#include "sync/api/edits.h"
#include "sync/items/parent_types.h"
#include "sync/perm/perm.h"

#include <algorithm>
#include <functional>

namespace q7::sync::api {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kFormData = "multipart/form-data";

// Returns a view into the argument, so the text behind it must stay alive; text of nothing but
// blanks gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string utf8_text(std::string_view bytes) {
  // The JSON writer already replaces invalid sequences; a JSON string round trip does the same here.
  std::string quoted = json::dump(Json(std::string(bytes)));
  auto back = json::parse(quoted);
  if (!back || !back->is_string()) return {};
  return back->get<std::string>();
}

bool clean_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

// Splits the header at semicolons and takes the first piece that starts with the parameter's name:
// multipart/form-data; boundary="ab" yields ab, with the quotes stripped from both ends.
std::optional<std::string> boundary_of(std::string_view content_type) {
  // Tab and printable ASCII pass; a content type holding another byte is treated as having no
  // boundary.
  if (!clean_header_value(content_type)) return std::nullopt;
  std::size_t start = 0;
  while (start <= content_type.size()) {
    const auto end = std::min(content_type.find(';', start), content_type.size());
    std::string_view piece = trim(content_type.substr(start, end - start));
    if (piece.starts_with("boundary=")) {
      piece.remove_prefix(9);
      while (piece.starts_with('"')) piece.remove_prefix(1);
      while (piece.ends_with('"')) piece.remove_suffix(1);
      return std::string(piece);
    }
    // The last piece ends at size(), so start becomes size() + 1 and the loop ends.
    start = end + 1;
  }
  return std::nullopt;
}

// The query's parameters: a later one of the same name replaces an earlier one.
std::map<std::string, std::string> query_params(const kernel::Target& target) {
  std::map<std::string, std::string> out;
  for (const kernel::Target::Param& p : target.params()) {
    // A parameter with no value is skipped, so it does not hide a form field of the same name in
    // upload_blob.
    if (p.value) out[p.name] = kernel::decode_query_value(*p.value);
  }
  return out;
}

}  // namespace

// The offset counts from the start of haystack; parse_multipart searches tails of the body and has
// to add the tail's own position back.
std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) std::abort();  // a caller's fault: every delimiter has at least "--"
  auto it = std::search(haystack.begin(), haystack.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  if (it == haystack.end()) return std::nullopt;
  return static_cast<std::size_t>(it - haystack.begin());
}

// Walks from one delimiter to the next. With boundary ab it looks for --ab, splits the part at its
// first blank line into head and data, and stops at --ab--, at a head without an end or at the end
// of the body. What was gathered before the stop is still returned, so the caller must test for a
// missing file itself.
store::Result<Multipart> parse_multipart(std::string_view content_type, std::string_view body) {
  auto boundary = boundary_of(content_type);
  if (!boundary) return std::unexpected(Error(error::BadRequest{"multipart без boundary"}));
  const std::string delimiter = "--" + *boundary;
  Multipart out;
  auto at = find_bytes(body, delimiter);
  while (at) {
    std::string_view rest = body.substr(*at + delimiter.size());
    if (rest.size() >= 2 && rest.starts_with("--")) break;
    if (rest.starts_with(kCrlf)) rest.remove_prefix(2);
    const auto head_end = find_bytes(rest, kHeadEnd);
    if (!head_end) break;
    const std::string head = utf8_text(rest.substr(0, *head_end));
    std::string_view after = rest.substr(*head_end + kHeadEnd.size());
    const auto next = find_bytes(after, delimiter);
    std::string_view data = after.substr(0, next.value_or(after.size()));
    // The line break before a delimiter belongs to the delimiter, not to the data; left in, the
    // file would be stored two bytes too long.
    if (data.ends_with(kCrlf)) data.remove_suffix(2);

    std::optional<std::string> name;
    std::optional<std::string> file_name;
    std::optional<std::string> part_type;
    std::size_t line_start = 0;
    bool disposition_seen = false;
    while (line_start <= head.size()) {
      const auto line_end = std::min(head.find('\n', line_start), head.size());
      std::string_view line(head.data() + line_start, line_end - line_start);
      if (!disposition_seen && kernel::text::ascii_lower(line).starts_with("content-disposition:")) {
        disposition_seen = true;
        name = reply::header_param(line, "name");
        file_name = reply::header_param(line, "filename");
      }
      if (!part_type && (line.starts_with("Content-Type:") || line.starts_with("content-type:"))) {
        // 13 is the length of "Content-Type:"; trim also drops the \r left by cutting lines at \n.
        part_type = std::string(trim(line.substr(13)));
      }
      line_start = line_end + 1;
    }
    if (!file_name) {
      // A part with no file name is text. One without a name lands under the empty key, and a
      // repeated name keeps the last value.
      out.fields[name.value_or("")] = utf8_text(data);
    } else if (!out.file && next) {
      // Only a part that a delimiter closes is whole: a body cut short never becomes a stored file.
      out.file = MultipartFile{*file_name, part_type.value_or(std::string(kOctetStream)), data};
    }
    if (!next) break;
    // next counts from after, so the distance of after from the body's start is added: a delimiter
    // 20 bytes into an after that begins at 100 is at 120.
    at = *next + static_cast<std::size_t>(after.data() - body.data());
  }
  return out;
}

store::Result<HttpResponse> upload_multipart(disk::Disk& disk, const kernel::Target& target, const kernel::Headers& headers,
                                             std::string_view body) {
  // Only a form's file is an upload: the window's upload road declines every other multipart kind, and
  // so does this one, rather than make an attachment of a part that was never meant as one.
  const std::string_view content_type = headers.get("content-type").value_or("");
  if (!kernel::text::ascii_lower(kernel::text::trim_ascii(content_type)).starts_with(kFormData)) {
    return std::unexpected(Error(error::BadRequest{"ждали multipart/form-data"}));
  }
  auto parts = parse_multipart(content_type, body);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (!parts->file) return std::unexpected(Error(error::BadRequest{"нет файла"}));
  // A full disk is answered here with what failed: the file's bytes, or, once the file is kept, only
  // its row (the caller would count the whole body).
  auto blob = disk.blobs().put_bytes(parts->file->bytes);
  if (!blob) return std::unexpected(disk.with_sizes(std::move(blob.error()), parts->file->bytes.size()));
  api::ReceivedFile file{*blob, parts->file->file_name, parts->file->content_type};
  auto answer = upload_blob(disk, target, parts->fields, file);
  if (!answer) return std::unexpected(disk.with_sizes(std::move(answer.error()), 0));
  return answer;
}

store::Result<HttpResponse> upload_blob(disk::Disk& disk, const kernel::Target& target, const api::TextFields& fields,
                                        const api::ReceivedFile& file) {
  const auto query = query_params(target);
  // The query wins over a form field of the same name.
  auto param = [&](const std::string& key) -> std::optional<std::string> {
    if (auto it = query.find(key); it != query.end()) return it->second;
    if (auto it = fields.find(key); it != fields.end()) return it->second;
    return std::nullopt;
  };
  const auto parent = param("parentId");
  if (!parent) return std::unexpected(Error(error::BadRequest{"нет parentId"}));
  auto store = disk.store();
  std::string parent_type;
  // A blank parentType counts as not given, and the type is then worked out from the parent's id.
  if (auto given = param("parentType"); given && !trim(*given).empty()) {
    parent_type = *given;
    for (char& c : parent_type) c = kernel::text::ascii_upper(c);
  } else {
    parent_type = items::resolve_parent_type(*store, *parent, nullptr);
  }
  auto workspace = store->entities().workspace_of(*parent);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // The permission is checked before create_file_blob, so a refusal creates no attachment row.
  if (auto ok = disk.check_at(*parent, *workspace, perm::action_for("ATTACHMENT", store::Operation::Create)); !ok)
    return std::unexpected(std::move(ok.error()));
  std::optional<std::string_view> content_type = file.content_type;
  auto made = disk.create_file_blob(*parent, parent_type, file.file_name, content_type, file.blob, *workspace);
  if (!made) return std::unexpected(std::move(made.error()));
  // The row is read back so that the answer carries the data as the store holds it.
  auto row = store->entities().entity("ATTACHMENT", made->attachment_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(Error(error::NotFound{made->attachment_id}));
  Json answer = reply::dates_iso((*row)->data);
  // Data that is not an object is answered without the flag.
  if (answer.is_object()) answer["offline"] = true;
  return reply::local_json(answer);
}

}  // namespace q7::sync::api
