// Storing forwarded answers in the response cache only for the user they were fetched for.
#include "session/session_manager.h"

#include "kernel/runtime.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace q7::session {
namespace {

// Answers a burst may queue before the writer job catches up; past it, answers are not kept.
constexpr std::size_t kQueuedAnswersMax = 256;

// The writer job waits this long before it writes, so the answers of a busy moment go in one job
// instead of waking a pool thread for each (a wake-up costs more than the request's own work on a
// forwarded read). An offline answer settles the queue itself first, so nobody reads around it.
constexpr std::chrono::milliseconds kGatherFor{10};

}  // namespace

bool SessionManager::cache_answer_locked(const CacheOwner& owner, std::string_view path,
                                         const db::Cached& answer) {
  auto active = db_->active_account();
  if (!active || active->server_url != owner.server || active->user_id != owner.user_id) return false;
  // The token this process holds for the server (the one `bearer_token` hands out), from memory when
  // it is there: the answer is kept only while the token it was fetched with is still that one.
  if (owner.token && cached_access(owner.server) != *owner.token) return false;
  db_->cache_put(owner.server, path, answer);
  return true;
}

void SessionManager::queue_answer_for(CacheOwner owner, std::string path, db::Cached answer) {
  {
    std::lock_guard lock(lane_mutex_);
    // A newer answer to the same read replaces the one still waiting, as its row would be replaced.
    auto same = std::find_if(lane_.begin(), lane_.end(), [&](const QueuedAnswer& q) {
      return q.path == path && q.owner.server == owner.server;
    });
    if (same != lane_.end()) {
      same->owner = std::move(owner);
      same->answer = std::move(answer);
    } else if (lane_.size() < kQueuedAnswersMax) {
      lane_.push_back(QueuedAnswer{std::move(owner), std::move(path), std::move(answer)});
    }
    if (lane_writer_) return;
    lane_writer_ = true;
  }
  std::weak_ptr<SessionManager> weak = weak_from_this();
  kernel::BlockingPool::shared().submit([weak] {
    std::this_thread::sleep_for(kGatherFor);
    if (auto self = weak.lock()) self->drain_answers();
  });
}

void SessionManager::settle_answers() {
  std::shared_lock tokens(token_lock_);
  std::lock_guard order(cache_write_lock_);
  write_queued_locked();
}

void SessionManager::write_queued_locked() {
  std::vector<QueuedAnswer> batch;
  {
    std::lock_guard lock(lane_mutex_);
    batch.swap(lane_);
  }
  for (const QueuedAnswer& q : batch) (void)cache_answer_locked(q.owner, q.path, q.answer);
}

void SessionManager::drain_answers() {
  for (;;) {
    // Shared: the bearer reads of the calls in flight go on while the answers (and, now and then, the
    // cache's commit) are written.
    std::shared_lock tokens(token_lock_);
    std::lock_guard order(cache_write_lock_);
    {
      std::lock_guard lock(lane_mutex_);
      if (lane_.empty()) {
        lane_writer_ = false;
        return;
      }
    }
    write_queued_locked();
  }
}

}  // namespace q7::session
