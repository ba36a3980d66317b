// A request target read once: the path as sent, split into its segments, and the query split into its
// parameters. Whoever reads a request takes it apart here and hands the result down, so no handler cuts
// paths or queries by hand and every part of the program sees the same pieces.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q7::kernel {

class Target {
 public:
  // One query parameter as sent: "name=value", or "name" alone (no value).
  struct Param {
    std::string name;                  // as sent, not decoded
    std::optional<std::string> value;  // as sent, not decoded
  };
  using Segments = std::span<const std::string>;

  // Never fails: a target that is not a well-formed origin form (a stray "%", a "|") is split the same
  // way, because the interface sends such ids and they must reach the tables as sent.
  explicit Target(std::string_view text);

  const std::string& text() const { return text_; }
  // Whether it is a well-formed origin form ("/path?query", every "%" followed by two hex digits).
  bool origin_form() const { return origin_form_; }
  // Up to the first "?".
  std::string_view path() const { return std::string_view(text_).substr(0, path_end_); }
  bool has_query() const { return path_end_ < text_.size(); }
  // After the first "?"; empty without one.
  std::string_view query() const;

  // The path after its first "/" split at every "/", as sent (not decoded): empty segments count, so
  // "/" is one empty segment and "//v1" is "" and "v1".
  Segments segments() const { return segments_; }
  // `segments()` without the empty ones in front (every leading "/" ignored) and, with
  // `drop_trailing`, without those at the end; at least one segment stays.
  Segments inner(bool drop_trailing) const;
  // `segments()` without the empty ones at the end (none at all for "/").
  Segments without_trailing() const;

  const std::vector<Param>& params() const { return params_; }
  // The first parameter "name=value" with this exact name (a name alone does not count), its value
  // percent-decoded: "+" is a space, "%" with two hex digits that byte, any other "%" stays, invalid
  // UTF-8 becomes U+FFFD.
  std::optional<std::string> param(std::string_view name) const;
  // The same parameter's value as sent, for a reader with rules of its own.
  std::optional<std::string_view> raw_param(std::string_view name) const;

 private:
  std::string text_;
  std::size_t path_end_ = 0;
  bool origin_form_ = false;
  std::vector<std::string> segments_;
  std::vector<Param> params_;
};

// The decoding of a query component that `Target::param` uses.
std::string decode_query_value(std::string_view text);

}  // namespace q7::kernel
