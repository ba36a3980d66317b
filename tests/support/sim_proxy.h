// Answers of the simulated node for forwarding tests: echo, gzip, statuses, slow, chunked and cut
// answers, and a sink that checks a large upload against the pattern bytes without keeping it.
#pragma once
#include "support/sim_node.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace q7::test {

// The request's body back with its content type ("application/json" when it has none).
SimResponse echo_answer(const SimRequest& r);
// `json` as "application/json", gzip-compressed (with "content-encoding: gzip") when the request
// accepts gzip.
SimResponse gzip_answer(const SimRequest& r, std::string json);
// The gzip form of `bytes` (stored blocks: valid, not smaller).
std::string gzip_bytes(std::string_view bytes);
// A JSON string of exactly `total` bytes, sent in chunks without a declared length.
SimResponse chunked_json(std::uint64_t total);
// A JSON answer declaring `total` bytes that closes after `sent` of them.
SimResponse cut_json(std::size_t total, std::size_t sent);
// A JSON answer after `delay` of silence.
SimResponse slow_json(std::chrono::milliseconds delay, std::string json);

// Checks an upload's bytes against `pattern_bytes` as they arrive.
struct PatternSink {
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> intact{true};
  SimSink sink();
};

}  // namespace q7::test
