/*
 * Builds request addresses that stay on the node. Values are percent-encoded into path segments or
 * a query first; the joiner then checks the path's start, encodes what is still illegal, appends
 * it to the base and parses the result again to compare origins. Nothing here keeps state except
 * the query text being built.
 */
#include "sync/node/node_path.h"

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

#include <optional>

namespace q7::sync::node {

namespace urls = boost::urls;

namespace {

// The returned view points into `text`, so the caller's string must outlive it. An address without
// a host yields nullopt.
std::optional<urls::url_view> parse_absolute(std::string_view text) {
  auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  return *parsed;
}

// Ports compare as written: an explicit :443 differs from an omitted one, even for https. Userinfo
// on either side makes the answer false, even when both sides match.
bool same_origin(const urls::url_view& a, const urls::url_view& b) {
  return a.scheme_id() == b.scheme_id() && urls::grammar::ci_is_equal(a.scheme(), b.scheme()) &&
         urls::grammar::ci_is_equal(a.encoded_host(), b.encoded_host()) && a.has_port() == b.has_port() &&
         a.port() == b.port() && !a.has_userinfo() && !b.has_userinfo();
}

bool uri_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // unreserved, sub-delims, and ":" "@" "/" "?" of the path and the query
  return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string encode_target(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    // Unsigned, so that a byte such as 0xD0 formats as "%D0" and not as a negative number.
    const auto c = static_cast<unsigned char>(target[i]);
    // Keeps escapes made by `encode_component` from being encoded twice: "%2F" stays, while "%zz"
    // becomes "%25zz" and a trailing "%4" becomes "%254".
    const bool escape =
        c == '%' && i + 2 < target.size() && hex_digit(target[i + 1]) && hex_digit(target[i + 2]);
    if (uri_char(c) || escape) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Encodes "%" too, so pass raw values only: "%2F" would become "%252F".
std::string encode_component(std::string_view value) {
  return urls::encode(urls::string_view(value.data(), value.size()), urls::unreserved_chars);
}

Query& Query::add(std::string_view key, std::string_view value) {
  // Empty text marks the first pair, which alone gets "?".
  text_.push_back(text_.empty() ? '?' : '&');
  text_ += encode_component(key);
  text_.push_back('=');
  text_ += encode_component(value);
  return *this;
}

std::expected<std::string, Error> join_node_url(std::string_view base, std::string_view path) {
  if (path.empty() || path.front() != '/' || (path.size() > 1 && (path[1] == '/' || path[1] == '\\'))) {
    return std::unexpected(Error(error::BadRequest{fmt::format("путь уводит с узла: {}", path)}));
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Parsed after the trailing slashes are cut; a base of slashes alone is empty by now and is
  // refused.
  auto origin = parse_absolute(base);
  if (!origin)
    return std::unexpected(Error(error::BadRequest{fmt::format("адрес узла не разобран: {}", base)}));
  std::string joined = fmt::format("{}{}", base, encode_target(path));
  auto target = parse_absolute(joined);
  if (!target) {
    return std::unexpected(Error(error::BadRequest{fmt::format("путь запроса не разобран: {}", path)}));
  }
  if (!same_origin(*origin, *target)) {
    return std::unexpected(Error(error::BadRequest{fmt::format("путь уводит с узла: {}", path)}));
  }
  return joined;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto ua = parse_absolute(a);
  auto ub = parse_absolute(b);
  // An address that does not parse matches nothing, not even itself.
  return ua && ub && same_origin(*ua, *ub);
}

}  // namespace q7::sync::node
