// The project's own HTTP values, shared by the loopback server, the proxy, the offline handlers and
// the node client. Server and client libraries stay behind their adapters.
#pragma once
#include "target.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace q7::kernel {

struct Header {
  std::string name;
  std::string value;
};

// Ordered header list; names compare without regard to ASCII case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<Header> items) : items_(items) {}

  std::optional<std::string_view> get(std::string_view name) const;  // first value
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every value of `name` with one.
  void set(std::string name, std::string value);
  std::size_t remove(std::string_view name);
  // Room for `n` headers in all, for a list about to be built whole.
  void reserve(std::size_t n) { items_.reserve(n); }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Header> items_;
};

// What a request body whose declared length or final chunk never arrived is called: the caller cut it
// off, and nothing read from it is kept.
inline constexpr std::string_view kBodyBrokeOff = "тело запроса оборвалось";

// A body not yet read: chunks in order until an empty optional ends it. Reading applies back-pressure:
// the producer waits until the consumer asks for the next chunk.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() = 0;
  // Total length when known in advance.
  virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }
};
using BodyStreamPtr = std::shared_ptr<BodyStream>;

// A stream over bytes already in memory (tests, small bodies handed on as streams).
BodyStreamPtr stream_from_bytes(std::string bytes, std::size_t chunk = 64 * 1024);
// The same over bytes another holder keeps too: a long text sent while it is also kept elsewhere.
BodyStreamPtr stream_from_shared(std::shared_ptr<const std::string> bytes, std::size_t chunk = 64 * 1024);
// Reads a stream to its end; fails with the stream's error or when more than `limit` bytes arrive.
boost::asio::awaitable<std::expected<std::string, std::string>> read_all(BodyStream& stream,
                                                                        std::uint64_t limit);

struct FileBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;  // to the end when absent
};

using Body = std::variant<std::string, FileBody, BodyStreamPtr>;

struct HttpRequest {
  std::string method;  // upper case as received
  std::string target;  // origin form: path and query
  Headers headers;
  Body body;

  // Replaces `target` and takes the new one apart at once: the server does this when it reads the
  // request, so every handler below shares that one reading.
  void set_target(std::string text);
  // `target` taken apart. The reading `set_target` made is kept; a `target` assigned directly since
  // (or never set through it, as in a test) is taken apart here, once. Not for concurrent use: one
  // request belongs to one handler at a time.
  const Target& target_parts() const;
  // The same reading, for a holder that keeps it while the request itself is handed on.
  std::shared_ptr<const Target> shared_target_parts() const;

  // The kept reading of `target_parts`; shared, so copies of a request share it too.
  mutable std::shared_ptr<const Target> parts_cache{};
};

struct HttpResponse {
  std::uint16_t status = 200;
  Headers headers;
  Body body;
};

}  // namespace q7::kernel
