/*
 * Checks text that comes from outside (a request header, an environment variable) and builds what
 * outgoing requests carry. Apart from trimming, text that breaks a rule is dropped whole, not
 * repaired: the window id becomes none and the user agent falls back to the base one. The
 * process-wide user agent and each handle's HTTP client are made on first use, once even under
 * concurrent calls, and then shared.
 */
#include "kernel/contracts.h"

#include "kernel/text.h"

#include <cstdlib>

namespace q7::kernel {

std::string_view net_state_json(NetState s) {
  switch (s) {
    case NetState::Online: return "online";
    case NetState::Degraded: return "degraded";
    case NetState::Offline: return "offline";
  }
  return "offline";
}

std::string_view net_state_name(NetState s) {
  switch (s) {
    case NetState::Online: return "Online";
    case NetState::Degraded: return "Degraded";
    case NetState::Offline: return "Offline";
  }
  return "Offline";
}

namespace {

bool is_window_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> window_from(const Headers& headers) {
  auto value = headers.get("x-ostrel-window");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // A tab passes here, but one still inside the id after trimming fails is_window_char below.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view id = text::trim_ascii(*value);
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    if (!is_window_char(c)) return std::nullopt;
  }
  return std::string(id);
}

Headers node_headers(bool background) {
  Headers h;
  h.add("x-ostrel-client", "desktop");
  if (background) h.add("x-ostrel-background", "1");
  return h;
}

std::string compose_user_agent(std::optional<std::string_view> override_text) {
  if (!override_text) return std::string(kBaseUserAgent);
  std::string_view trimmed = text::trim_white(*override_text);
  // Counts bytes after trimming: 120 pass, 121 give the base agent alone.
  if (trimmed.empty() || trimmed.size() > 120) return std::string(kBaseUserAgent);
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c > 0x7E) return std::string(kBaseUserAgent);
  }
  std::string out;
  out.reserve(trimmed.size() + 1 + kBaseUserAgent.size());
  out.append(trimmed).append(" ").append(kBaseUserAgent);
  return out;
}

const std::string& user_agent() {
  static const std::string value = [] {
    const char* raw = std::getenv("Q7_USER_AGENT");
    if (raw == nullptr || !text::is_valid_utf8(raw)) return compose_user_agent(std::nullopt);
    return compose_user_agent(std::string_view(raw));
  }();
  return value;
}

Http Http::lazy(Builder build) {
  Http h;
  h.cell_ = std::make_shared<Cell>();
  h.cell_->build = std::move(build);
  return h;
}

std::shared_ptr<HttpClient> Http::client() const {
  // If build throws, the flag stays unset and the next caller tries again. Copies of a handle
  // share the cell; a handle not made by lazy has none.
  std::call_once(cell_->once, [cell = cell_.get()] { cell->client = cell->build(); });
  return cell_->client;
}

}  // namespace q7::kernel
