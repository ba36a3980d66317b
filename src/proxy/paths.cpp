#include "proxy/paths.h"

#include "kernel/json.h"
#include "kernel/text.h"

#include <array>
#include <limits>
#include <vector>

namespace q7::proxy {
namespace {

constexpr std::array<std::string_view, 32> kReadable{
    "/v1/workspaces",
    "/v1/workspaces/*/first-week",
    "/v1/me",
    "/v1/me/contacts",
    "/v1/me/contacts/recommendations",
    "/v1/me/contacts/requests",
    "/v1/custom/workspaces/*/members",
    "/v1/notifications",
    "/v1/notifications/counts",
    "/v1/ui-prefs",
    "/v1/devices/list",
    "/v1/app-install/state",
    "/v1/mail-hosting/me",
    "/v1/capabilities",
    "/v1/esign/status",
    "/v1/integrations/*/status",
    "/v1/share-replies",
    "/v1/ui-prefs/*",
    "/v1/comments/tree2",
    "/v1/project/*/milestones",
    "/v1/project/task/*/activity",
    "/v1/project-tasks/*/meeting-origin",
    "/v1/workspaces/*/projects/*/fields/with-options",
    "/v1/attachments/by-parent",
    "/v1/access/items/*/inherit",
    "/v1/access/check",
    "/v1/access/workspaces/*/groups/detailed",
    "/v1/shared-with-me",
    "/v1/me/features",
    "/v1/continuity/projects/*",
    "/v1/continuity/workspaces/*/portfolio",
    "/v1/project/dashboard/activity",
};

struct MethodPattern {
  std::string_view method;
  std::string_view pattern;
};

constexpr std::array<MethodPattern, 2> kSilentWrites{{
    {"PUT", "/v1/ui-prefs/*"},
    {"POST", "/v1/object-context/open"},
}};

constexpr std::array<std::string_view, 7> kPublicPrefixes{
    "/v1/public/", "/v1/mode", "/v1/instance-config", "/envConfig", "/images/", "/auth/", "/desktop/health",
};

constexpr std::array<MethodPattern, 7> kDocsPaths{{
    {"POST", "/v1/attachments"},
    {"POST", "/v1/attachments/*/replace"},
    {"GET", "/v1/attachments/*/details"},
    {"GET", "/v1/attachments/*/content"},
    {"GET", "/v1/items/tree/*"},
    {"GET", "/v1/me"},
    {"GET", "/v1/capabilities"},
}};

constexpr std::array<std::string_view, 3> kNodeAnswerPaths{"/v1/me", "/v1/capabilities", "/v1/items/tree/*"};
constexpr std::array<std::string_view, 2> kUploadPaths{"/v1/attachments", "/v1/attachments/*/replace"};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

bool path_matches(std::string_view pattern, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto want = split(pattern, '/');
  const auto have = split(path, '/');
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != have[i]) return false;
  }
  return true;
}

bool offline_readable(std::string_view path) {
  for (std::string_view p : kReadable) {
    if (path_matches(p, path)) return true;
  }
  return false;
}

bool offline_silent_write(std::string_view method, std::string_view path) {
  for (const auto& w : kSilentWrites) {
    if (w.method == method && path_matches(w.pattern, path)) return true;
  }
  return false;
}

bool public_path(std::string_view path) {
  for (std::string_view p : kPublicPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

bool docs_path(std::string_view method, std::string_view path) {
  for (const auto& d : kDocsPaths) {
    if (d.method == method && path_matches(d.pattern, path)) return true;
  }
  return false;
}

bool node_answer_path(std::string_view path) {
  for (std::string_view p : kNodeAnswerPaths) {
    if (path_matches(p, path)) return true;
  }
  return false;
}

bool upload_path(std::string_view path) {
  for (std::string_view p : kUploadPaths) {
    if (path_matches(p, path)) return true;
  }
  return false;
}

bool is_pref_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/v1/ui-prefs/";
  if (!path.starts_with(kPrefix)) return false;
  std::string_view key = path.substr(kPrefix.size());
  return !key.empty() && key.find('/') == std::string_view::npos;
}

std::optional<std::pair<std::string, std::string>> detail_read(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto s = split(path, '/');
  if (s.size() == 4 && s[0] == "v1" && s[1] == "project" && s[2] == "task" && s[3] != "bulk") {
    return std::pair{std::string("PROJECTTASK"), std::string(s[3])};
  }
  if (s.size() == 3 && s[0] == "v1" && s[1] == "pages" && s[2] != "workspace" && s[2] != "search" &&
      s[2] != "ui") {
    return std::pair{std::string("PAGE"), std::string(s[2])};
  }
  if (s.size() == 3 && s[0] == "v1" && s[1] == "forms") return std::pair{std::string("FORM"), std::string(s[2])};
  return std::nullopt;
}

bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kernel::json::kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<std::string> with_max_bytes(std::uint16_t status, std::string_view body, std::uint64_t limit) {
  auto parsed = kernel::json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  if (status == 400) {
    if (kernel::json::get_str(*parsed, "code") != std::optional<std::string_view>("ERR_NOT_MULTIPART")) {
      return std::nullopt;
    }
  } else if (status != 413) {
    return std::nullopt;
  }
  (*parsed)["maxBytes"] = limit;
  return kernel::json::dump(*parsed);
}

std::string strip_token_cookies(std::string_view cookie) {
  std::string out;
  for (std::string_view piece : split(cookie, ';')) {
    piece = trim_ows(piece);
    if (piece.empty() || piece.starts_with("accessToken=") || piece.starts_with("refreshToken=") ||
        piece.starts_with("q7Window=")) {
      continue;
    }
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

std::optional<std::uint64_t> declared_request_length(std::optional<std::string_view> value) {
  if (!value || !kernel::text::visible_ascii(*value)) return std::nullopt;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  return digits(v);
}

std::optional<std::uint64_t> declared_answer_length(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return digits(trim_ows(*value));
}

std::string request_target(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form ("http://host/path?q") or an authority without a scheme: keep path and query.
    std::size_t scheme = target.find("://");
    std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t slash = target.find_first_of("/?#", from);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Appended, not "/" + text, which g++ 12 at -O3 takes for an overlapping copy.
  std::string out;
  if (target.empty() || target.front() != '/') out.push_back('/');
  out += target;
  return out;
}

std::string_view request_path(std::string_view target) {
  std::size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  return p.empty() ? std::string_view("/") : p;
}

std::string turn_key(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string key;
  int taken = 0;
  for (std::string_view piece : split(path, '/')) {
    if (taken == 3) break;
    if (taken > 0) key += '/';
    key += piece;
    ++taken;
  }
  return key;
}

bool is_write(std::string_view method) {
  return method != "GET" && method != "HEAD";
}

}  // namespace q7::proxy
