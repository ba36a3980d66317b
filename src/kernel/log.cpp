/*
 * Turns filter text into a sorted list of directives and uses it to decide which events become
 * lines on standard error. Installing a filter publishes a pointer that enabled() reads without a
 * lock, while the list that owns the filters has its own mutex. An event passes enabled(), is
 * formatted and escaped into one string, and leaves through write_stderr(), whose separate mutex
 * keeps lines from mixing.
 */
#include "kernel/log.h"
#include "kernel/text.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>

namespace q7::log {

namespace {

// One above Level::Error (4), so no event's level reaches it.
constexpr std::uint8_t kOff = 5;
constexpr std::uint8_t kInfo = static_cast<std::uint8_t>(Level::Info);

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint8_t> parse_level(std::string_view s) {
  // A name's position is its threshold, so the order must follow Level, with "off" landing on
  // kOff.
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < std::size(kNames); ++i) {
    if (kernel::text::iequals_ascii(s, kNames[i])) return i;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// One directive: a bare level, "target", "target=level", "target[selectors]" or
// "target[selectors]=level". `target` comes back empty for a bare level and for a directive whose
// selectors stand alone (which matches nothing here).
struct Parsed {
  std::string_view target;
  std::uint8_t threshold;
  bool bare_level = false;
  bool selectors_only = false;
};

std::optional<Parsed> parse_directive(std::string_view d) {
  if (auto lvl = parse_level(d)) return Parsed{{}, *lvl, true};

  std::string_view target;
  std::string_view rest;
  bool has_selectors = false;
  // A '[' opens selectors only before the first '='. Without any '=' find() gives npos, the
  // largest value, so "a[b]" passes this test too.
  if (std::size_t open = d.find('['); open != std::string_view::npos && open < d.find('=')) {
    // The last ']' closes the selectors, so an '=' inside them is not taken for the level's:
    // "a[x{k=1}]=debug" leaves target "a" and rest "=debug".
    std::size_t close = d.rfind(']');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    target = d.substr(0, open);
    rest = d.substr(close + 1);
    has_selectors = true;
  } else if (std::size_t eq = d.find('='); eq != std::string_view::npos) {
    target = d.substr(0, eq);
    rest = d.substr(eq);
  } else {
    target = d;
  }

  std::uint8_t threshold = static_cast<std::uint8_t>(Level::Trace);  // a target alone means everything
  if (!rest.empty()) {
    // Only "=level" may follow the target or its selectors: "a[b]x" is refused here, and "a="
    // below, as an empty word names no level.
    if (rest.front() != '=') return std::nullopt;
    auto lvl = parse_level(rest.substr(1));
    if (!lvl) return std::nullopt;
    threshold = *lvl;
  }
  if (target.empty()) {
    // "=info" names nothing to apply to and is invalid, while "[x]=info" is valid but adds no
    // directive.
    if (!has_selectors) return std::nullopt;
    return Parsed{{}, threshold, false, true};
  }
  if (!valid_target(target)) return std::nullopt;
  return Parsed{target, threshold};
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // The remainder must be empty or begin a new path step; a prefix test alone would let "q7" cover
  // "q7x".
  std::string_view below = target.substr(directive.size());
  return below.empty() || below.starts_with("::");
}

// The installed filter. Filters are never freed once installed, so a reader that loaded the pointer
// can keep using it while another thread installs a new one; installation happens once in the program.
std::atomic<const Filter*> g_filter{nullptr};

std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::unique_ptr<const Filter>>& installed() {
  // Allocated once and never deleted, so threads still logging while the program's statics are
  // destroyed keep a valid filter.
  static auto* const list = new std::vector<std::unique_ptr<const Filter>>();
  return *list;
}

void install(Filter f) {
  auto owned = std::make_unique<const Filter>(std::move(f));
  // Taken before the move. The filter itself stays at its heap address when the vector takes it
  // over or grows.
  const Filter* raw = owned.get();
  {
    std::lock_guard lock(installed_mutex());
    installed().push_back(std::move(owned));
  }
  // The release store pairs with the acquire load in enabled(): a thread that sees the new pointer
  // also sees the finished filter behind it.
  g_filter.store(raw, std::memory_order_release);
}

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

// Keeps the event on one line and free of terminal escapes whatever the message carries.
void append_escaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      // ESC (0x1b) becomes the four characters \x1b. Tabs and bytes from 0x80 up are left alone,
      // so UTF-8 text stays readable.
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
}

}  // namespace

std::optional<Filter> Filter::build(std::string_view text, bool strict) {
  Filter f;
  f.default_threshold_ = kOff;
  std::size_t start = 0;
  // The bound includes size() so that text after the last comma, even empty, is one more piece.
  // For "a,b" start goes 0, 2, 4 and the loop ends past size 3.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    auto p = parse_directive(d);
    if (!p) {
      if (strict) return std::nullopt;
      continue;
    }
    if (p->bare_level) {
      // Of several bare levels the last one counts, wherever it stands among the directives.
      f.default_threshold_ = p->threshold;
    } else if (!p->selectors_only) {
      // A later directive for the same target replaces the earlier one.
      auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                               [&](const Directive& x) { return x.target == p->target; });
      if (same != f.directives_.end()) {
        same->threshold = p->threshold;
      } else {
        f.directives_.push_back(Directive{std::string(p->target), p->threshold});
      }
    }
  }
  // enabled() stops at the first directive that covers the target, so the longest must come first.
  // Two of equal length cannot both cover one target, since the names are distinct.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  return build(text, true);
}

Filter Filter::parse_lenient(std::string_view text) {
  // build() returns nullopt only when strict, so there is a value to dereference.
  return *build(text, false);
}

bool Filter::enabled(Level level, std::string_view target) const {
  auto lvl = static_cast<std::uint8_t>(level);
  for (const Directive& d : directives_) {
    // The first covering directive decides even when it says no. With "q7=trace,q7::db=error" a
    // debug event of q7::db is dropped (1 < 4) and "q7" is not asked.
    if (covers(d.target, target)) return lvl >= d.threshold;
  }
  return lvl >= default_threshold_;
}

bool install_filter(std::string_view filter_text) {
  auto f = Filter::parse(filter_text);
  if (!f) return false;
  install(std::move(*f));
  return true;
}

void install_filter_lenient(std::string_view filter_text) {
  install(Filter::parse_lenient(filter_text));
}

bool filter_parses(std::string_view filter_text) {
  return Filter::parse(filter_text).has_value();
}

bool enabled(Level level, std::string_view target) {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  if (f == nullptr) return static_cast<std::uint8_t>(level) >= kInfo;
  return f->enabled(level, target);
}

bool write_stderr(std::string_view bytes) {
  // Held over the whole loop, so the rest of a partial write follows its beginning before another
  // thread's line can start.
  std::lock_guard lock(stderr_mutex());
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before anything was written: the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  using namespace std::chrono;
  auto now = time_point_cast<microseconds>(system_clock::now());
  // floor rounds towards the past, so the microseconds stay within 0 to 999999 and fit the six
  // digits even for a clock set before 1970.
  auto secs = floor<seconds>(now);
  auto micros = (now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);

  std::string line;
  line.reserve(64 + target.size() + message.size());
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                 kLevelNames[static_cast<std::size_t>(level)]);
  append_escaped(line, target);
  line += ": ";
  append_escaped(line, message);
  for (const Field& f : fields) {
    line += ' ';
    append_escaped(line, f.name);
    line += '=';
    append_escaped(line, f.value);
  }
  return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  // Asked before formatting, so a dropped event costs no string. Direct callers of write() depend
  // on this check, as the level helpers' own test does not cover them.
  if (!enabled(level, target)) return;
  std::string line = format_line(level, target, message, fields);
  // Joined to the line first, so that text and newline leave in the same write.
  line += '\n';
  write_stderr(line);
}

}  // namespace q7::log
