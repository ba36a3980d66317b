// The node client's core: curl's multi handle driven on an Asio event loop. Curl names the sockets it
// wants watched and the time it next wants; the sockets go into one epoll set of ours, kept
// level-triggered, and the loop watches that set as one descriptor. Every wake-up of the loop (a
// command, a socket that moved, the timer) is a round on the strand that ends in `settle`.
#include "kernel/http_client_core.h"

#include "kernel/panic.h"

#include <sys/epoll.h>
#include <unistd.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <algorithm>
#include <array>
#include <cerrno>

namespace q7::kernel::http_detail {

Core::Core(HttpClientSettings s)
    : settings(std::move(s)),
      own_loop_(std::make_unique<asio::io_context>(1)),
      loop_(*own_loop_),
      strand_(asio::make_strand(loop_.get_executor())),
      wake_timer_(loop_) {}

Core::Core(HttpClientSettings s, asio::io_context& loop)
    : settings(std::move(s)), loop_(loop), strand_(asio::make_strand(loop_.get_executor())), wake_timer_(loop_) {}

Core::~Core() {
  // Only reached with nothing of ours pending on the loop: every wait holds the core.
  stopped_ = true;
  if (!torn_down_) teardown();
  own_work_.reset();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool Core::start() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return false;
  try {
    watch_.emplace(loop_, epoll_fd_);
  } catch (const std::exception&) {
    ::close(epoll_fd_);
    epoll_fd_ = -1;
    return false;
  }
  multi_ = curl_multi_init();
  if (!multi_) return false;
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
  // Curl says which sockets to watch and when it next wants time; the loop waits on exactly those,
  // so a wake-up only touches the transfers whose sockets moved, not all that are open.
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  if (own_loop_) {
    own_work_.emplace(own_loop_->get_executor());
    try {
      thread_ = std::thread([loop = own_loop_.get()] {
        set_thread_name("q7-http");
        loop->run();
      });
    } catch (const std::system_error&) {
      own_work_.reset();
      return false;
    }
  }
  // Nothing else can touch the watch yet, so its first wait may start from here.
  watch_sockets();
  return true;
}

void Core::stop() {
  if (stopped_.exchange(true)) return;
  if (own_loop_) {
    asio::post(strand_, [this] { teardown(); });
    own_work_.reset();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
      }
      thread_.join();
    }
    // The thread has left only when nothing was pending any more: the teardown has run.
    return;
  }
  // A stopped shared loop runs nothing more (the program stops its runtime before it lets the
  // client go): the teardown runs here.
  if (strand_.running_in_this_thread() || loop_.stopped()) {
    teardown();
    return;
  }
  asio::post(strand_, [self = shared_from_this()] { self->teardown(); });
}

void Core::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  scratch_.clear();
  for (auto& [easy, t] : active_) scratch_.push_back(t);
  for (auto& t : scratch_) finish(t, cancelled_error());
  scratch_.clear();
  {
    std::lock_guard lock(spare_mutex_);
    for (CURL* e : spare_easy_) curl_easy_cleanup(e);
    spare_easy_.clear();
  }
  // Curl closes its pooled connections here and names each socket one last time.
  if (multi_) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  boost::system::error_code ignored;
  wake_timer_.cancel();
  wake_armed_.reset();
  if (watch_) {
    watch_->close(ignored);  // the epoll set goes with it; its pending wait ends aborted
    epoll_fd_ = -1;
  } else if (epoll_fd_ >= 0) {
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

void Core::submit(Command cmd) {
  if (stopped_.load(std::memory_order_acquire)) {
    reject(cmd);
    return;
  }
  // From a thread of the loop with the strand free, this runs here and now.
  asio::dispatch(strand_, [self = shared_from_this(), cmd = std::move(cmd)]() mutable {
    if (self->torn_down_) {
      reject(cmd);
      return;
    }
    self->handle(cmd);
    self->settle();
  });
}

void Core::reject(Command& cmd) {
  std::visit(
      [](auto& c) {
        if constexpr (requires { c.op; }) {
          using Value = typename std::remove_cvref_t<decltype(c.op)>::value_type;
          if (c.op) c.op.complete(cancelled_result<Value>());
        }
      },
      cmd);
}

CURL* Core::take_easy() {
  {
    std::lock_guard lock(spare_mutex_);
    if (!spare_easy_.empty()) {
      CURL* e = spare_easy_.back();
      spare_easy_.pop_back();
      return e;
    }
  }
  return curl_easy_init();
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
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy.get());
  if (rc != CURLM_OK) {
    finish(t, make_error(ClientErrorKind::NotSent, curl_multi_strerror(rc)));
    return;
  }
  active_.emplace(t->easy.get(), t);
  transfers_.fetch_add(1);
}

void Core::finish(const std::shared_ptr<Transfer>& t, std::optional<ClientError> error) {
  if (t->state == TransferState::Finished) return;
  if (t->easy && active_.erase(t->easy.get()) > 0) {
    curl_multi_remove_handle(multi_, t->easy.get());
    transfers_.fetch_sub(1);
  }
  if (!error && !t->head_done && t->easy) {
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<std::uint16_t>(code);
    t->head_done = true;
  }
  t->state = TransferState::Finished;
  t->error = std::move(error);
  if (t->easy) recycle_easy(t->easy.release());
  t->header_list.reset();
  (void)t->fd.close();
  std::string().swap(t->up_data);
  t->recv_paused = false;
  t->up_paused = false;
  if (t->error && t->error->kind == ClientErrorKind::Cancelled) std::string().swap(t->body);
  if (t->feed_op) t->feed_op.complete(false);
  deliver(t);
}

void Core::recycle_easy(CURL* e) {
  constexpr std::size_t kSpareEasyMax = 64;
  // Nothing of the last request (URL, headers, callbacks, their data) may reach the next one.
  curl_easy_reset(e);
  {
    std::lock_guard lock(spare_mutex_);
    if (!torn_down_ && spare_easy_.size() < kSpareEasyMax) {
      spare_easy_.push_back(e);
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
      if (finished && !t.error && !t.read_op) {
        head.whole_body = std::move(t.body);
        t.body = std::string();
        t.end_delivered = true;
      }
      t.head_op.complete(std::move(head));
    } else if (finished) {
      t.head_op.complete(std::unexpected(
          t.error ? *t.error : make_error(ClientErrorKind::Failed, "the answer ended before its headers")));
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
  CURLcode rc = curl_easy_pause(t->easy.get(), mask);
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
    if (rc == CURLE_OK) {
      finish(t, std::nullopt);
    } else {
      finish(t, classify(*t, rc));
    }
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

int Core::on_socket(CURL*, curl_socket_t s, int what, void* user, void* socket_user) {
  auto& core = *static_cast<Core*>(user);
  if (what == CURL_POLL_REMOVE) {
    // The socket may be closed already; then the kernel has dropped it from the set itself.
    if (socket_user) (void)::epoll_ctl(core.epoll_fd_, EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(core.multi_, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = s;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
  if (socket_user) {
    if (::epoll_ctl(core.epoll_fd_, EPOLL_CTL_MOD, s, &ev) == 0) return 0;
    if (errno != ENOENT) return -1;
  }
  if (::epoll_ctl(core.epoll_fd_, EPOLL_CTL_ADD, s, &ev) != 0) {
    if (errno != EEXIST || ::epoll_ctl(core.epoll_fd_, EPOLL_CTL_MOD, s, &ev) != 0) return -1;
  }
  curl_multi_assign(core.multi_, s, &core);
  return 0;
}

int Core::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& core = *static_cast<Core*>(user);
  if (timeout_ms < 0) {
    core.timer_.reset();
  } else {
    core.timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}


void Core::settle() {
  run_due_timer();
  collect_done();
  deliver_dirty();
  expire_silent(Clock::now());
  arm_timer();
}

void Core::run_due_timer() {
  // Curl may set the next time from inside the call, often to "now" again while a transfer starts.
  for (int i = 0; i < 4 && timer_ && *timer_ <= Clock::now(); ++i) {
    timer_.reset();
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

// The loop's timer falls at the earlier of curl's time and the next look at the read time-outs. A
// wake-up already set for earlier is left alone (it may come for nothing; the round sets the next):
// this spares resetting the timer on every round.
void Core::arm_timer() {
  std::optional<Clock::time_point> want = timer_;
  if (settings.read_timeout.count() > 0 && !active_.empty()) {
    want = want ? std::min(*want, silence_check_at_) : silence_check_at_;
  }
  if (!want || (wake_armed_ && *wake_armed_ <= *want)) return;
  wake_armed_ = *want;
  const std::uint64_t generation = ++wake_generation_;
  wake_timer_.expires_at(*want);
  wake_timer_.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), generation](const boost::system::error_code& ec) {
        if (ec || self->torn_down_ || generation != self->wake_generation_) return;
        self->wake_armed_.reset();
        self->settle();
      }));
}

// Each wait re-arms the set's descriptor in the loop's reactor, which then reports the set at once if
// anything in it is ready: what moved while the set was being read is not missed.
void Core::watch_sockets() {
  watch_->async_wait(
      asio::posix::stream_descriptor::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->torn_down_) return;
        self->drain_sockets();
        self->settle();
        self->watch_sockets();
      }));
}

// One pass over what is ready. The set is level-triggered: a socket curl has not emptied stays ready,
// and re-arming the watch then brings another round, after other work on the loop has had its turn.
void Core::drain_sockets() {
  std::array<epoll_event, 64> events;
  const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 0);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events[static_cast<std::size_t>(i)];
    int flags = 0;
    if (e.events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (e.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (e.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi_, e.data.fd, flags, &running);
  }
}

}  // namespace q7::kernel::http_detail
