// The driver of the node client's transfers: curl's multi handle, on its own thread or on a lane.
#include "kernel/http_transfer.h"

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

namespace q7::kernel::curl_client {

thread_local LaneResumes* LaneResumes::current_ = nullptr;

void LaneResumes::close() {
  if (closed_) return;
  closed_ = true;
  current_ = outer_;
}

LaneResumes::~LaneResumes() {
  close();
  for (auto& [ex, fn] : taken_) {
    if (fn) post_from_outside(ex, std::move(fn));
  }
}

void LaneResumes::resume() {
  close();
  for (auto& [ex, fn] : taken_) {
    // Taken out before the call: should it throw, the destructor posts only the ones after it.
    std::move_only_function<void()> next = std::move(fn);
    fn = nullptr;
    next();
  }
  taken_.clear();
}

bool LaneResumes::runs_here(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (const auto* plain = ex.target<Plain>()) return plain->running_in_this_thread();
  if (const auto* tracked = ex.target<Tracked>()) return tracked->running_in_this_thread();
  return false;
}

Core::Core(HttpClientSettings s) : settings(std::move(s)) {}

Core::~Core() {
  if (lane_) {
    // Nobody else holds the client any more: whatever is left ends here, on whichever thread.
    stop_on_lane();
    lane_.reset();
    release_handles();
  } else {
    stop();
  }
}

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
  std::array<epoll_event, 64> events;
  const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms);
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = events[static_cast<std::size_t>(i)];
    if (e.data.fd == wake_.get()) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);
      continue;
    }
    int flags = 0;
    if (e.events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (e.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (e.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    int running = 0;
    Moment moment(*this);
    curl_multi_socket_action(multi_, e.data.fd, flags, &running);
  }
  return std::max(n, 0);
}

// ---- lane driver ----------------------------------------------------------------------------------

// One of curl's sockets as the lane's reactor sees it. A connection curl opened through
// `on_open_socket` is registered as it is, from its opening to its closing, across the requests it
// carries. Any other socket curl asks about (its name resolver's) is watched through a copy of the
// descriptor: curl may close its own number and reuse it before it says so, and a copy is a number
// no one else can reuse meanwhile.
struct Core::LaneSocket {
  LaneSocket(const Executor& ex, curl_socket_t curl_fd, bool own_copy) : d(ex), fd(curl_fd), copy(own_copy) {}
  ~LaneSocket() { release(); }
  LaneSocket(const LaneSocket&) = delete;
  LaneSocket& operator=(const LaneSocket&) = delete;

  // Leaves the reactor; the waits end as aborted. Curl's own descriptor stays open for curl.
  void release() {
    if (!d.is_open()) return;
    const int held = d.release();
    if (copy && held >= 0) ::close(held);
  }

  asio::posix::stream_descriptor d;
  curl_socket_t fd;
  bool copy;
  struct stat seen {};  // of a copied socket: to tell curl's number reused for another one
  int wanted = 0;       // CURL_POLL_IN / CURL_POLL_OUT bits curl asked for
  bool reading = false;
  bool writing = false;
  bool gone = false;
  // A wait for writing was started: the reactor's registration of the descriptor asks for
  // writability from then on (see `lane_arm`).
  bool waited_to_write = false;
};

struct Core::LaneDriver {
  explicit LaneDriver(const Executor& ex) : lane(ex), timer(ex) {}
  ~LaneDriver() {
    timer.cancel();
    drop_all();
  }
  void drop_all() {
    for (auto& [fd, s] : sockets) {
      s->gone = true;
      s->release();
    }
    sockets.clear();
  }

  Executor lane;
  std::thread::id thread;
  std::unordered_map<curl_socket_t, std::shared_ptr<LaneSocket>> sockets;
  asio::steady_timer timer;
  std::optional<Clock::time_point> armed;  // when `timer` goes off, if it is waited on
  std::vector<Command> batch;  // the commands a pass takes, kept for the next one's
  bool pass_posted = false;
  bool in_pass = false;
  bool stopped = false;
};

bool Core::start_on_lane(Executor lane) {
  if (!open_multi(false)) return false;
  lane_ = std::make_unique<LaneDriver>(lane);
  lane_->thread = std::this_thread::get_id();
  return true;
}

const Executor* Core::lane() const {
  return lane_ ? &lane_->lane : nullptr;
}

bool Core::on_lane_thread() const {
  return std::this_thread::get_id() == lane_->thread;
}

void Core::post_lane_pass() {
  if (lane_->pass_posted) return;
  lane_->pass_posted = true;
  asio::post(lane_->lane, [self = shared_from_this()] {
    self->lane_->pass_posted = false;
    LaneResumes resumes;
    self->lane_pass();
    resumes.resume();
  });
}

void Core::take_on_lane() {
  if (lane_->in_pass) {
    post_lane_pass();
    return;
  }
  // A pass only ever answers through a post here, so the caller's step goes on untouched by it.
  lane_pass();
}

curl_socket_t Core::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& core = *static_cast<Core*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (core.lane_ && !core.lane_->stopped) {
    // A socket of the same number still known is a copied one whose number curl has let go of.
    core.lane_drop(fd);
    auto s = std::make_shared<LaneSocket>(core.lane_->lane, fd, false);
    boost::system::error_code ec;
    s->d.assign(fd, ec);
    // Not registered now: it is watched through a copy once curl asks for it.
    if (!ec) core.lane_->sockets.emplace(fd, std::move(s));
  }
  return fd;
}

int Core::on_close_socket(void* user, curl_socket_t s) {
  auto& core = *static_cast<Core*>(user);
  // Out of the reactor before the number is free for anyone else.
  if (core.lane_) core.lane_drop(s);
  return ::close(s);
}

void Core::lane_drop(curl_socket_t fd) {
  auto it = lane_->sockets.find(fd);
  if (it == lane_->sockets.end()) return;
  std::shared_ptr<LaneSocket> s = std::move(it->second);
  lane_->sockets.erase(it);
  s->gone = true;
  s->release();
}

int Core::lane_socket(curl_socket_t fd, int what) {
  LaneDriver& d = *lane_;
  if (d.stopped) return 0;
  auto it = d.sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == d.sockets.end()) return 0;
    // A connection of curl's own stays registered while it idles in curl's pool; a wait still out on
    // it finds nothing asked when it ends. A copy goes at once.
    if (it->second->copy) {
      lane_drop(fd);
    } else {
      it->second->wanted = 0;
    }
    return 0;
  }
  std::shared_ptr<LaneSocket> s;
  if (it != d.sockets.end()) {
    s = it->second;
    struct stat now {};
    if (s->copy && (::fstat(fd, &now) != 0 || now.st_dev != s->seen.st_dev || now.st_ino != s->seen.st_ino)) {
      lane_drop(fd);
      s.reset();
    }
  }
  if (!s) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    s = std::make_shared<LaneSocket>(d.lane, fd, true);
    boost::system::error_code ec;
    s->d.assign(copy, ec);
    if (ec) {
      ::close(copy);
      return -1;
    }
    (void)::fstat(copy, &s->seen);
    d.sockets.emplace(fd, s);
  }
  s->wanted = (what == CURL_POLL_IN || what == CURL_POLL_INOUT ? CURL_POLL_IN : 0) |
              (what == CURL_POLL_OUT || what == CURL_POLL_INOUT ? CURL_POLL_OUT : 0);
  lane_arm(s);
  return 0;
}

void Core::lane_arm(const std::shared_ptr<LaneSocket>& given) {
  if (given->gone || lane_->stopped) return;
  std::shared_ptr<LaneSocket> s = given;
  // Once the reactor has waited for a descriptor to become writable (curl's connect, an upload), it
  // keeps asking the kernel for writability on every later wait, and each wait re-registers the
  // descriptor: a connection, writable all along, then wakes the lane at once with nothing for
  // anyone before the node's answer does, and again on a head and body that arrive apart. When curl
  // wants only to read and no wait is out, its connection is registered afresh, for reading.
  if (s->waited_to_write && !s->copy && s->wanted == CURL_POLL_IN && !s->reading && !s->writing) {
    s = lane_register_again(s);
    if (!s) return;
  }
  if ((s->wanted & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this(), s](const boost::system::error_code& ec) {
                      self->lane_ready(s, CURL_CSELECT_IN, ec);
                    });
  }
  if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->waited_to_write = true;
    s->d.async_wait(asio::posix::stream_descriptor::wait_write,
                    [self = shared_from_this(), s](const boost::system::error_code& ec) {
                      self->lane_ready(s, CURL_CSELECT_OUT, ec);
                    });
  }
}

std::shared_ptr<Core::LaneSocket> Core::lane_register_again(const std::shared_ptr<LaneSocket>& s) {
  const curl_socket_t fd = s->fd;
  auto fresh = std::make_shared<LaneSocket>(lane_->lane, fd, false);
  fresh->wanted = s->wanted;
  s->gone = true;
  s->release();
  boost::system::error_code ec;
  fresh->d.assign(fd, ec);
  if (ec) {
    // Not registered again: watched through a copy, as a socket curl did not open through us.
    lane_->sockets.erase(fd);
    (void)lane_socket(fd, CURL_POLL_IN);
    return nullptr;
  }
  lane_->sockets.insert_or_assign(fd, fresh);
  return fresh;
}

void Core::lane_ready(const std::shared_ptr<LaneSocket>& s, int flag, const boost::system::error_code& ec) {
  const int asked = flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  (flag == CURL_CSELECT_IN ? s->reading : s->writing) = false;
  if (ec || s->gone || lane_->stopped) return;
  // Nothing asked: an idle pooled connection the node closed, which curl finds when it next looks.
  if ((s->wanted & asked) == 0) return;
  LaneResumes resumes;
  int running = 0;
  {
    Moment moment(*this);
    curl_multi_socket_action(multi_, s->fd, flag, &running);
  }
  // Curl still waiting the same way says nothing new: the wait is taken up again.
  lane_arm(s);
  lane_pass();
  resumes.resume();
}

void Core::lane_pass() {
  LaneDriver& d = *lane_;
  if (d.stopped || d.in_pass) return;
  d.in_pass = true;
  std::vector<Command>& batch = d.batch;
  // What one step leaves to do (a command queued meanwhile, curl asking for time at once, a
  // delivery that resumed a paused transfer) is done in a few more rounds, then the lane's other
  // work gets its turn.
  bool more = true;
  Clock::time_point now{};
  for (int round = 0; round < 16 && more; ++round) {
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& cmd : batch) handle(cmd);
    batch.clear();
    run_due_timer();
    collect_done();
    deliver_dirty();
    now = Clock::now();
    expire_silent(now);
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      queued = !queue_.empty();
    }
    more = queued || !dirty_.empty() || (timer_ && *timer_ <= now);
  }
  d.in_pass = false;
  if (more) {
    post_lane_pass();
  } else if (!active_.empty() || timer_) {
    // Curl's next time, or the next look at the silences.
    const auto at = now + std::chrono::milliseconds(next_wait_ms(now));
    if (!d.armed || at < *d.armed) {
      d.armed = at;
      d.timer.expires_at(at);
      d.timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->lane_->armed.reset();
        LaneResumes resumes;
        self->lane_pass();
        resumes.resume();
      });
    }
  }
}

void Core::stop_on_lane() {
  if (!lane_ || lane_->stopped) return;
  lane_->stopped = true;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  scratch_.clear();
  for (auto& [easy, t] : active_) scratch_.push_back(t);
  for (auto& t : scratch_) finish(t, cancelled_error());
  scratch_.clear();
  direct_stop(*this);
  std::vector<Command> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  for (auto& cmd : batch) reject(cmd);
  lane_->timer.cancel();
  lane_->drop_all();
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
  // A connection made for the kept-connection road stays in the multi handle with its handle.
  const bool keep_connection = t->connect_only && !error;
  if (counted && !keep_connection) curl_multi_remove_handle(multi_, t->easy.get());
  if (counted) {
    // Counted as handed over before it is off the wire, so no moment shows it as neither.
    handing_over_.fetch_add(1);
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
  // A handle whose transfer broke off starts afresh.
  if (t->connect_only) {
    if (!keep_connection) t->easy.reset();
  } else if (t->easy) {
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

ClientError classify(const Transfer& t, CURLcode rc) {
  std::string message = !t.local_error.empty() ? t.local_error
                        : t.errbuf[0] != '\0'  ? std::string(t.errbuf)
                                               : std::string(curl_easy_strerror(rc));
  const ClientErrorKind after = t.request_started ? ClientErrorKind::Failed : ClientErrorKind::NotSent;
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
      return make_error(ClientErrorKind::NotSent, std::move(message), rc);
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(after, std::move(message), rc, true);
    default:
      return make_error(after, std::move(message), rc);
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
  if (!core.epoll_.valid()) return core.lane_ ? core.lane_socket(s, what) : 0;
  if (what == CURL_POLL_REMOVE) {
    // The socket may be closed already; then the kernel has dropped it from the set itself.
    if (socket_user) (void)::epoll_ctl(core.epoll_.get(), EPOLL_CTL_DEL, s, nullptr);
    curl_multi_assign(core.multi_, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.data.fd = s;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) ev.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ev.events |= EPOLLOUT;
  if (socket_user) {
    if (::epoll_ctl(core.epoll_.get(), EPOLL_CTL_MOD, s, &ev) == 0) return 0;
    if (errno != ENOENT) return -1;
  }
  if (::epoll_ctl(core.epoll_.get(), EPOLL_CTL_ADD, s, &ev) != 0) {
    if (errno != EEXIST || ::epoll_ctl(core.epoll_.get(), EPOLL_CTL_MOD, s, &ev) != 0) return -1;
  }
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

// ---- curl callbacks (transfer thread) -----------------------------------------------------------

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = t.core->moment();
  if (t.collect_all) {
    t.body.append(data, n);
    return n;
  }
  // Back-pressure: once the reader is this far behind, curl stops reading the socket and hands the
  // same bytes again after `resume`.
  if (!t.body.empty() && t.body.size() + n > kStreamAheadLimit) {
    t.recv_paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.body.append(data, n);
  t.core->note_buffered(t.body.size());
  t.core->mark_dirty(t);
  return n;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_activity = t.core->moment();
  if (t.head_done) return n;  // trailers of a chunked answer
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer came before, or this is the first.
    t.status = 0;
    t.headers = Headers();
    // A node's answer has about a dozen header lines: room for them at once rather than four
    // regrowths of the list.
    t.headers.reserve(16);
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      std::size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  if (line.empty()) {
    if (t.status >= 200) {
      t.head_done = true;
      t.core->mark_dirty(t);
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') return n;  // obsolete line folding: ignored
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t.headers.add(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t cap = size * count;
  switch (t.up_kind) {
    case UploadKind::None:
      return 0;
    case UploadKind::Memory: {
      std::size_t n = std::min(cap, t.up_data.size() - t.up_pos);
      std::memcpy(buffer, t.up_data.data() + t.up_pos, n);
      t.up_pos += n;
      t.last_activity = t.core->moment();
      return n;
    }
    case UploadKind::File: {
      std::uint64_t left = t.file_length - t.file_pos;
      if (left == 0) return 0;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
      auto read = fs::pread_exact(t.fd.get(), std::span<char>(buffer, want), t.file_start + t.file_pos);
      if (!read) {
        t.local_error = read.error() == fs::short_file_error()
                            ? std::string("the request body file ended early")
                            : "cannot read the request body file: " + read.error().message();
        return CURL_READFUNC_ABORT;
      }
      t.file_pos += want;
      // After a read from the disk, which may have taken a while: the time now.
      t.last_activity = Clock::now();
      return want;
    }
    case UploadKind::Stream: {
      if (t.up_pos < t.up_data.size()) {
        std::size_t n = std::min(cap, t.up_data.size() - t.up_pos);
        std::memcpy(buffer, t.up_data.data() + t.up_pos, n);
        t.up_pos += n;
        t.up_taken += n;
        t.last_activity = t.core->moment();
        if (t.up_pos == t.up_data.size()) {
          std::string().swap(t.up_data);
          t.up_pos = 0;
          // The chunk is in curl's hands: the producer may make the next one.
          if (t.feed_op) t.feed_op.complete(true);
        }
        return n;
      }
      if (t.up_eof) return 0;
      t.up_paused = true;
      return CURL_READFUNC_PAUSE;
    }
  }
  return 0;
}

// Curl rewinds the body when it has to send the request again on a fresh connection.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  const auto pos = static_cast<std::uint64_t>(offset);
  switch (t.up_kind) {
    case UploadKind::None:
      return pos == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
    case UploadKind::Memory:
      if (pos > t.up_data.size()) return CURL_SEEKFUNC_FAIL;
      t.up_pos = static_cast<std::size_t>(pos);
      return CURL_SEEKFUNC_OK;
    case UploadKind::File:
      if (pos > t.file_length) return CURL_SEEKFUNC_FAIL;
      t.file_pos = pos;
      return CURL_SEEKFUNC_OK;
    case UploadKind::Stream:
      return pos == 0 && t.up_taken == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

int on_prereq(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  t.request_started = true;
  t.last_activity = t.core->moment();
  return CURL_PREREQFUNC_OK;
}

std::optional<std::uint64_t> content_length(const Headers& headers) {
  if (headers.contains("transfer-encoding")) return std::nullopt;
  auto v = headers.get("content-length");
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace q7::kernel::curl_client
