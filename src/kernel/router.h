// The path router of the loopback server and of the modules that bring routers of their own (the
// documents): no server library in it, only the kernel's HTTP values. Exact routes with path
// parameters ("{id}") and catch-alls at the end ("{*rest}", any non-empty remainder), a fallback
// for every path no route holds, and middleware wrapped around all of it (the origin guard). A path that a route holds, asked with a method the
// route does not take, is answered 405 and never reaches the fallback. GET routes answer HEAD too.
//
// Precedence follows the path, segment by segment: a static segment beats a parameter, which beats a
// catch-all, so "/desktop/sync/elsewhere" wins over "/desktop/sync/{*rest}" for every method.
//
// Bodies: the server hands the router a request whose body is still unread. A route says whether its
// handler wants the whole body (read up to the route's limit, 413 beyond it) or a stream read lazily
// from the socket; the middleware runs before any body byte is read.
#pragma once
#include "kernel/contracts.h"
#include "kernel/http.h"
#include "kernel/task.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q7::kernel {

// Routes that take the whole body read at most this much unless they name their own limit.
inline constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

// Named values taken from the path, percent-decoded.
class PathParams {
 public:
  std::optional<std::string_view> get(std::string_view name) const;
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

using Handler = std::function<Task<HttpResponse>(const HttpRequest&,
                                                                 RequestCtx&, const PathParams&)>;

// A handler that takes the request over: it is moved out of the caller's `IncomingRequest` rather
// than lent, for a handler that would copy it to keep it past its first wait.
using TakingHandler = std::function<Task<HttpResponse>(HttpRequest, RequestCtx&, const PathParams&)>;

enum class BodyUse {
  Whole,  // the handler gets the body as bytes
  Stream  // the handler gets a BodyStream (read from the socket as it asks)
};

struct RouteOptions {
  BodyUse body = BodyUse::Whole;
  std::uint64_t body_limit = kDefaultBodyLimit;  // for BodyUse::Whole
};

// A request as the server hands it over.
struct IncomingRequest {
  // Target in origin form (path and query). Body: a stream not yet read, or empty bytes when the
  // request has none.
  HttpRequest http;
  // The authority of an absolute-form request target ("GET http://host:port/path").
  std::optional<std::string> target_authority;
};

using Next = std::function<Task<HttpResponse>(IncomingRequest&, RequestCtx&)>;
using Middleware =
    std::function<Task<HttpResponse>(IncomingRequest&, RequestCtx&, const Next&)>;

// Where a method and path lead.
struct RouteMatch {
  enum class Kind { Route, MethodNotAllowed, Fallback } kind = Kind::Fallback;
  std::string pattern;  // the route's pattern (Route, MethodNotAllowed)
  PathParams params;
  std::string allow;  // the methods the pattern takes (MethodNotAllowed), e.g. "GET,HEAD"
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // `method` is "GET", "POST", ... or "*" for any method. A pattern starts with "/"; "{name}" takes one
  // segment, "{*name}" (last only) the rest of the path. Registering the same method and pattern twice,
  // or a malformed pattern, is a programming error and panics.
  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                RouteOptions options = {});
  // For every request no route takes. Gets the body as a stream unless told otherwise.
  Router& fallback(Handler handler, RouteOptions options = {BodyUse::Stream, 0});
  // The same with a handler that takes the request over (see `TakingHandler`).
  Router& fallback_taking(TakingHandler handler, RouteOptions options = {BodyUse::Stream, 0});
  // Wraps everything registered (routes, 405 answers, fallback); the last one added runs first.
  Router& wrap(Middleware middleware);

  RouteMatch match(std::string_view method, std::string_view path) const;

  // Answers one request: middleware, then the route, its 405 or the fallback (404 when none is set).
  Task<HttpResponse> handle(IncomingRequest request) const;
  // The same for a request whose context is already set (hand-offs between routers). A fallback set
  // by `fallback_taking` takes `request.http` over: the caller does not read it after.
  Task<HttpResponse> handle(IncomingRequest& request, RequestCtx& ctx) const;

 private:
  struct Impl;
  Task<HttpResponse> run_chain(std::size_t index, IncomingRequest& request,
                                               RequestCtx& ctx) const;
  Task<HttpResponse> dispatch(IncomingRequest& request, RequestCtx& ctx) const;
  std::unique_ptr<Impl> impl_;
};

// The path of a request target: up to "?" or "#".
std::string_view target_path(std::string_view target);

// Small answers shared by the server and the routes.
HttpResponse text_response(std::uint16_t status, std::string body);
// `body` is JSON text already written (by json::dump or a writer of the same bytes).
HttpResponse json_response(std::uint16_t status, std::string body);
HttpResponse empty_response(std::uint16_t status);
// The one answer to a request body cut off before its declared length or final chunk arrived, on
// every road that reads one: 400 {"message": kBodyBrokeOff}.
HttpResponse broken_body_response();

}  // namespace q7::kernel
