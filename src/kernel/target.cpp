#include "kernel/target.h"

#include "kernel/text.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

namespace q7::kernel {
namespace {

void split_into(std::string_view text, char sep, std::vector<std::string>& out) {
  // One allocation for the list instead of one per doubling.
  out.reserve(out.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), sep)) + 1);
  for (;;) {
    const std::size_t at = text.find(sep);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// Whether `text` is a path alone, every character one a path may hold as it is: "/", letters,
// digits and "-._~!$&'()*+,;=:@". The URL grammar takes such a target whole as its path, with no
// query; most requests are one, and they skip the grammar.
bool plain_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/': case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

bool plain_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  return std::all_of(text.begin(), text.end(), plain_char);
}

// The same for a query: those characters and "?". The grammar takes such a query whole and its
// parameters are its pieces between "&", cut at their first "=" (no escapes to judge).
bool plain_query(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '?' || plain_char(c); });
}

// "a=1&b&" -> ("a", "1"), ("b", none), ("", none): the pieces between "&", each cut at its first "=".
void split_params(std::string_view query, std::vector<Target::Param>& out) {
  out.reserve(static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    Target::Param& param = out.emplace_back(Target::Param{std::string(piece.substr(0, eq)), std::nullopt});
    if (eq != std::string_view::npos) param.value.emplace(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

Target::Target(std::string_view text) : text_(text) {
  std::string_view path;
  const std::size_t question = std::min(text_.find('?'), text_.size());
  path = std::string_view(text_).substr(0, question);
  if (plain_path(path) && (question == text_.size() || plain_query(std::string_view(text_).substr(question + 1)))) {
    origin_form_ = true;
    path_end_ = question;
    if (has_query()) split_params(query(), params_);
    path.remove_prefix(1);
    split_into(path, '/', segments_);
    return;
  }
  auto parsed = boost::urls::parse_origin_form(text_);
  origin_form_ = parsed.has_value();
  if (parsed) {
    path = parsed->encoded_path();
    path_end_ = path.size();
    if (parsed->has_query()) {
      for (auto p : parsed->encoded_params()) {
        Param param{std::string(p.key), std::nullopt};
        if (p.has_value) param.value = std::string(p.value);
        params_.push_back(std::move(param));
      }
    }
  } else {
    // Beast lets through bytes the URL grammar refuses; such a target is cut at its first "?" alike.
    path_end_ = std::min(text_.find('?'), text_.size());
    path = std::string_view(text_).substr(0, path_end_);
    if (has_query()) split_params(query(), params_);
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  split_into(path, '/', segments_);
}

std::string_view Target::query() const {
  return has_query() ? std::string_view(text_).substr(path_end_ + 1) : std::string_view();
}

Target::Segments Target::inner(bool drop_trailing) const {
  Segments s = segments_;
  while (s.size() > 1 && s.front().empty()) s = s.subspan(1);
  while (drop_trailing && s.size() > 1 && s.back().empty()) s = s.first(s.size() - 1);
  return s;
}

Target::Segments Target::without_trailing() const {
  Segments s = segments_;
  while (!s.empty() && s.back().empty()) s = s.first(s.size() - 1);
  return s;
}

std::optional<std::string> Target::param(std::string_view name) const {
  const auto raw = raw_param(name);
  if (!raw) return std::nullopt;
  return decode_query_value(*raw);
}

std::optional<std::string_view> Target::raw_param(std::string_view name) const {
  for (const Param& p : params_) {
    if (p.name == name && p.value) return std::string_view(*p.value);
  }
  return std::nullopt;
}

std::string decode_query_value(std::string_view text) {
  return text::lossy_utf8(text::percent_decode(text, text::Plus::Space));
}

}  // namespace q7::kernel
