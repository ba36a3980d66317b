#include "session/kernel_session.h"

#include "kernel/bearer.h"
#include "session/session_helpers.h"

#include <boost/url/parse.hpp>

namespace q7::session {

namespace {

std::optional<boost::urls::url> node_of(std::string_view server) {
  if (server == kLocalServer) return std::nullopt;
  auto parsed = boost::urls::parse_uri(boost::core::string_view(server.data(), server.size()));
  if (!parsed) return std::nullopt;
  // A bare origin is the node's root: its text form ends in "/", as a URL parser gives it. (The path
  // goes into the text before parsing: Boost.URL 1.81's set_path("/") on such a URL writes "/./".)
  if (parsed->has_authority() && parsed->encoded_path().empty()) {
    const std::string_view text(parsed->buffer().data(), parsed->buffer().size());
    // "<scheme>://<authority>" comes first in the text of a URI with an authority. (Built by appending:
    // g++ 12 at -O3 warns falsely about overlap in std::string::insert here.)
    const std::size_t at = parsed->scheme().size() + 3 + parsed->encoded_authority().size();
    std::string rooted;
    rooted.reserve(text.size() + 1);
    rooted.append(text.substr(0, at)).append("/").append(text.substr(at));
    auto again = boost::urls::parse_uri(boost::core::string_view(rooted.data(), rooted.size()));
    if (!again) return std::nullopt;
    return boost::urls::url(*again);
  }
  return boost::urls::url(*parsed);
}

}  // namespace

KernelSession::KernelSession(std::shared_ptr<SessionManager> manager) : manager_(std::move(manager)) {}

std::optional<boost::urls::url> KernelSession::node_url() const {
  auto s = manager_->server();
  if (!s) return std::nullopt;
  return node_of(*s);
}

kernel::Task<std::optional<kernel::Bearer>> KernelSession::bearer() {
  auto manager = manager_;
  auto token = co_await manager->bearer_token();
  if (!token) co_return std::nullopt;
  auto node = node_of(token->server);
  if (!node) co_return std::nullopt;
  co_return kernel::Bearer{std::move(*node), std::move(token->token)};
}

std::optional<std::string> KernelSession::account_id() const {
  auto a = manager_->active();
  if (!a) return std::nullopt;
  return a->user_id;
}

}  // namespace q7::session
