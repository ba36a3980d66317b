// What every floor speaks with the node client: its settings, a request, an answer whole or streamed,
// a failure that says whether the request never left (refused, unresolvable, TLS handshake), may have
// reached the node, or came back with an answer we do not read. Completions resume the awaiting
// coroutine on its own executor; redirects are never followed (a bearer token must not follow one).
// The client itself lives in node_client/ (`node_client::create`).
#pragma once
#include "http.h"
#include "task.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace q7::kernel {

struct HttpClientSettings {
  std::string user_agent;
  Headers default_headers;  // sent on every request unless the request sets the same name
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds idle_keep{60000};  // pooled connections unused longer are closed
  // Longest silence of the server while we wait for it (0: no limit). Time spent waiting for our own
  // reader or body producer does not count.
  std::chrono::milliseconds read_timeout{20000};
  bool path_as_is = false;  // send the path exactly as given (no dot-segment squashing)
  // Proxy URL; none means a direct connection, whatever the environment's proxy variables say.
  std::optional<std::string> proxy;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute
  Headers headers;
  // Bytes, a file range or a stream (sent chunked unless the stream knows its size).
  Body body = std::string{};
  // Whole-request limit on top of the read time-out; none by default.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Send this request's path exactly as given, whatever the client's setting.
  bool path_as_is = false;
};

enum class ClientErrorKind {
  NotSent,    // the request never left: refused, unresolvable, TLS handshake, connect time-out
  Failed,     // it began to leave, so it may have been applied: reset, read time-out, broken body
  BadAnswer,  // the node answered with a head we do not read (too long, malformed): it may have been applied
  Cancelled   // the caller went away
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Failed;
  bool timed_out = false;
  int code = 0;  // the transfer library's own code
  std::string message;
  bool never_sent() const { return kind == ClientErrorKind::NotSent; }
};

struct ClientResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

// Answer whose body is read as it arrives. Dropping the stream before its end cancels the transfer.
struct StreamedResponse {
  std::uint16_t status = 0;
  Headers headers;
  BodyStreamPtr body;
};

// The longest answer head read from the node: status line and header lines, those of interim answers
// and a chunked answer's trailers included.
inline constexpr std::size_t kAnswerHeadLimit = 256 * 1024;

// How much an answer read through `open` may run ahead of its reader before the transfer pauses.
inline constexpr std::size_t kStreamAheadLimit = 256 * 1024;

// Figures for tests and diagnostics.
struct HttpClientStats {
  std::size_t transfers = 0;  // transfers currently on the wire
  // Transfers off the wire whose answers are still being handed to their callers (their completion
  // handlers, and the executors they hold, are not let go yet).
  std::size_t handing_over = 0;
  // Largest number of answer bytes held for one streamed answer that its reader had not taken yet.
  std::size_t max_stream_buffered = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  virtual const HttpClientSettings& settings() const = 0;
  // Sends the request and reads the whole answer.
  virtual Task<std::expected<ClientResponse, ClientError>> send(ClientRequest request) = 0;
  // Sends the request and hands back status and headers as soon as they arrive.
  virtual Task<std::expected<StreamedResponse, ClientError>> open(ClientRequest request) = 0;
  virtual HttpClientStats stats() const { return {}; }
};

}  // namespace q7::kernel
