// Replacing local ids by the node's ids inside stored JSON texts, once the node has created the
// entities. A string equal to a local id (a member value or a member name) becomes the node's id; the
// text is parsed, changed and written again in the program's canonical form, so stored texts keep
// their sorted keys and the node's id is escaped as JSON requires. Text that is not JSON gets the
// quoted id replaced in place.
//
// Several replacements apply in the order they were added, each to the result of the ones before, so
// one pass over a table gives what one pass per replacement would have given.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace q7::sync::store {

class IdRewrite {
 public:
  void add(std::string local_id, std::string server_id);
  std::size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }

  // The quoted JSON form of an id, as it stands in a canonical text: what a prefilter looks for.
  static std::string quoted(std::string_view id);

  // The text holds the quoted form of a local id added at position `from` or later. Exact for texts
  // in canonical form; a text it passes over is never changed by `apply`.
  bool may_touch(std::string_view text, std::size_t from = 0) const;

  // The new text when a replacement added at `from` or later changed something; none otherwise.
  std::optional<std::string> apply(std::string_view text, std::size_t from = 0) const;

 private:
  struct Pair {
    std::string local;
    std::string server;
    std::string local_quoted;
    std::string server_quoted;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The first replacement at `from` or later whose local id is `s`, if any.
  const Pair* next_for(std::string_view s, std::size_t from, std::size_t& index) const;

  std::vector<Pair> pairs_;
  // Local id -> positions of the replacements that take it, ascending.
  std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> by_local_;
  // Quoted form without its quotes -> the last position that has it.
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> last_by_inner_;
  // Distinct lengths of those inner forms.
  std::vector<std::size_t> inner_lengths_;
};

}  // namespace q7::sync::store
