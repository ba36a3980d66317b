// The shell's attachment calls: the node answers when it can; otherwise the local copy, the answer
// cache or the queue. Uploaded and replaced files stream into "incoming" and on into the local store
// (or to the node), never whole in memory.
#include "docs/constants.h"
#include "docs/docs.h"
#include "docs/save_file.h"
#include "kernel/bearer.h"
#include "kernel/form_reader.h"
#include "kernel/log.h"
#include "kernel/router.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"

#include <fmt/format.h>

#include <unistd.h>

#include <charconv>
#include <limits>

namespace q7::docs {

namespace fs = std::filesystem;
using kernel::FormError;
using kernel::HttpResponse;
using kernel::Task;
using kernel::json::Json;

namespace {

constexpr std::string_view kZeroId = "00000000-0000-0000-0000-000000000000";

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

HttpResponse file_response(kernel::Body body, const std::optional<std::string>& content_type,
                           std::optional<std::int64_t> version) {
  HttpResponse res;
  res.status = 200;
  std::string type = content_type.value_or("application/octet-stream");
  if (header_value_ok(type)) res.headers.add("content-type", std::move(type));
  if (version) res.headers.add(std::string(kVersionHeader), std::to_string(*version));
  res.body = std::move(body);
  return res;
}

// A path segment with every character outside the unreserved and sub-delimiter sets encoded.
std::string encode_segment(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Finishes a received file (flush and rename) on the blocking pool.
Task<bool> finish_off(DurableWriter writer) {
  auto job = [w = std::make_shared<DurableWriter>(std::move(writer))]() {
    auto done = w->finish();
    if (!done) log::warn(kDocsLog, "не записали полученный файл", {{"err", done.error().message}});
    return done.has_value();
  };
  co_return co_await kernel::blocking(std::move(job));
}

// A text part's bytes, within its limit.
kernel::FormReader::Sink text_sink(std::string& into) {
  return [&into](std::string_view piece) -> std::expected<void, std::string> {
    if (into.size() + piece.size() > kTextPartLimit) return std::unexpected(std::string("поле слишком длинное"));
    into.append(piece);
    return {};
  };
}

// Finishes a received file hashed while it was written (flush and rename) on the blocking pool; its digest.
Task<std::optional<content_store::FileDigest>> finish_hashed_off(HashingWriter writer) {
  auto job =
      [w = std::make_shared<HashingWriter>(std::move(writer))]() -> std::optional<content_store::FileDigest> {
    auto done = w->finish();
    if (!done) {
      log::warn(kDocsLog, "не записали полученный файл", {{"err", done.error().message}});
      return std::nullopt;
    }
    return std::move(*done);
  };
  co_return co_await kernel::blocking(std::move(job));
}

// A file part's bytes into its writer; a failed write is remembered as the disk's fault.
template <class Writer>
kernel::FormReader::Sink file_sink(Writer& writer, bool& disk_failed) {
  return [&writer, &disk_failed](std::string_view piece) -> std::expected<void, std::string> {
    if (piece.empty()) return {};
    if (auto ok = writer.write(piece); !ok) {
      disk_failed = true;
      return std::unexpected(ok.error().message);
    }
    return {};
  };
}

// The answer to a form that could not be read whole, when the reader's failure is the body's own
// size or its breaking off; none for a malformed form, which each route answers its own way.
std::optional<HttpResponse> unread_form(const FormError& e) {
  if (e.kind == FormError::Kind::TooLarge) return failure(413, "TOO_LARGE");
  // Nothing read from a body cut off before its declared length or final chunk is kept.
  if (e.kind == FormError::Kind::Broken) return kernel::broken_body_response();
  return std::nullopt;
}

}  // namespace

std::optional<std::optional<std::int64_t>> replace_query(std::string_view target) {
  auto query = read_query(target, {"expectedVersion"});
  if (!query) return std::nullopt;
  auto it = query->find("expectedVersion");
  if (it == query->end()) return std::optional<std::int64_t>();
  const std::string& text = it->second;
  std::int64_t value = 0;
  const char* begin = text.data();
  if (!text.empty() && text.front() == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || begin == end) return std::nullopt;
  return std::optional<std::int64_t>(value);
}

Task<HttpResponse> capabilities(std::shared_ptr<Docs> docs) {
  std::optional<Json> value = co_await node_json(*docs, "/v1/capabilities", "capabilities");
  co_return json_answer(value ? *value : Json::object());
}

Task<HttpResponse> me(std::shared_ptr<Docs> docs) {
  std::optional<Json> value = co_await node_json(*docs, "/v1/me", "me");
  if (!value) co_return kernel::empty_response(401);
  co_return json_answer(*value);
}

Task<HttpResponse> details(std::shared_ptr<Docs> docs, std::string id) {
  std::optional<Json> value =
      co_await node_json(*docs, fmt::format("/v1/attachments/{}/details", id), fmt::format("meta-{}", id));
  if (value) co_return json_answer(*value);
  if (auto local = docs->store->details(id)) co_return json_answer(*local);
  co_return failure(404, "ERR_ATTACHMENT_NOT_FOUND");
}

Task<HttpResponse> content(std::shared_ptr<Docs> docs, std::string id) {
  const Program& program = docs->program;
  std::optional<std::int64_t> session_base;
  if (auto s = docs->sessions.get(id)) session_base = s->base_version;
  if (std::optional<fs::path> local = docs->store->content_path(id)) {
    if (std::optional<Fingerprint> fp = fingerprint(*local)) {
      // The file goes out as it is on disk; one that cannot be opened now will not be read later.
      if (::access(local->c_str(), R_OK) != 0) co_return failure(409, "CONTENT_UNAVAILABLE");
      std::optional<std::int64_t> version = session_base ? session_base : docs->store->content_version(id);
      std::optional<std::string> type;
      if (auto name = docs->store->file_name(id)) {
        if (auto office = office_type(*name)) type = std::string(*office);
      }
      co_return file_response(kernel::FileBody{*local, 0, fp->size}, type, version);
    }
  }
  std::optional<std::string> server = program.server_url();
  if (server && program.online()) {
    std::optional<kernel::Bearer> token = co_await program.bearer();
    node::OpenOutcome got = co_await docs->node.open_content(*server, token, id);
    if (std::holds_alternative<node::NotFound>(got)) co_return failure(404, "ERR_ATTACHMENT_NOT_FOUND");
    if (std::holds_alternative<node::Gone>(got)) co_return failure(410, "ERR_ATTACHMENT_CONTENT_GONE");
    if (std::holds_alternative<node::Failed>(got)) co_return failure(502, "NODE_UNAVAILABLE");
    node::Opened& opened = std::get<node::Opened>(got);
    co_return file_response(std::move(opened.body), opened.content_type, opened.version);
  }
  co_return failure(503, "OFFLINE_NO_LOCAL_COPY");
}

Task<HttpResponse> tree(std::shared_ptr<Docs> docs, std::string id, std::optional<std::string> query) {
  const std::string suffix = query ? fmt::format("?{}", *query) : std::string();
  const std::string path = fmt::format("/v1/items/tree/{}{}", encode_segment(id), suffix);
  // The whole id and query: the cache file's name is made from it, never cut or merged with another.
  const std::string key = fmt::format("tree-{}{}", id, suffix);
  std::optional<Json> value = co_await node_json(*docs, path, key);
  if (!value) co_return failure(503, "OFFLINE");
  co_return json_answer(*value);
}

Task<HttpResponse> upload(std::shared_ptr<Docs> docs, kernel::Headers headers, kernel::BodyStreamPtr body) {
  const Program& program = docs->program;
  std::optional<std::string> server = program.server_url();
  if (!server || !program.online())
    co_return co_await upload_offline(std::move(docs), std::move(headers), std::move(body));
  std::optional<std::string> type;
  if (auto v = headers.get("content-type")) type = std::string(*v);
  std::optional<kernel::Bearer> token = co_await program.bearer();
  node::ForwardOutcome sent =
      co_await docs->node.post_stream(*server, token, "/v1/attachments", std::move(type), std::move(body), kUploadLimit);
  if (!sent) {
    switch (sent.error()) {
      case node::ForwardFailure::TooLarge:
        co_return failure(413, "TOO_LARGE");
      case node::ForwardFailure::Broken:
        co_return kernel::broken_body_response();
      case node::ForwardFailure::Failed:
        break;
    }
    co_return failure(502, "NODE_UNAVAILABLE");
  }
  co_return kernel::json_response(sent->status, std::move(sent->body));
}

Task<HttpResponse> upload_offline(std::shared_ptr<Docs> docs, kernel::Headers headers, kernel::BodyStreamPtr body) {
  std::optional<std::string> boundary = kernel::form_boundary(headers);
  if (!boundary) co_return failure(400, "BAD_UPLOAD");
  kernel::FormReader reader(*body, std::move(*boundary), kUploadLimit);
  std::optional<std::string> parent_type;
  std::optional<std::string> parent_id;
  std::optional<DurableWriter> file;
  std::string file_name;
  for (;;) {
    auto head = co_await reader.next();
    if (!head) {
      if (auto refusal = unread_form(head.error())) co_return std::move(*refusal);
      break;  // a malformed form: what was read so far counts
    }
    if (!*head) break;
    const std::string name = (*head)->name.value_or("");
    if (name == "parentType" || name == "parentId") {
      std::string text;
      auto read = co_await reader.read(text_sink(text));
      std::optional<std::string>& into = name == "parentType" ? parent_type : parent_id;
      if (!read) {
        if (auto refusal = unread_form(read.error())) co_return std::move(*refusal);
        into.reset();
        break;
      }
      if (kernel::text::is_valid_utf8(text)) into = std::move(text);
      else into.reset();
    } else if (name == "file") {
      file.reset();
      auto opened = DurableWriter::open(docs->incoming / fmt::format("new-{}", kernel::new_uuid_v4()));
      if (!opened) co_return failure(507, "DISK_WRITE_FAILED");
      DurableWriter writer = std::move(*opened);
      bool disk_failed = false;
      auto read = co_await reader.read(file_sink(writer, disk_failed));
      if (disk_failed) co_return failure(507, "DISK_WRITE_FAILED");
      if (!read) {
        if (auto refusal = unread_form(read.error())) co_return std::move(*refusal);
        break;  // the file's bytes did not all come: no file
      }
      file.emplace(std::move(writer));
      file_name = (*head)->file_name.value_or("");
    }
  }
  if (!parent_id || !file) co_return failure(400, "BAD_UPLOAD");
  const fs::path path = file->path();
  if (!(co_await finish_off(std::move(*file)))) co_return failure(507, "DISK_WRITE_FAILED");
  const std::string safe = safe_file_name(file_name, kZeroId);
  content_store::CreateResult made =
      co_await docs->store->create_file(*parent_id, parent_type.value_or("FOLDER"), safe, path);
  remove_quietly(path);
  if (!made) {
    log::warn(kDocsLog, "без сети файл не встал в очередь", {{"err", made.error().what()}});
    co_return failure(503, "OFFLINE");
  }
  Json answer = Json::object();
  answer["fileName"] = safe;
  answer["id"] = *made;
  answer["queued"] = true;
  co_return json_answer(answer);
}

Task<HttpResponse> replace(std::shared_ptr<Docs> docs, std::string id, std::optional<std::int64_t> expected_version,
                           kernel::Headers headers, kernel::BodyStreamPtr body) {
  std::optional<std::string> boundary = kernel::form_boundary(headers);
  if (!boundary) co_return kernel::text_response(400, "Content-Type is not multipart/form-data with a boundary");
  kernel::FormReader reader(*body, std::move(*boundary), kUploadLimit);
  // The file is hashed as it arrives, so the store takes it without reading it again.
  std::optional<HashingWriter> file;
  for (;;) {
    auto head = co_await reader.next();
    if (!head) {
      // A body that broke off after a whole "file" part is no editor's save: nothing of it is kept.
      if (auto refusal = unread_form(head.error())) co_return std::move(*refusal);
      break;
    }
    if (!*head) break;
    if ((*head)->name != "file") continue;
    file.reset();
    auto opened = HashingWriter::open(docs->incoming / fmt::format("{}-{}", id, kernel::new_uuid_v4()));
    if (!opened) co_return failure(507, "DISK_WRITE_FAILED");
    HashingWriter writer = std::move(*opened);
    bool disk_failed = false;
    auto read = co_await reader.read(file_sink(writer, disk_failed));
    if (disk_failed) co_return failure(507, "DISK_WRITE_FAILED");
    if (!read) {
      if (auto refusal = unread_form(read.error())) co_return std::move(*refusal);
      co_return failure(400, "BAD_UPLOAD");
    }
    file.emplace(std::move(writer));
  }
  if (!file || file->size() == 0) co_return failure(400, "EMPTY_FILE");
  const fs::path path = file->path();
  const std::uint64_t size = file->size();
  std::optional<content_store::FileDigest> digest = co_await finish_hashed_off(std::move(*file));
  if (!digest) co_return failure(507, "DISK_WRITE_FAILED");
  content_store::SaveResult queued =
      co_await docs->store->save_hashed(id, path, expected_version, std::move(*digest));
  remove_quietly(path);
  if (!queued) {
    log::warn(kDocsLog, "очередь не приняла сохранение редактора", {{"id", id}, {"err", queued.error()}});
    co_return failure(503, "QUEUE_FAILED");
  }
  Json answer = Json::object();
  answer["id"] = id;
  answer["op"] = *queued;
  answer["queued"] = true;
  answer["size"] = size;
  co_return json_answer(answer);
}

}  // namespace q7::docs
