// The served answers a store holds in memory until its writer job has written them (caches.h).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace q7::sync::store::detail {

struct ServedMarks {
  struct Mark {
    // The answer's compact JSON text, shared with the answer itself while that is being sent.
    std::shared_ptr<const std::string> text;
    std::int64_t at = 0;    // when it was served (Unix ms)
    std::uint64_t put = 0;  // which put it was: one put again while being written stays waiting
  };
  std::mutex mutex;
  // By entity type and served key.
  std::map<std::pair<std::string, std::string>, Mark> waiting;
  std::uint64_t puts = 0;
  bool writer_queued = false;
};

}  // namespace q7::sync::store::detail
