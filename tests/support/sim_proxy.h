// Answers of the simulated node for forwarding tests: echo, gzip, statuses, slow, chunked and cut
// answers, and a sink that checks a large upload against the pattern bytes without keeping it; the
// node's images (several types, one too large to keep) and its interface preferences.
#pragma once
#include "support/sim_node.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// One image the node serves under "/images/": its path (without the leading "/"), the content type
// it announces and its bytes.
struct SimImage {
  std::string path;
  std::string type;
  std::string bytes;
};
// The node's images: a PNG and a JPEG of one name, an SVG with a script, a WebP, an MP4, a "PNG"
// announced as "text/html", one announced as "application/xml" and a 12 MiB one.
const std::vector<SimImage>& sim_images();
// Serves `sim_images` at GET "/images/{folder}/{name}" (404 for other names).
void serve_images(SimNode& node);

// The interface preferences of one user: PUT "/v1/ui-prefs/{key}" keeps a JSON value under the key
// as sent (percent-encoding kept), GET "/v1/ui-prefs" gives them all; a status set with `fail_with`
// answers every PUT instead.
class SimPrefs {
 public:
  explicit SimPrefs(SimNode& node);
  std::map<std::string, std::string> values() const;  // key -> JSON text
  void fail_with(std::uint16_t status);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::uint16_t fail_ = 0;
};

}  // namespace q7::test
