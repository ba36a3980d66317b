#include "localapi/support_report.h"

#include "kernel/form_reader.h"
#include "kernel/http_client.h"
#include "kernel/json.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "kernel/uuid.h"
#include "localapi/readers.h"
#include "localapi/replies.h"
#include "localapi/support_bundle.h"
#include "localapi/support_constants.h"
#include "session/session_manager.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <exception>
#include <limits>

namespace q7::localapi::support {

namespace json = kernel::json;
using kernel::HttpResponse;
using kernel::Task;

// Every job handed to `kernel::blocking` below is a named local moved in: g++ 12 destroys a lambda
// temporary written inside a `co_await` operand twice.

namespace {

HttpResponse bad_query(std::string text) {
  HttpResponse res;
  res.status = 400;
  res.headers.add("content-type", "text/plain; charset=utf-8");
  res.body = "Failed to deserialize query string: " + std::move(text);
  return res;
}

// "telemetryLimit": an unsigned 32-bit number, 200 when the query does not name it.
std::expected<std::uint32_t, HttpResponse> telemetry_limit(std::string_view target) {
  static constexpr localapi::QueryField kFields[] = {{kTelemetryLimitKey, localapi::QueryKind::Unsigned}};
  auto values = localapi::read_query(target, kFields);
  if (!values) return std::unexpected(std::move(values.error()));
  auto it = values->find(kTelemetryLimitKey);
  if (it == values->end()) return kDefaultTelemetryLimit;
  std::uint64_t value = 0;
  const std::string& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(bad_query(fmt::format("`{}` must fit 32 bits", kTelemetryLimitKey)));
  }
  return static_cast<std::uint32_t>(value);
}

// The report id as one path segment: everything outside the unreserved characters percent-encoded,
// and a segment of dots as well, so the id can never step out of the report's path.
std::string path_segment(std::string_view id) {
  const bool dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : id) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || (c == '.' && !dots);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct Upload {
  std::string content_type;
  std::string body;
};

// multipart/form-data with one part "file" holding the archive.
Upload multipart(std::string_view id, const std::string& archive) {
  const std::string boundary = "q7-" + kernel::new_uuid_v4();
  const std::string file_name = fmt::format(fmt::runtime(kBundleFileName), id);
  Upload u;
  u.content_type = "multipart/form-data; boundary=" + boundary;
  u.body.reserve(archive.size() + 256);
  u.body += "--" + boundary + "\r\n";
  u.body += "Content-Disposition: form-data; name=\"file\"; filename=\"" +
            kernel::form_quoted_name(file_name) + "\"\r\n";
  u.body += "Content-Type: application/zip\r\n\r\n";
  u.body += archive;
  u.body += "\r\n--" + boundary + "--\r\n";
  return u;
}

// Sends the archive to the report; true when the node took it (a 2xx answer).
Task<bool> upload(const kernel::Http& http, const session::BearerToken& bearer, std::string_view id,
                  const std::string& archive) {
  auto client = http.client();
  if (!client) co_return false;
  Upload u = multipart(id, archive);
  kernel::ClientRequest request;
  request.method = "POST";
  request.url = fmt::format("{}{}/{}/bundle", bearer.server, kReportsPath, path_segment(id));
  request.headers.add("authorization", "Bearer " + bearer.token);
  request.headers.add("content-type", std::move(u.content_type));
  request.body = std::move(u.body);
  auto answer = co_await client->send(std::move(request));
  co_return answer && answer->status >= 200 && answer->status < 300;
}

// The archive of the log folders, built on the blocking pool; none when it could not be built. Lines
// holding a secret the program knows (tokens, the launch secret, the caller's and every other local
// session id) stay out of it, whatever words surround them.
Task<std::optional<std::string>> build_archive(std::shared_ptr<const localapi::AppView> app,
                                               kernel::Headers headers,
                                               std::vector<std::filesystem::path> folders) {
  auto job = [app, headers = std::move(headers), folders = std::move(folders)]() -> std::optional<std::string> {
    try {
      Secrets secrets;
      secrets.values = app->sessions->held_secrets();
      if (app->launch_secret) {
        if (auto launch = app->launch_secret()) secrets.values.push_back(std::move(*launch));
      }
      if (app->session_cookie_value) {
        if (auto own = app->session_cookie_value(headers)) secrets.values.push_back(std::move(*own));
      }
      auto sessions = app->sessions;
      secrets.is_session_id = [sessions](std::string_view id) { return sessions->check_logout_session(id); };
      auto archive = bundle(folders, secrets);
      if (!archive) return std::nullopt;
      return std::move(*archive);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  co_return co_await kernel::blocking(std::move(job));
}

Task<bool> is_trusted(std::shared_ptr<const localapi::AppView> app, kernel::Headers headers) {
  if (app->from_shell && app->from_shell(headers)) co_return true;
  auto job = [app, headers = std::move(headers)] { return app->trusted && app->trusted(headers); };
  co_return co_await kernel::blocking(std::move(job));
}

}  // namespace

HttpResponse error(std::uint16_t status, std::string_view message, std::string_view code) {
  return localapi::json_response(
      status, {{"code", std::string(code)}, {"message", std::string(message)}, {"success", false}});
}

std::vector<std::filesystem::path> log_dirs(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> out{data_dir / kLogFolder};
  const std::string var(kShellLogDirVar);
  if (const char* shell = std::getenv(var.c_str())) out.emplace_back(shell);
  return out;
}

Task<HttpResponse> report(std::shared_ptr<const localapi::AppView> app, const kernel::HttpRequest& request) {
  kernel::Headers caller_headers = request.headers;
  auto limit = telemetry_limit(request.target);
  if (!limit) co_return std::move(limit.error());
  auto body = localapi::read_json_body(request);
  if (!body) co_return std::move(body.error());

  if (!co_await is_trusted(app, request.headers)) co_return error(403, kForbiddenText, kLocalOnlyCode);

  // The report goes to the node the user is signed in at, with that node's own token: after a switch
  // of account in between, the token would belong to another node than the one taken first.
  std::optional<std::string> server = app->sessions->server();
  std::optional<session::BearerToken> bearer;
  if (server) bearer = co_await app->sessions->bearer_token();
  if (!server || !bearer || bearer->server != *server) {
    co_return error(401, kNotSignedInText, kNotAuthenticatedCode);
  }

  if (app->net.state() == kernel::NetState::Offline) co_return error(503, kOfflineReportText, kUnreachableCode);

  auto client = app->http.client();
  if (!client) co_return error(502, kNoAnswerText, kUnreachableCode);
  kernel::ClientRequest create;
  create.method = "POST";
  create.url = fmt::format("{}{}?{}={}", bearer->server, kReportsPath, kTelemetryLimitKey, *limit);
  create.headers.add("authorization", "Bearer " + bearer->token);
  create.headers.add("content-type", "application/json");
  create.body = json::dump(*body);
  auto created = co_await client->send(std::move(create));
  // A head we cannot read is the node's answer all the same: it did not take the report.
  if (!created && created.error().kind == kernel::ClientErrorKind::BadAnswer) {
    co_return error(502, kRefusedText, kCreateFailedCode);
  }
  if (!created) co_return error(502, kNoAnswerText, kUnreachableCode);
  if (created->status < 200 || created->status >= 300) co_return error(502, kRefusedText, kCreateFailedCode);

  json::Json answer = json::parse(created->body).value_or(json::Json(nullptr));
  if (!answer.is_object()) co_return localapi::json_response(200, answer);

  bool attached = false;
  if (const json::Json* id = json::find(answer, "id"); id && id->is_string()) {
    const std::string report_id = id->get<std::string>();
    if (auto archive = co_await build_archive(app, std::move(caller_headers), log_dirs(app->data_dir))) {
      attached = co_await upload(app->http, *bearer, report_id, *archive);
    }
  }
  answer[std::string(kAttachedFlag)] = attached;
  co_return localapi::json_response(200, answer);
}

HttpResponse updates_status(const localapi::AppView& app) {
  const std::string var(kAppVersionVar);
  const char* version = std::getenv(var.c_str());
  json::Json current = version && kernel::text::is_valid_utf8(version) ? json::Json(std::string(version))
                                                                        : json::Json(nullptr);
  std::optional<std::string> server = app.sessions ? app.sessions->server() : std::nullopt;
  return localapi::json_response(200, {{"checkInFlight", false},
                                       {"currentVersion", std::move(current)},
                                       {"serverUrl", server ? json::Json(*server) : json::Json(nullptr)},
                                       {"statusSource", std::string(kStatusSource)},
                                       {"updateAvailable", false}});
}

HttpResponse updates_action() {
  return localapi::json_response(
      200,
      {{"action", std::string(kStatusSource)}, {"message", std::string(kUpdatesText)}, {"success", false}});
}

}  // namespace q7::localapi::support
