// The driver of the node client's transfers: curl's multi handle, on its own thread or on a lane.
#include "node_client/transfer.h"

#include "kernel/panic.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace q7::node_client {

using kernel::set_thread_name;

thread_local LaneResumes* LaneResumes::current_ = nullptr;

// ---- transfer thread -------------------------------------------------------------------------

void Core::run() {
  set_thread_name("q7-http");
  std::vector<Command> batch;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
      stopping = stopped_;
    }
    for (auto& cmd : batch) handle(cmd);
    batch.clear();
    if (stopping) break;

    run_due_timer();
    collect_done();
    deliver_dirty();
    expire_silent(Clock::now());
    (void)wait_sockets(next_wait_ms(Clock::now()));
  }

  scratch_.clear();
  for (auto& [easy, t] : active_) scratch_.push_back(t);
  for (auto& t : scratch_) finish(t, cancelled_error());
  scratch_.clear();
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  for (auto& cmd : batch) reject(cmd);
}

int Core::wait_sockets(int wait_ms) {
  return waits_->wait(wait_ms, [this](int fd, int events) {
    int flags = 0;
    if (events & SocketWaits::kIn) flags |= CURL_CSELECT_IN;
    if (events & SocketWaits::kOut) flags |= CURL_CSELECT_OUT;
    if (events & SocketWaits::kError) flags |= CURL_CSELECT_ERR;
    int running = 0;
    Moment moment(*this);
    curl_multi_socket_action(multi_, fd, flags, &running);
  });
}

curl_socket_t Core::connection_of(std::string_view peer_ip, long peer_port, long local_port) {
  for (auto& [fd, c] : connections_) {
    if (!c.ends) c.ends = socket_ends(fd);
    if (c.ends && c.ends->local_port == local_port && c.ends->peer_port == peer_port && c.ends->peer_ip == peer_ip) {
      return fd;
    }
  }
  return CURL_SOCKET_BAD;
}

void Core::note_carried(curl_socket_t s) {
  if (auto it = connections_.find(s); it != connections_.end()) it->second.carried = true;
}

bool Core::carried(curl_socket_t s) const {
  auto it = connections_.find(s);
  return it != connections_.end() && it->second.carried;
}


template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void Core::handle(Command& cmd) {
  std::visit(
      Overloaded{
          [&](StartCmd& c) { add(c.t); },
          [&](CancelCmd& c) {
            if (c.t->state != TransferState::Finished) {
              finish(c.t, cancelled_error());
            } else {
              std::string().swap(c.t->body);  // nobody will read what is left
            }
          },
          [&](FeedCmd& c) {
            Transfer& t = *c.t;
            if (t.state != TransferState::Running) {
              c.op.complete(false);
              return;
            }
            if (t.up_size && t.up_fed + c.chunk.size() > *t.up_size) {
              c.op.complete(false);
              finish(c.t,
                     make_error(ClientErrorKind::Failed, "request body is longer than its declared size"));
              return;
            }
            t.up_fed += c.chunk.size();
            t.up_data = std::move(c.chunk);
            t.up_pos = 0;
            t.feed_op = std::move(c.op);
            if (t.up_paused) {
              t.up_paused = false;
              resume(c.t);
            }
          },
          [&](FeedEndCmd& c) {
            Transfer& t = *c.t;
            if (t.state != TransferState::Running) return;
            if (t.up_size && t.up_fed < *t.up_size) {
              finish(c.t,
                     make_error(ClientErrorKind::Failed, "request body is shorter than its declared size"));
              return;
            }
            t.up_eof = true;
            if (t.up_paused) {
              t.up_paused = false;
              resume(c.t);
            }
          },
          [&](FeedFailCmd& c) {
            Transfer& t = *c.t;
            if (t.state != TransferState::Running) return;
            finish(c.t, make_error(t.request_started ? ClientErrorKind::Failed : ClientErrorKind::NotSent,
                                   "request body: " + c.message));
          },
          [&](HeadCmd& c) {
            if (c.start) add(c.t);
            c.t->head_op = std::move(c.op);
            deliver(c.t);
          },
          [&](DoneCmd& c) {
            if (c.start) add(c.t);
            c.t->done_op = std::move(c.op);
            deliver(c.t);
          },
          [&](ReadCmd& c) {
            c.t->read_op = std::move(c.op);
            deliver(c.t);
          },
      },
      cmd);
}

void Core::add(const std::shared_ptr<Transfer>& t) {
  if (t->state != TransferState::Created) return;
  t->state = TransferState::Running;
  t->last_activity = Clock::now();
  CURLMcode rc = CURLM_OK;
  {
    Moment moment(*this, t->last_activity);
    rc = curl_multi_add_handle(multi_, t->easy.get());
  }
  if (rc != CURLM_OK) {
    finish(t, make_error(ClientErrorKind::NotSent, curl_multi_strerror(rc)));
    return;
  }
  active_.emplace(t->easy.get(), t);
  transfers_.fetch_add(1);
}

void Core::finish(const std::shared_ptr<Transfer>& t, std::optional<ClientError> error) {
  if (t->state == TransferState::Finished) return;
  const bool counted = t->easy && active_.erase(t->easy.get()) > 0;
  if (counted) curl_multi_remove_handle(multi_, t->easy.get());
  if (counted) {
    // Counted as handed over before it is off the wire, so no moment shows it as neither.
    handing_over_.fetch_add(1);
    transfers_.fetch_sub(1);
  }
  // Curl ends an answer whose head the node cut off before its blank line without an error when
  // nothing framed its body: what came of the head is no answer.
  if (!error && !t->head_done) {
    error = make_error(ClientErrorKind::BadAnswer, "the answer ended before its head did");
  }
  if (!error && t->socket != CURL_SOCKET_BAD) note_carried(t->socket);
  t->state = TransferState::Finished;
  t->error = std::move(error);
  // A handle whose transfer broke off starts afresh.
  if (t->easy) {
    recycle_easy(t->easy.release(), t->plain && !t->error, std::move(t->url), std::move(t->url_origin));
  }
  t->header_list.reset();
  (void)t->fd.close();
  std::string().swap(t->up_data);
  t->recv_paused = false;
  t->up_paused = false;
  if (t->error && t->error->kind == ClientErrorKind::Cancelled) std::string().swap(t->body);
  if (t->feed_op) t->feed_op.complete(false);
  deliver(t);
  // Only now is no completion of it still on its way to a caller's executor (a runtime about to be
  // freed, for one).
  if (counted) handing_over_.fetch_sub(1);
}

void Core::recycle_easy(CURL* e, bool plain, std::unique_ptr<CURLU, UrlDeleter> url, std::string url_origin) {
  constexpr std::size_t kSpareEasyMax = 64;
  // Curl keeps a handle's last socket error through its later transfers and through its reset: a
  // handle that saw one goes, so that a socket error under a later transfer is always a new one.
  long socket_error = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &socket_error);
  if (socket_error != 0) {
    curl_easy_cleanup(e);
    return;
  }
  if (plain) {
    // The next transfer sets everything a plain GET sets for itself (URL, headers, time-out, its
    // callbacks' data); the error buffer is this transfer's and goes now.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  } else {
    // Nothing of the last request (method, body, its callbacks) may reach the next one.
    curl_easy_reset(e);
  }
  {
    std::lock_guard lock(mutex_);
    if (!stopped_ && spare_easy_.size() < kSpareEasyMax) {
      spare_easy_.push_back(SpareEasy{e, plain, std::move(url), std::move(url_origin)});
      return;
    }
  }
  curl_easy_cleanup(e);
}

void Core::deliver(const std::shared_ptr<Transfer>& tp) {
  Transfer& t = *tp;
  t.dirty = false;
  const bool finished = t.state == TransferState::Finished;
  if (t.head_op) {
    // Headers that arrived are handed over even when the transfer broke afterwards: the caller
    // then reads the bytes that came and the failure, the same as when it asked a moment earlier.
    const bool cancelled = finished && t.error && t.error->kind == ClientErrorKind::Cancelled;
    if (t.head_done && !cancelled) {
      Head head{t.status, std::move(t.headers), std::nullopt};
      t.head_handed = true;
      if (finished && !t.error && !t.read_op) {
        head.whole_body = std::move(t.body);
        t.body = std::string();
        t.end_delivered = true;
      }
      t.head_op.complete(std::move(head));
    } else if (finished) {
      t.head_op.complete(std::unexpected(
          t.error ? *t.error : make_error(ClientErrorKind::BadAnswer, "the answer ended before its head did")));
    }
  }
  if (t.done_op && finished) {
    if (t.error) {
      t.done_op.complete(std::unexpected(*t.error));
    } else {
      ClientResponse r;
      r.status = t.status;
      r.headers = std::move(t.headers);
      r.body = std::move(t.body);
      t.done_op.complete(std::move(r));
    }
  }
  if (t.read_op) {
    if (!t.body.empty()) {
      t.read_op.complete(std::optional<std::string>(std::move(t.body)));
      t.body = std::string();
      if (t.recv_paused && t.state == TransferState::Running) {
        t.recv_paused = false;
        resume(tp);
      }
    } else if (finished) {
      if (t.error) {
        t.read_op.complete(std::unexpected(*t.error));
      } else {
        t.end_delivered = true;
        t.read_op.complete(std::optional<std::string>());
      }
    }
  }
}

// Tells curl which directions may flow again. Unpausing the answer may hand over held-back data at
// once, from inside this call.
void Core::resume(const std::shared_ptr<Transfer>& t) {
  if (t->state != TransferState::Running || !t->easy) return;
  t->last_activity = Clock::now();
  int mask = (t->recv_paused ? CURLPAUSE_RECV : 0) | (t->up_paused ? CURLPAUSE_SEND : 0);
  CURLcode rc = CURLE_OK;
  {
    Moment moment(*this, t->last_activity);
    rc = curl_easy_pause(t->easy.get(), mask);
  }
  if (rc != CURLE_OK) {
    finish(t, make_error(t->request_started ? ClientErrorKind::Failed : ClientErrorKind::NotSent,
                         curl_easy_strerror(rc), rc));
  }
}

void Core::collect_done() {
  CURLMsg* msg = nullptr;
  int left = 0;
  while ((msg = curl_multi_info_read(multi_, &left)) != nullptr) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto t = it->second;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t->stale_connection && !t->retried) {
      send_again(t);
    } else if (rc == CURLE_OK) {
      finish(t, std::nullopt);
    } else {
      finish(t, classify(*t, rc));
    }
  }
}

void Core::send_again(const std::shared_ptr<Transfer>& t) {
  // Nothing of the request had left: the same transfer starts again, on a connection of its own.
  curl_multi_remove_handle(multi_, t->easy.get());
  t->retried = true;
  t->stale_connection = false;
  t->plain = false;  // its handle goes back without the fresh-connection option
  t->errbuf[0] = '\0';
  t->up_pos = 0;
  t->file_pos = 0;
  curl_easy_setopt(t->easy.get(), CURLOPT_FRESH_CONNECT, 1L);
  t->last_activity = Clock::now();
  CURLMcode rc = CURLM_OK;
  {
    Moment moment(*this, t->last_activity);
    rc = curl_multi_add_handle(multi_, t->easy.get());
  }
  if (rc != CURLM_OK) {
    // Curl may have sent the request once before this transfer came here (a kept connection it
    // found dead, then this stale one): once it began to leave, it may have been applied.
    finish(t, make_error(t->request_started ? ClientErrorKind::Failed : ClientErrorKind::NotSent,
                         curl_multi_strerror(rc)));
  }
}

void Core::deliver_dirty() {
  scratch_.clear();
  dirty_taken_.clear();
  dirty_taken_.swap(dirty_);
  // A handle may have been finished and handed to a newer transfer since: a delivery finds nothing new.
  for (CURL* easy : dirty_taken_) {
    auto it = active_.find(easy);
    if (it != active_.end() && it->second->dirty) scratch_.push_back(it->second);
  }
  for (auto& t : scratch_) deliver(t);
  scratch_.clear();
}

// The read time-out: the longest silence of the node while we wait for it. Time spent waiting for
// our own reader or producer does not count.
//
// Every transfer has the client's read time-out and the silence of one that starts counting starts
// now, so no silence ends before the earliest deadline seen at the last look, or before a full
// time-out from then: the transfers are looked at only at that time, not on every wake-up.
void Core::expire_silent(Clock::time_point now) {
  if (settings.read_timeout.count() <= 0 || now < silence_check_at_) return;
  scratch_.clear();
  Clock::time_point next = now + settings.read_timeout;
  for (auto& [easy, t] : active_) {
    if (t->read_timeout.count() <= 0 || !t->silence_counts()) continue;
    if (now - t->last_activity >= t->read_timeout) {
      scratch_.push_back(t);
    } else {
      next = std::min(next, t->last_activity + t->read_timeout);
    }
  }
  silence_check_at_ = next;
  for (auto& t : scratch_) {
    finish(t, make_error(ClientErrorKind::Failed,
                         "no data from the server for " + std::to_string(t->read_timeout.count()) + " ms",
                         CURLE_OPERATION_TIMEDOUT, true));
  }
  scratch_.clear();
}

void Core::run_due_timer() {
  if (!timer_) return;
  const Clock::time_point now = Clock::now();
  if (*timer_ > now) return;
  timer_.reset();
  int running = 0;
  Moment moment(*this, now);
  // Curl may set the next time from inside this call.
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
}

int Core::on_socket(CURL*, curl_socket_t s, int what, void* user, void* socket_user) {
  auto& core = *static_cast<Core*>(user);
  // A lane's driver (after its lane let go of it, curl only drops what it had).
  if (!core.waits_) return core.lane_ ? core.lane_socket(s, what) : 0;
  if (what == CURL_POLL_REMOVE) {
    if (socket_user) core.waits_->forget(s);
    curl_multi_assign(core.multi_, s, nullptr);
    return 0;
  }
  int events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= SocketWaits::kIn;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= SocketWaits::kOut;
  if (!core.waits_->watch(s, events, socket_user != nullptr)) return -1;
  curl_multi_assign(core.multi_, s, &core);
  return 0;
}

int Core::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& core = *static_cast<Core*>(user);
  if (timeout_ms < 0) {
    core.timer_.reset();
  } else {
    core.timer_ = core.moment() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

int Core::next_wait_ms(Clock::time_point now) {
  long wait = 1000;
  if (timer_) {
    wait = std::min<long>(
        wait, std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(*timer_ - now).count()));
  }
  if (!dirty_.empty()) return 0;
  if (settings.read_timeout.count() > 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(silence_check_at_ - now).count();
    wait = std::min<long>(wait, std::max<long>(0, left));
  }
  return static_cast<int>(wait);
}

}  // namespace q7::node_client
