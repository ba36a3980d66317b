// Plain-socket helpers for tests that talk HTTP by hand: a blocking client on one loopback connection,
// a one-shot exchange, a parser for the answer's bytes, and a holder that keeps a loopback port taken.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace q7::test {

// A parsed answer: the status code, header lines and the body as received.
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; the last value wins
  std::string body;
};
// Splits the first answer out of raw bytes; none when there is no status line.
std::optional<RawResponse> parse_response(std::string_view bytes);

// A blocking client on one connection to 127.0.0.1 (or [::1] with `ipv6`) on `port`.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, bool ipv6 = false);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends every byte (stops quietly when the peer is gone).
  void send(std::string_view bytes);
  // Ends the sending side only (the peer reads the end of the stream; answers still come).
  void half_close();
  // Reads until `enough` holds for what was read, the peer closes, or the time is up; returns all
  // that was read and not yet taken by `answer`.
  std::string read(std::chrono::milliseconds timeout, const std::function<bool(const std::string&)>& enough);
  // One whole answer with a Content-Length body, taken out of what was read.
  std::optional<RawResponse> answer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the peer closes the connection within `timeout` (reading what still comes).
  bool closed_within(std::chrono::milliseconds timeout);
  std::string& buffer() { return got_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// Connects to 127.0.0.1 (or [::1] with `ipv6`) on `port`, sends `request` as it is and reads until
// the server closes the connection or `timeout` passes. The bytes read; none when connecting fails.
std::optional<std::string> raw_exchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                        bool ipv6 = false);

// Keeps a port of 127.0.0.1 taken for as long as it lives (`port` 0: one the system chooses). With
// `listen`, connections queue up unanswered; without, every connection to it is refused at once, so
// it also serves as a port where nobody answers, which no other test can take meanwhile.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port = 0, bool listen = true);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// A connected socket to 127.0.0.1 or [::1] on `port`; -1 when refused.
int connect_loopback(std::uint16_t port, bool ipv6);

// Whether this machine can bind [::1].
bool ipv6_loopback_available();

}  // namespace q7::test
