// Flushing a file behind its writes. On a virtual disk a flush waits for about as much as it finds
// unflushed, however early the write-back was started (most of it can be the host flushing its own
// cache), so a large file written at the hash's pace and flushed once at the end waited tens of
// milliseconds there. A writer hands each position it reached to `written`; once `step` more bytes
// came since the last flush began and none runs, one more starts on the pool while the writes go on.
// The final flush still makes the file durable: these only leave it less to do.
//
// A background flush that fails must fail the file: the kernel reports a write-back error to each
// open file once, so the final flush on the same descriptor could succeed after it. `wait` returns it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace q7::sync::blobs {

class FlushBehind : public std::enable_shared_from_this<FlushBehind> {
 public:
  // `flush` makes what `fd` holds durable: an errno, 0 when it went; empty: fdatasync. Tests make it fail.
  static std::shared_ptr<FlushBehind> make(int fd, std::uint64_t step, std::function<int(int fd)> flush = {});

  // The file's bytes up to `end` are written. Called by one thread at a time: the writer's.
  void written(std::uint64_t end);

  // Waits for the flush on its way (the file must not be closed under it); the errno of one that
  // failed, 0 when all went.
  int wait();

  FlushBehind(int fd, std::uint64_t step, std::function<int(int fd)> flush);

 private:
  const int fd_;
  const std::uint64_t step_;
  const std::function<int(int fd)> flush_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  int error_ = 0;
  // Where the bytes stood when the last flush began.
  std::uint64_t started_at_ = 0;
};

}  // namespace q7::sync::blobs
