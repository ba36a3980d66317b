/*
 * Starts background flushes of an open file on the blocking pool as its writer reports progress,
 * one at a time, and keeps the first failure for `wait`.
 */
#include "sync/blobs/flush_behind.h"

#include "kernel/runtime.h"

#include <unistd.h>

#include <cerrno>

namespace q7::sync::blobs {

FlushBehind::FlushBehind(int fd, std::uint64_t step, std::function<int(int fd)> flush)
    : fd_(fd), step_(step), flush_(std::move(flush)) {}

std::shared_ptr<FlushBehind> FlushBehind::make(int fd, std::uint64_t step, std::function<int(int fd)> flush) {
  return std::make_shared<FlushBehind>(fd, step, std::move(flush));
}

void FlushBehind::written(std::uint64_t end) {
  {
    std::lock_guard lock(mutex_);
    // With a step of 8 and a flush begun at 8, 15 returns here and 16 starts the next; an end
    // skipped during a flush is not queued.
    if (running_ || error_ != 0 || end - started_at_ < step_) return;
    running_ = true;
    started_at_ = end;
  }
  // The captured pointer keeps this object alive for the job, but not the descriptor open.
  kernel::BlockingPool::shared().submit([self = shared_from_this()] {
    const int err = self->flush_ ? self->flush_(self->fd_) : (::fdatasync(self->fd_) == 0 ? 0 : errno);
    std::lock_guard lock(self->mutex_);
    self->running_ = false;
    if (err != 0 && self->error_ == 0) self->error_ = err;
    self->done_.notify_all();
  });
}

int FlushBehind::wait() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return !running_; });
  return error_;
}

}  // namespace q7::sync::blobs
