// Structured log events on standard error: one line per event, a level, a target (the module path of
// the code that logs, such as "q7_sync::engine"), a Russian message and named fields. The filter is
// installed once at start; until then everything at INFO and above is written.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view name;
  std::string value;
};

// A parsed filter; immutable once built. Targets no directive names follow the bare level ("info"),
// and are silent when the text has none. A target directive covers the target and the targets below
// it ("q7_sync" covers "q7_sync::engine", not "q7_syncx"); the longest matching target wins. Span and
// field selectors in brackets are accepted and not used for matching.
class Filter {
 public:
  // Strict: nullopt when any directive is invalid.
  static std::optional<Filter> parse(std::string_view text);
  // Lenient: invalid directives are skipped.
  static Filter parse_lenient(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::uint8_t threshold;  // lowest level let through; above Error means nothing
  };
  static std::optional<Filter> build(std::string_view text, bool strict);

  std::uint8_t default_threshold_ = 0;
  std::vector<Directive> directives_;  // longest target first
};

// Installs the filter parsed from `filter_text` (directives "level", "target=level",
// "target[span]=level", comma separated). Returns false, and changes nothing, when it does not parse.
bool install_filter(std::string_view filter_text);
// Installs the filter leniently: directives that do not parse are skipped.
void install_filter_lenient(std::string_view filter_text);
// Whether a strict parse of the filter text would succeed.
bool filter_parses(std::string_view filter_text);

bool enabled(Level level, std::string_view target);
// Writes one event (when the filter lets it through) as one line, in one write.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Writes `bytes` to standard error with as few write(2) calls as the system allows (one, normally),
// holding the lock that keeps log lines whole. Returns false when the write failed.
bool write_stderr(std::string_view bytes);

// Formats the line `write` would print (without the trailing newline); used by tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace, t)) write(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug, t)) write(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Info, t)) write(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Warn, t)) write(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Error, t)) write(Level::Error, t, m, f);
}

}  // namespace q7::log
