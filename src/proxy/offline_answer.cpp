/*
 * Answers a request from local data when the node is not to be had. A silent write gets an empty
 * success; a readable GET is looked up in the active server's cache and, failing that, put to the
 * offline handlers; what is left gets the 503 refusal. `amend` serves both read paths: it lets
 * handlers rework a cached body or make one from nothing, then sets the mode in the user's own
 * profile. The work blocks, so coroutines go through `offline_answer_async`.
 */
#include "proxy/offline_answer.h"

#include "kernel/json.h"
#include "kernel/node_paths.h"
#include "kernel/runtime.h"
#include "kernel/text.h"
#include "session/session_manager.h"
#include "sync/reply/constants.h"


namespace q7::proxy {
namespace {

constexpr std::string_view kOfflineMessage = "Нет связи с сервером";

// "/v1/me" and "/v1/users/me" are the user's own profile: the interface must see this as the desktop.
bool own_profile(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == "/v1/me" || path == "/v1/users/me";
}

// None means "leave the text as it is", not a failure. {"mode":"WEB"} comes back with "DESKTOP"; a
// missing or non-string mode is not filled in.
std::optional<std::string> desktop_mode(std::string_view candidate) {
  // No member can be named "mode" when neither the name nor an escape appears in the text: the
  // profile passes as it came, unparsed.
  if (candidate.find("mode") == std::string_view::npos && candidate.find('\\') == std::string_view::npos) {
    return std::nullopt;
  }
  auto parsed = kernel::json::parse(candidate);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto mode = parsed->find("mode");
  if (mode == parsed->end() || !mode->is_string() || mode->get_ref<const std::string&>() == "DESKTOP") {
    return std::nullopt;
  }
  *mode = "DESKTOP";
  return kernel::json::dump(*parsed);
}

}  // namespace

kernel::HttpResponse message_response(std::uint16_t status, std::string_view message) {
  return json_response(status, kernel::json::dump(kernel::json::Json{{"message", std::string(message)}}));
}

// The first handler to give a text wins, in registration order, and later ones are not asked. None
// tells the caller to keep `body`, or, when there was no body, that nothing local can answer.
std::optional<std::string> amend(const Host& host, const kernel::RequestCtx& ctx, std::string_view method,
                                 const kernel::Target& target, std::optional<std::string_view> body) {
  if (method != "GET" || !target.origin_form()) return std::nullopt;
  std::optional<std::string> won;
  for (const auto& handler : host.offline_handlers()) {
    won = handler->amend_read(ctx, method, target, body);
    if (won) break;
  }
  if (!own_profile(target.path())) return won;
  // The handler's text goes before the one passed in, so the mode is set on top of its changes.
  std::optional<std::string_view> candidate = won ? std::optional<std::string_view>(*won) : body;
  if (!candidate) return std::nullopt;
  if (auto rewritten = desktop_mode(*candidate)) return rewritten;
  return won;
}

kernel::HttpResponse offline_answer(const Host& host, const kernel::RequestCtx& ctx, std::string_view method,
                                    const kernel::Target& target) {
  if (kernel::node_paths::proxy_silent_write(method, target)) return json_response(200, "{}");
  if (method == "GET" && kernel::node_paths::proxy_readable(target)) {
    std::optional<std::string> server = host.sessions->server();
    std::optional<session::db::Cached> cached;
    // An answer of a moment ago may still wait for the cache's writer.
    if (server) host.sessions->settle_answers();
    if (server) cached = host.sessions->db()->cache_get(*server, target.text());
    if (cached) {
      kernel::HttpResponse r;
      std::string body = std::move(cached->body);
      // A stored error such as a 404 keeps its body: handlers amend good answers only.
      if (cached->status >= 200 && cached->status <= 299) {
        if (auto amended = amend(host, ctx, method, target, body)) body = std::move(*amended);
      }
      // A stored status outside 100 to 999 cannot go out as it is: 0 or 1000 becomes 200.
      r.status = cached->status >= 100 && cached->status <= 999 ? cached->status : 200;
      if (cached->content_type && kernel::text::visible_ascii(*cached->content_type)) {
        r.headers.set("content-type", *cached->content_type);
      }
      r.headers.set(std::string(sync::reply::kDataSourceHeader), std::string(sync::reply::kLocalCacheSource));
      if (auto age = host.sessions->db()->cache_age_secs(*server, target.text())) {
        // A negative age is sent as 0; with no age known the header is left out.
        r.headers.set("x-ostrel-data-age", std::to_string(std::max<std::int64_t>(0, *age)));
      }
      r.body = std::move(body);
      return r;
    }
    // Nothing cached, or no active server: handlers are asked with no body to start from, and
    // their text goes out marked as local rather than cached.
    if (auto local = amend(host, ctx, method, target, std::nullopt)) {
      kernel::HttpResponse r = json_response(200, std::move(*local));
      r.headers.set(std::string(sync::reply::kDataSourceHeader), std::string(sync::reply::kLocalSource));
      return r;
    }
  }
  return offline_refusal();
}

kernel::HttpResponse offline_refusal() {
  kernel::json::Json refusal{{"message", std::string(kOfflineMessage)}, {"offline", true}};
  return json_response(503, kernel::json::dump(refusal));
}

kernel::Task<kernel::HttpResponse> offline_answer_async(std::shared_ptr<const Host> host, kernel::RequestCtx ctx,
                                                        std::string method, kernel::Target target) {
  // The job owns all it reads, so nothing in it refers to the caller's objects while it runs
  // elsewhere.
  auto answer = [host, ctx = std::move(ctx), method = std::move(method), target = std::move(target)] {
    return offline_answer(*host, ctx, method, target);
  };
  co_return co_await kernel::blocking(std::move(answer));
}

}  // namespace q7::proxy
