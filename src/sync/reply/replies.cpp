/*
 * Builds HTTP responses out of local JSON, errors and stored files. The local JSON answers all
 * pass through the overload that takes a string, which sets status 200 and the data-source header.
 * Error replies use a separate helper and do not carry that header. The file download reports its
 * own failures as an Error, so the caller still has to turn them into a reply.
 */
#include "sync/reply/replies.h"

#include "sync/reply/constants.h"
#include "kernel/router.h"
#include "kernel/text.h"
#include "sync/reply/query.h"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

namespace q7::sync::reply {
namespace json = kernel::json;
using json::Json;
using kernel::HttpResponse;

namespace {

HttpResponse json_reply(std::uint16_t status, const Json& body) {
  return kernel::json_response(status, json::dump(body));
}

// The ASCII form of a download name: visible characters stay, quotes and backslashes become "_", a
// space stays, everything else (control characters, each non-ASCII character) becomes one "_".
std::string plain_file_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  // Each turn must move pos on: by one byte for ASCII, by a whole character through
  // next_code_point otherwise. The name Отчёт "1".pdf becomes _____ _1_.pdf, one underscore for
  // each letter and not for each byte.
  while (pos < name.size()) {
    const auto c = static_cast<unsigned char>(name[pos]);
    if (c < 0x80) {
      ++pos;
      if (c == '"' || c == '\\') {
        out.push_back('_');
      } else if (c >= 0x20 && c <= 0x7E) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('_');
      }
      continue;
    }
    (void)kernel::text::next_code_point(name, pos);
    out.push_back('_');
  }
  return out;
}

}  // namespace

HttpResponse local_json(const Json& value) { return local_json_text(json::dump(value)); }

HttpResponse local_json_text(std::string text) {
  HttpResponse response = kernel::json_response(200, std::move(text));
  response.headers.set(std::string(kDataSourceHeader), std::string(kLocalSource));
  return response;
}

HttpResponse local_json_text(std::shared_ptr<const std::string> text) {
  // The pointer must not be null. Below the limit the text is copied into an ordinary answer; from
  // the limit up, an answer with an empty text supplies the status and headers, and its body is
  // then replaced by a stream over the shared buffer.
  if (text->size() < kSharedAnswerFrom) return local_json_text(std::string(*text));
  HttpResponse response = local_json_text(std::string());
  response.body = kernel::stream_from_shared(std::move(text));
  return response;
}

HttpResponse err(const Error& e) {
  std::uint16_t status = 500;
  // Cases that name no code of their own keep this one, so not found and bad request differ from
  // other failures by their status alone.
  std::string_view code = "DESKTOP_OFFLINE_ERROR";
  switch (e.kind()) {
    case error::Kind::DiskFull:
      status = 507;
      code = "DESKTOP_DISK_FULL";
      break;
    case error::Kind::Forbidden:
      status = 403;
      code = "ERR403";
      break;
    case error::Kind::NotFound:
      status = 404;
      break;
    case error::Kind::BadRequest:
      status = 400;
      break;
    default:
      break;
  }
  return json_reply(status, Json{{"code", code}, {"message", e.message()}, {"offline", true}, {"success", false}});
}

HttpResponse offline_err(const disk::Disk& disk, const Error& e) {
  const auto* missing = e.get<error::NotFound>();
  if (!missing) return err(e);
  auto local = disk.store()->local_only();
  if (local && *local) {
    return json_reply(404, Json{{"code", "ERR_NOT_FOUND"}, {"local", true}, {"message", missing->what},
                                {"success", false}});
  }
  return json_reply(503, Json{{"code", "OFFLINE_NOT_CACHED"}, {"message", missing->what}, {"offline", true},
                              {"success", false}});
}

bool is_header_value(std::string_view text) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values below 0x20
  // and refused. Carriage return and line feed are refused, which keeps a value from starting a
  // new header line.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::expected<HttpResponse, Error> file_response(const std::filesystem::path& path, const Json* description) {
  // These defaults stand when there is no description, or when it lacks the member.
  std::string content_type(kOctetStream);
  std::string name(kDefaultFileName);
  if (description && description->is_object()) {
    if (auto type = json::get_str(*description, "contentType")) content_type = *type;
    if (auto original = json::get_str(*description, "originalFileName")) {
      name = *original;
    } else if (auto plain = json::get_str(*description, "name")) {
      name = *plain;
    }
  }
  // Opened and measured before anything is answered, so a missing file is an error, not a broken body.
  {
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
      // The standard does not oblige ifstream to set errno, and an error code of 0 would mean
      // success, so ENOENT takes its place.
      const int code = errno != 0 ? errno : ENOENT;
      return std::unexpected(Error::from_io(std::error_code(code, std::generic_category())));
    }
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(Error::from_io(ec));

  // Other users' files are served on the program's own origin: always as a download, and never
  // re-read by the browser as another type than the one given.
  std::string disposition = fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain_file_name(name),
                                        percent_encode(name));
  if (!is_header_value(disposition)) disposition = fmt::format("attachment; filename=\"{}\"", kDefaultFileName);

  HttpResponse response;
  response.status = 200;
  // The type comes from the description as it stands, so one with a control character such as a
  // line break is swapped for the default.
  response.headers.set("content-type", is_header_value(content_type) ? content_type : std::string(kOctetStream));
  response.headers.set("content-length", std::to_string(size));
  response.headers.set("content-disposition", std::move(disposition));
  response.headers.set("cache-control", std::string(kNoStore));
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set(std::string(kDataSourceHeader), std::string(kLocalSource));
  // Uses the size already announced in content-length, so the header and the body's range come
  // from the same measurement.
  response.body = kernel::FileBody{path, 0, size};
  return response;
}

}  // namespace q7::sync::reply
