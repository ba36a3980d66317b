// The lane driver of the node client: a lane's own reactor waits on curl's sockets beside the
// loopback connections, and its callers' transfers move on the lane's thread.
#include "node_client/transfer.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace q7::node_client {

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
  std::vector<Command> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  for (auto& cmd : batch) reject(cmd);
  lane_->timer.cancel();
  lane_->drop_all();
}

// Curl opens and closes every connection through these; a lane registers each with its reactor.
curl_socket_t Core::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& core = *static_cast<Core*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  core.connections_.insert_or_assign(fd, Connection{});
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
  core.connections_.erase(s);
  // Out of the reactor before the number is free for anyone else.
  if (core.lane_) core.lane_drop(s);
  return ::close(s);
}

// Here, where the lane's driver is a whole type: the core holds one, and a client driven by a lane
// ends on it.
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

}  // namespace q7::node_client
