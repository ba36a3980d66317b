#include "kernel/router.h"

#include "kernel/json.h"
#include "kernel/panic.h"
#include "kernel/text.h"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>

namespace q7::kernel {


namespace {

enum class SegKind { Static = 0, Param = 1, CatchAll = 2 };

struct Segment {
  SegKind kind;
  std::string text;  // the static text, or the parameter's name
};

struct MethodRoute {
  std::string method;  // "*" for any
  Handler handler;
  RouteOptions options;
  TakingHandler taking{};  // instead of `handler`, when set
};

struct Pattern {
  std::string text;
  std::vector<Segment> segments;
  std::vector<MethodRoute> methods;
};

// A path's segments: held in place for the paths routes have, so matching a request allocates nothing.
using Parts = boost::container::small_vector<std::string_view, 12>;

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}. The path must start with "/".
Parts split_path(std::string_view path) {
  Parts out;
  path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') panic(fmt::format("маршрут без \"/\": {}", pattern));
  std::vector<Segment> out;
  const Parts parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      if (!name.empty() && name.front() == '*') {
        if (i + 1 != parts.size() || name.size() == 1)
          panic(fmt::format("неверный маршрут: {}", pattern));
        out.push_back({SegKind::CatchAll, std::string(name.substr(1))});
      } else {
        if (name.empty()) panic(fmt::format("неверный маршрут: {}", pattern));
        out.push_back({SegKind::Param, std::string(name)});
      }
    } else {
      if (p.find_first_of("{}") != std::string_view::npos)
        panic(fmt::format("неверный маршрут: {}", pattern));
      out.push_back({SegKind::Static, std::string(p)});
    }
  }
  return out;
}

// Two patterns that match exactly the same paths (parameter names aside) cannot both exist.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == SegKind::Static && a[i].text != b[i].text) return false;
  }
  return true;
}

// Whether `parts` (the segments of `path`) fit `segs`. Allocates nothing: it runs for every
// pattern on every request.
bool path_fits(const std::vector<Segment>& segs, const Parts& parts,
               std::string_view path) {
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    if (i >= parts.size()) return false;
    if (s.kind == SegKind::CatchAll) {
      // The remainder starts at this segment and must not be empty.
      return static_cast<std::size_t>(parts[i].data() - path.data()) < path.size();
    }
    if (s.kind == SegKind::Static ? parts[i] != s.text : parts[i].empty()) return false;
  }
  return segs.size() == parts.size();
}

// The parameters of a path that fits `segs`, percent-decoded.
PathParams params_of(const std::vector<Segment>& segs, const Parts& parts,
                     std::string_view path) {
  PathParams params;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    if (s.kind == SegKind::CatchAll) {
      const auto offset = static_cast<std::size_t>(parts[i].data() - path.data());
      params.add(s.text, text::percent_decode(path.substr(offset), text::Plus::Keep));
    } else if (s.kind == SegKind::Param) {
      params.add(s.text, text::percent_decode(parts[i], text::Plus::Keep));
    }
  }
  return params;
}

// Of two patterns that both match a path, whether `a` wins: segment by segment, a static segment
// beats a parameter, which beats a catch-all.
bool pattern_precedes(const Pattern& a, const Pattern& b) {
  return std::lexicographical_compare(a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
                                      [](const Segment& x, const Segment& y) { return x.kind < y.kind; });
}

// The pattern that holds a path, if any, and the path's parameters.
struct FoundRoute {
  const Pattern* pattern = nullptr;
  PathParams params;
};

// The patterns by their first segment and length, so that a request is held against the few that
// could fit rather than against every route. Positions in the list of patterns.
class PatternIndex {
 public:
  void add(const Pattern& p, std::size_t at) {
    if (std::all_of(p.segments.begin(), p.segments.end(),
                    [](const Segment& s) { return s.kind == SegKind::Static; })) {
      exact_.emplace(p.text, at);
      return;
    }
    const Segment& first = p.segments.front();
    if (first.kind != SegKind::Static) {
      open_start_.push_back(at);
      return;
    }
    Bucket* bucket = nullptr;
    for (Bucket& b : buckets_) {
      if (b.first == first.text) bucket = &b;
    }
    if (bucket == nullptr) bucket = &buckets_.emplace_back(Bucket{first.text, {}, {}});
    if (p.segments.back().kind == SegKind::CatchAll) {
      bucket->open_end.push_back(at);
    } else {
      bucket->fixed.emplace_back(p.segments.size(), at);
    }
  }

  // The pattern of static segments alone that is this very path. Such a pattern, when one fits, wins
  // over every other that fits: at the first segment where they differ it has the static one.
  std::optional<std::size_t> exact(std::string_view path) const {
    const auto it = exact_.find(path);
    if (it == exact_.end()) return std::nullopt;
    return it->second;
  }

  // Every other pattern that could fit a path of these segments, in the order of registration: those that
  // start with a parameter or a catch-all, and those whose first segment is the path's and whose
  // length fits the path's.
  template <class Out>
  void candidates(const Parts& parts, Out& out) const {
    out.insert(out.end(), open_start_.begin(), open_start_.end());
    for (const Bucket& b : buckets_) {
      if (b.first != parts.front()) continue;
      for (const auto& [length, at] : b.fixed) {
        if (length == parts.size()) out.push_back(at);
      }
      out.insert(out.end(), b.open_end.begin(), b.open_end.end());
      break;
    }
    std::sort(out.begin(), out.end());
  }

 private:
  struct Bucket {
    std::string first;
    std::vector<std::pair<std::size_t, std::size_t>> fixed;  // (segments, position): no catch-all
    std::vector<std::size_t> open_end;                       // ending in a catch-all
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> exact_;
  std::vector<Bucket> buckets_;
  std::vector<std::size_t> open_start_;
};

FoundRoute find_route(const std::vector<Pattern>& patterns, const PatternIndex& index, std::string_view path) {
  FoundRoute out;
  if (path.empty() || path.front() != '/') return out;
  if (const auto at = index.exact(path)) {
    out.pattern = &patterns[*at];
    return out;
  }
  const Parts parts = split_path(path);
  // The patterns the path's first segment or length rules out are skipped; the rest are taken in the
  // order of registration, as if all were tried: of two that fit equally, the first registered wins.
  boost::container::small_vector<std::size_t, 16> candidates;
  index.candidates(parts, candidates);
  for (const std::size_t at : candidates) {
    const Pattern& p = patterns[at];
    if (!path_fits(p.segments, parts, path)) continue;
    if (out.pattern == nullptr || pattern_precedes(p, *out.pattern)) out.pattern = &p;
  }
  if (out.pattern != nullptr) out.params = params_of(out.pattern->segments, parts, path);
  return out;
}

const MethodRoute* pick_method(const Pattern& p, std::string_view method) {
  const MethodRoute* any = nullptr;
  const MethodRoute* get = nullptr;
  for (const MethodRoute& m : p.methods) {
    if (m.method == method) return &m;
    if (m.method == "*") any = &m;
    if (m.method == "GET") get = &m;
  }
  if (method == "HEAD" && get) return get;
  return any;
}

std::string allowed_methods(const Pattern& p) {
  std::vector<std::string> names;
  for (const MethodRoute& m : p.methods) {
    names.push_back(m.method);
    if (m.method == "GET") names.emplace_back("HEAD");
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

// Reads a streamed body whole, up to `limit` bytes. An answer when it cannot.
Task<std::optional<HttpResponse>> take_whole_body(HttpRequest& http, std::uint64_t limit) {
  auto* stream = std::get_if<BodyStreamPtr>(&http.body);
  if (stream == nullptr) co_return std::nullopt;
  BodyStreamPtr s = std::move(*stream);
  if (auto hint = s->size_hint(); hint && *hint > limit) {
    co_return text_response(413, "length limit exceeded");
  }
  std::string bytes;
  while (true) {
    auto chunk = co_await s->next();
    if (!chunk) co_return broken_body_response();
    if (!*chunk) {
      // A stream that knows its length and ended short of it was cut off all the same.
      if (auto declared = s->size_hint(); declared && bytes.size() < *declared) co_return broken_body_response();
      break;
    }
    if (bytes.size() + (*chunk)->size() > limit) co_return text_response(413, "length limit exceeded");
    bytes += **chunk;
  }
  http.body = std::move(bytes);
  co_return std::nullopt;
}

void give_as_stream(HttpRequest& http) {
  if (auto* bytes = std::get_if<std::string>(&http.body)) {
    http.body = stream_from_bytes(std::move(*bytes));
  }
}

}  // namespace

struct Router::Impl {
  std::vector<Pattern> patterns;
  PatternIndex by_first;
  std::optional<MethodRoute> fallback;
  std::vector<Middleware> middleware;  // innermost first
  // `chain_from[i]` goes on from the i-th middleware (outermost first) to the next one, or to the
  // route after the innermost. Built once as the middleware is added: a request's passage through the
  // chain then allocates nothing, and only the middleware and the route that suspend have frames of
  // their own. They point at this Impl, which stays where it is when the Router is moved.
  std::vector<Next> chain_from;

  // The request handed to the middleware at `index` (outermost first), or to the route after the last.
  Task<HttpResponse> chain(std::size_t index, IncomingRequest& request, RequestCtx& ctx) const {
    if (index == middleware.size()) return dispatch(request, ctx);
    return middleware[middleware.size() - 1 - index](request, ctx, chain_from[index]);
  }
  Task<HttpResponse> dispatch(IncomingRequest& request, RequestCtx& ctx) const;
};

std::optional<std::string_view> PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler,
                      RouteOptions options) {
  std::vector<Segment> segs = parse_pattern(pattern);
  Pattern* target = nullptr;
  for (Pattern& p : impl_->patterns) {
    if (p.text == pattern) {
      target = &p;
    } else if (same_shape(p.segments, segs)) {
      panic(fmt::format("маршруты {} и {} совпадают", p.text, pattern));
    }
  }
  if (target == nullptr) {
    impl_->patterns.push_back(Pattern{std::string(pattern), std::move(segs), {}});
    target = &impl_->patterns.back();
    impl_->by_first.add(*target, impl_->patterns.size() - 1);
  }
  for (const MethodRoute& m : target->methods) {
    if (m.method == method) panic(fmt::format("маршрут {} {} задан дважды", method, pattern));
  }
  target->methods.push_back(MethodRoute{std::string(method), std::move(handler), options});
  return *this;
}

Router& Router::fallback(Handler handler, RouteOptions options) {
  impl_->fallback = MethodRoute{"*", std::move(handler), options};
  return *this;
}

Router& Router::fallback_taking(TakingHandler handler, RouteOptions options) {
  impl_->fallback = MethodRoute{"*", nullptr, options, std::move(handler)};
  return *this;
}

Router& Router::wrap(Middleware middleware) {
  impl_->middleware.push_back(std::move(middleware));
  const Impl* impl = impl_.get();
  const std::size_t after = impl_->chain_from.size() + 1;
  impl_->chain_from.emplace_back(
      [impl, after](IncomingRequest& r, RequestCtx& c) { return impl->chain(after, r, c); });
  return *this;
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch out;
  FoundRoute found = find_route(impl_->patterns, impl_->by_first, path);
  if (found.pattern == nullptr) return out;
  out.pattern = found.pattern->text;
  out.params = std::move(found.params);
  if (pick_method(*found.pattern, method) != nullptr) {
    out.kind = RouteMatch::Kind::Route;
  } else {
    out.kind = RouteMatch::Kind::MethodNotAllowed;
    out.allow = allowed_methods(*found.pattern);
  }
  return out;
}

Task<HttpResponse> Router::handle(IncomingRequest request) const {
  RequestCtx ctx;
  ctx.window = window_from(request.http.headers);
  co_return co_await impl_->chain(0, request, ctx);
}

// Not coroutines: each hands on the awaitable of the next step, so passing a request through costs
// no frame of its own.
Task<HttpResponse> Router::handle(IncomingRequest& request, RequestCtx& ctx) const {
  return impl_->chain(0, request, ctx);
}

Task<HttpResponse> Router::run_chain(std::size_t index, IncomingRequest& request, RequestCtx& ctx) const {
  return impl_->chain(index, request, ctx);
}

Task<HttpResponse> Router::dispatch(IncomingRequest& request, RequestCtx& ctx) const {
  return impl_->dispatch(request, ctx);
}

Task<HttpResponse> Router::Impl::dispatch(IncomingRequest& request, RequestCtx& ctx) const {
  HttpRequest& http = request.http;
  FoundRoute found = find_route(patterns, by_first, target_path(http.target));

  const MethodRoute* chosen = nullptr;
  if (found.pattern != nullptr) {
    chosen = pick_method(*found.pattern, http.method);
    if (chosen == nullptr) {
      HttpResponse res = empty_response(405);
      res.headers.add("allow", allowed_methods(*found.pattern));
      co_return res;
    }
  } else if (fallback) {
    chosen = &*fallback;
  }
  if (chosen == nullptr) co_return empty_response(404);

  if (chosen->options.body == BodyUse::Whole) {
    // A request without a body has it as bytes already: no reading, and no frame for it.
    if (std::holds_alternative<BodyStreamPtr>(http.body)) {
      if (auto refusal = co_await take_whole_body(http, chosen->options.body_limit))
        co_return std::move(*refusal);
    }
  } else {
    give_as_stream(http);
  }
  if (chosen->taking) co_return co_await chosen->taking(std::move(http), ctx, found.params);
  co_return co_await chosen->handler(http, ctx, found.params);
}

std::string_view target_path(std::string_view target) {
  // One pass for both characters (asked for every request).
  const auto end = std::find_if(target.begin(), target.end(), [](char c) { return c == '?' || c == '#'; });
  return target.substr(0, static_cast<std::size_t>(end - target.begin()));
}

HttpResponse text_response(std::uint16_t status, std::string body) {
  HttpResponse res;
  res.status = status;
  res.headers.add("content-type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}

HttpResponse json_response(std::uint16_t status, std::string body) {
  HttpResponse res;
  res.status = status;
  res.headers.add("content-type", "application/json");
  res.body = std::move(body);
  return res;
}

HttpResponse broken_body_response() {
  return json_response(400, json::dump(json::Json{{"message", std::string(kBodyBrokeOff)}}));
}

HttpResponse empty_response(std::uint16_t status) {
  HttpResponse res;
  res.status = status;
  res.body = std::string();
  return res;
}

}  // namespace q7::kernel
