// The node client over libcurl's multi interface. One thread ("q7-http") owns the multi handle and
// every easy handle on it; coroutines talk to it only through a command queue, and it answers them by
// posting completions to each caller's own executor. Everything a transfer holds is touched by that
// thread alone once the transfer has been handed over, so the callbacks need no locks. The thread
// waits on the sockets curl names and wakes for the transfers whose sockets moved; finished
// transfers leave their easy handles for the next ones.
#include "kernel/http_client.h"

#include "kernel/fs.h"
#include "kernel/lanes.h"
#include "kernel/panic.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace q7::kernel {
namespace {

using Clock = std::chrono::steady_clock;

bool global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code == CURLE_OK;
}

ClientError make_error(ClientErrorKind kind, std::string message, int code = 0, bool timed_out = false) {
  ClientError e;
  e.kind = kind;
  e.timed_out = timed_out;
  e.code = code;
  e.message = std::move(message);
  return e;
}

ClientError cancelled_error() {
  return make_error(ClientErrorKind::Cancelled, "request cancelled");
}

// Status line and headers of an answer; with the whole body when the answer had already ended well
// by then (a small answer usually has), which spares the reader a round to the transfer thread.
struct Head {
  std::uint16_t status = 0;
  Headers headers;
  std::optional<std::string> whole_body;
};

using HeadResult = std::expected<Head, ClientError>;
using DoneResult = std::expected<ClientResponse, ClientError>;
using ChunkResult = std::expected<std::optional<std::string>, ClientError>;
using FeedResult = bool;  // false: the transfer is over, stop producing

template <class T>
T cancelled_result() {
  if constexpr (std::is_same_v<T, bool>) {
    return false;
  } else {
    return std::unexpected(cancelled_error());
  }
}

// A waiting coroutine: its completion handler, plus a work guard on its executor so the io_context
// does not run dry while the transfer thread is busy on its behalf.
template <class T>
class Pending {
 public:
  using Handler = asio::any_completion_handler<void(T)>;
  using value_type = T;

  Pending() = default;
  // Takes the concrete handler, whose executor (a coroutine's) can be posted to, unlike the erased one.
  template <class H>
  requires(!std::is_same_v<std::decay_t<H>, Pending>) explicit Pending(H handler)
      : work_(asio::prefer(
            asio::any_io_executor(asio::get_associated_executor(handler, asio::system_executor())),
            asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}
  Pending(Pending&&) noexcept = default;
  // any_completion_handler's own move assignment recurses forever in this Boost (it copies from an
  // lvalue through its converting constructor), so handlers are only ever moved by construction.
  Pending& operator=(Pending&& other) noexcept {
    if (this != &other) {
      if (handler_) complete(cancelled_result<T>());
      Handler taken(std::move(other.handler_));
      handler_.swap(taken);
      work_ = std::move(other.work_);
    }
    return *this;
  }
  // A handler must never be destroyed unanswered: that would tear down the awaiting coroutine on
  // the wrong thread.
  ~Pending() {
    if (handler_) complete(cancelled_result<T>());
  }

  explicit operator bool() const { return static_cast<bool>(handler_); }
  asio::cancellation_slot cancellation_slot() const { return handler_.get_cancellation_slot(); }

  void complete(T value) {
    auto work = std::move(work_);
    work_ = asio::any_io_executor();
    // Moving out by construction leaves `handler_` empty. The lambda holds the tracked work until the
    // caller has resumed.
    post_from_outside(work, [h = std::move(handler_), v = std::move(value), work]() mutable {
      std::move(h)(std::move(v));
    });
  }

 private:
  asio::any_io_executor work_;
  Handler handler_;
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Fd = fs::UniqueFd;

class Core;

enum class UploadKind { None, Memory, File, Stream };
enum class TransferState { Created, Running, Finished };

// One request on the wire. Built by the caller, then owned by the transfer thread.
struct Transfer {
  Core* core = nullptr;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  bool collect_all = false;  // `send`: keep the whole answer; `open`: hand it out piecewise
  std::chrono::milliseconds read_timeout{0};

  // Request body.
  UploadKind up_kind = UploadKind::None;
  std::string up_data;  // memory body, or the stream chunk being sent
  std::size_t up_pos = 0;
  Fd fd;
  std::uint64_t file_start = 0;
  std::uint64_t file_pos = 0;  // relative to file_start
  std::uint64_t file_length = 0;
  std::optional<std::uint64_t> up_size;  // declared length of a stream
  std::uint64_t up_fed = 0;              // stream bytes handed over so far
  std::uint64_t up_taken = 0;            // stream bytes curl has taken
  bool up_eof = false;
  bool up_paused = false;  // waiting for the producer
  Pending<FeedResult> feed_op;

  // Answer.
  std::uint16_t status = 0;
  Headers headers;
  bool head_done = false;
  std::string body;
  bool recv_paused = false;  // waiting for the reader
  bool end_delivered = false;
  Pending<HeadResult> head_op;
  Pending<DoneResult> done_op;
  Pending<ChunkResult> read_op;

  TransferState state = TransferState::Created;
  std::optional<ClientError> error;
  bool request_started = false;  // the connection stood and the request began to leave
  std::string local_error;       // our own reason for aborting, clearer than curl's
  bool dirty = false;            // something arrived that a waiting coroutine may want
  Clock::time_point last_activity{};
  char errbuf[CURL_ERROR_SIZE] = {};

  bool silence_counts() const { return request_started && !recv_paused && !up_paused; }
};

struct StartCmd {
  std::shared_ptr<Transfer> t;
};
struct CancelCmd {
  std::shared_ptr<Transfer> t;
};
struct FeedCmd {
  std::shared_ptr<Transfer> t;
  std::string chunk;
  Pending<FeedResult> op;
};
struct FeedEndCmd {
  std::shared_ptr<Transfer> t;
};
struct FeedFailCmd {
  std::shared_ptr<Transfer> t;
  std::string message;
};
// `start`: a request with nothing left to feed goes out with the wait for its head or its whole
// answer, in one hand-over.
struct HeadCmd {
  std::shared_ptr<Transfer> t;
  Pending<HeadResult> op;
  bool start = false;
};
struct DoneCmd {
  std::shared_ptr<Transfer> t;
  Pending<DoneResult> op;
  bool start = false;
};
struct ReadCmd {
  std::shared_ptr<Transfer> t;
  Pending<ChunkResult> op;
};
using Command =
    std::variant<StartCmd, CancelCmd, FeedCmd, FeedEndCmd, FeedFailCmd, HeadCmd, DoneCmd, ReadCmd>;

// Curl callbacks (transfer thread only).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user);
int on_seek(void* user, curl_off_t offset, int origin);
int on_prereq(void* user, char*, char*, int, int);

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(HttpClientSettings s) : settings(std::move(s)) {}
  ~Core() {
    if (lane_) {
      // Nobody else holds the client any more: whatever is left ends here, on whichever thread.
      stop_on_lane();
      lane_.reset();
      release_handles();
    } else {
      stop();
    }
  }

  bool start() {
    if (!open_multi()) return false;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      return false;
    }
    return true;
  }

  // Drives the transfers on a lane's loop instead of a thread of its own (called on that lane): the
  // lane waits for the sockets through this client's own set of them, and the caller's coroutine
  // resumes on the same thread as the transfer moves, without a hand-over either way.
  bool start_on_lane(Executor lane);

  // Ends a lane's transfers as cancelled (on the lane).
  void stop_on_lane();
  const Executor* lane() const;

  bool open_multi() {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.valid() || !wake_.valid()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return false;
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
    // Curl says which sockets to watch and when it next wants time; the thread waits on exactly
    // those, so a wake-up only touches the transfers whose sockets moved, not all that are open.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
    return true;
  }

  // Stops the transfer thread; whatever is still outstanding ends as cancelled.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      wake();
    }
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
      }
      thread_.join();
    }
    release_handles();
  }

  void release_handles() {
    {
      std::lock_guard lock(mutex_);
      for (CURL* e : spare_easy_) curl_easy_cleanup(e);
      spare_easy_.clear();
    }
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  void submit(Command cmd) {
    bool first = false;
    bool queued = false;
    const bool on_lane = lane_ && on_lane_thread();
    {
      std::lock_guard lock(mutex_);
      if (!stopped_) {
        // A queue with commands in it already has a wake-up on its way: the thread takes the whole
        // queue after reading the wake-up.
        first = queue_.empty();
        queue_.push_back(std::move(cmd));
        queued = true;
      }
    }
    if (queued && on_lane) {
      // The lane takes the command once the caller's step is over; nobody needs waking.
      post_lane_pass();
      return;
    }
    // Rung after letting go of the lock: the woken thread takes the lock at once, and would otherwise
    // sleep again on it until this thread had let go.
    if (first) wake();
    if (!queued) reject(cmd);
  }

  Task<FeedResult> feed(std::shared_ptr<Transfer> t, std::string chunk) {
    FeedCmd cmd{t, std::move(chunk), {}};
    return initiate<FeedResult>(std::move(t), std::move(cmd));
  }
  Task<HeadResult> head(std::shared_ptr<Transfer> t) {
    HeadCmd cmd{t, {}, false};
    return initiate<HeadResult>(std::move(t), std::move(cmd));
  }
  Task<HeadResult> start_and_head(std::shared_ptr<Transfer> t) {
    HeadCmd cmd{t, {}, true};
    return initiate<HeadResult>(std::move(t), std::move(cmd));
  }
  Task<DoneResult> start_and_done(std::shared_ptr<Transfer> t) {
    DoneCmd cmd{t, {}, true};
    return initiate<DoneResult>(std::move(t), std::move(cmd));
  }

  // An easy handle for a new transfer: one a finished transfer left behind when there is one (its
  // options cleared, its buffers and the multi's connection to the node kept), else a new one.
  CURL* take_easy() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_easy_.empty()) {
        CURL* e = spare_easy_.back();
        spare_easy_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  Task<DoneResult> done(std::shared_ptr<Transfer> t) {
    DoneCmd cmd{t, {}, false};
    return initiate<DoneResult>(std::move(t), std::move(cmd));
  }
  Task<ChunkResult> read(std::shared_ptr<Transfer> t) {
    ReadCmd cmd{t, {}};
    return initiate<ChunkResult>(std::move(t), std::move(cmd));
  }

  HttpClientStats stats() const {
    HttpClientStats s;
    s.transfers = transfers_.load();
    s.max_stream_buffered = max_buffered_.load();
    return s;
  }

  // Something arrived for a waiting coroutine (transfer thread, from curl's callbacks): the loop
  // visits only the transfers so marked, not every one on the wire.
  void mark_dirty(Transfer& t) {
    if (t.dirty) return;
    t.dirty = true;
    if (t.easy) dirty_.push_back(t.easy.get());
  }

  void note_buffered(std::size_t n) {
    std::size_t seen = max_buffered_.load(std::memory_order_relaxed);
    while (n > seen && !max_buffered_.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }

  const HttpClientSettings settings;

 private:
  struct CancelHook {
    CancelHook(std::weak_ptr<Core> c, std::weak_ptr<Transfer> t)
        : core(std::move(c)), transfer(std::move(t)) {}
    std::weak_ptr<Core> core;
    std::weak_ptr<Transfer> transfer;
    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto c = core.lock();
      auto t = transfer.lock();
      if (c && t) c->submit(CancelCmd{t});
    }
  };

  // Hands a command carrying the caller's completion to the transfer thread.
  template <class T, class Cmd>
  struct Initiation {
    std::shared_ptr<Core> core;
    std::shared_ptr<Transfer> t;
    Cmd cmd;

    template <class Handler>
    void operator()(Handler handler) {
      cmd.op = Pending<T>(std::move(handler));
      // The cancellation hook goes in before the command leaves: once it has left, the answer may
      // already be resuming the coroutine on another thread. It hangs on the erased handler's own
      // slot, since wrapping the handler takes over the caller's slot.
      auto slot = cmd.op.cancellation_slot();
      if (slot.is_connected()) {
        slot.template emplace<CancelHook>(std::weak_ptr<Core>(core), std::weak_ptr<Transfer>(t));
      }
      core->submit(Command(std::move(cmd)));
    }
  };

  template <class T, class Cmd>
  Task<T> initiate(std::shared_ptr<Transfer> t, Cmd cmd) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        Initiation<T, Cmd>{shared_from_this(), std::move(t), std::move(cmd)}, asio::use_awaitable);
  }

  static void reject(Command& cmd) {
    std::visit(
        [](auto& c) {
          if constexpr (requires { c.op; }) {
            using Value = typename std::remove_cvref_t<decltype(c.op)>::value_type;
            if (c.op) c.op.complete(cancelled_result<Value>());
          }
        },
        cmd);
  }

  void run();
  // On a lane: what the transfer thread does in one turn of its loop, without waiting.
  void lane_pass();
  void post_lane_pass();
  bool on_lane_thread() const;
  void watch_lane();
  void handle(Command& cmd);
  void add(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<ClientError> error);
  void deliver(const std::shared_ptr<Transfer>& t);
  void resume(const std::shared_ptr<Transfer>& t);
  void collect_done();
  void deliver_dirty();
  void expire_silent(Clock::time_point now);
  int next_wait_ms(Clock::time_point now);
  void wake() {
    if (!wake_.valid()) return;
    const std::uint64_t one = 1;
    // A full counter is still a pending wake-up.
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  void run_due_timer();
  // Waits up to `wait_ms` for the sockets and the wake-up and hands curl what moved; the number of
  // events taken.
  int wait_sockets(int wait_ms);
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void* socket_user);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);

  // Keeps a finished transfer's easy handle for the next one, up to a bound (transfer thread).
  void recycle_easy(CURL* e);

  CURLM* multi_ = nullptr;
  Fd epoll_;
  Fd wake_;
  std::optional<Clock::time_point> timer_;  // when curl next wants time (transfer thread)
  std::mutex mutex_;
  std::vector<CURL*> spare_easy_;  // under mutex_
  std::vector<Command> queue_;
  bool stopped_ = false;
  std::thread thread_;
  // Transfer thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> scratch_;
  std::vector<CURL*> dirty_;  // easy handles of the transfers marked dirty, maybe finished since
  std::vector<CURL*> dirty_taken_;
  // No transfer's silence can run out before this; the read time-outs are looked at only then.
  Clock::time_point silence_check_at_{};
  std::atomic<std::size_t> transfers_{0};
  std::atomic<std::size_t> max_buffered_{0};
  // On a lane: the lane's waits for the socket set and for curl's time (lane thread only).
  struct LaneDriver;
  std::unique_ptr<LaneDriver> lane_;
};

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
    curl_multi_socket_action(multi_, e.data.fd, flags, &running);
  }
  return std::max(n, 0);
}

// ---- lane driver ----------------------------------------------------------------------------------

struct Core::LaneDriver {
  explicit LaneDriver(const Executor& ex) : lane(ex), sockets(ex), timer(ex) {}
  // The set is the client's own descriptor: the lane only waits on it.
  ~LaneDriver() {
    boost::system::error_code ignored;
    timer.cancel();
    sockets.cancel(ignored);
    (void)sockets.release();
  }

  Executor lane;
  std::thread::id thread;
  asio::posix::stream_descriptor sockets;  // readable while a socket of the set (or the wake-up) is
  asio::steady_timer timer;
  std::optional<Clock::time_point> armed;  // when `timer` goes off, if it is waited on
  bool watching = false;                    // `sockets` is waited on
  bool pass_posted = false;
  bool stopped = false;
};

bool Core::start_on_lane(Executor lane) {
  if (!open_multi()) return false;
  lane_ = std::make_unique<LaneDriver>(lane);
  lane_->thread = std::this_thread::get_id();
  boost::system::error_code ec;
  lane_->sockets.assign(epoll_.get(), ec);
  if (ec) {
    lane_.reset();
    return false;
  }
  watch_lane();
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
    self->lane_pass();
  });
}

void Core::watch_lane() {
  if (lane_->watching || lane_->stopped) return;
  lane_->watching = true;
  lane_->sockets.async_wait(asio::posix::stream_descriptor::wait_read,
                            [self = shared_from_this()](const boost::system::error_code& ec) {
                              self->lane_->watching = false;
                              if (ec || self->lane_->stopped) return;
                              self->lane_pass();
                            });
}

void Core::lane_pass() {
  LaneDriver& d = *lane_;
  if (d.stopped) return;
  std::vector<Command> batch;
  // The lane's loop hears of the set only when it turns from empty to ready, so the set is emptied
  // before the lane waits again: sockets with bytes curl left unread stay ready and are taken again.
  // A few rounds at most, then the lane's other work gets its turn.
  bool more = true;
  for (int round = 0; round < 16 && more; ++round) {
    {
      std::lock_guard lock(mutex_);
      batch.swap(queue_);
    }
    for (auto& cmd : batch) handle(cmd);
    batch.clear();
    run_due_timer();
    const int events = wait_sockets(0);
    collect_done();
    deliver_dirty();
    expire_silent(Clock::now());
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      queued = !queue_.empty();
    }
    more = events > 0 || queued || !dirty_.empty() || (timer_ && *timer_ <= Clock::now());
  }
  if (more) {
    post_lane_pass();
  } else if (!active_.empty() || timer_) {
    // Curl's next time, or the next look at the silences.
    const auto now = Clock::now();
    const auto at = now + std::chrono::milliseconds(next_wait_ms(now));
    if (!d.armed || at < *d.armed) {
      d.armed = at;
      d.timer.expires_at(at);
      d.timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->lane_->armed.reset();
        self->lane_pass();
      });
    }
  }
  watch_lane();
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
  boost::system::error_code ignored;
  lane_->timer.cancel();
  lane_->sockets.cancel(ignored);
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
    std::lock_guard lock(mutex_);
    if (!stopped_ && spare_easy_.size() < kSpareEasyMax) {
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
  if (!timer_ || *timer_ > Clock::now()) return;
  timer_.reset();
  int running = 0;
  // Curl may set the next time from inside this call.
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
}

int Core::on_socket(CURL*, curl_socket_t s, int what, void* user, void* socket_user) {
  auto& core = *static_cast<Core*>(user);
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
    core.timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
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
  t.last_activity = Clock::now();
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
  t.last_activity = Clock::now();
  if (t.head_done) return n;  // trailers of a chunked answer
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer came before, or this is the first.
    t.status = 0;
    t.headers = Headers();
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
      t.last_activity = Clock::now();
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
      t.last_activity = Clock::now();
      return want;
    }
    case UploadKind::Stream: {
      if (t.up_pos < t.up_data.size()) {
        std::size_t n = std::min(cap, t.up_data.size() - t.up_pos);
        std::memcpy(buffer, t.up_data.data() + t.up_pos, n);
        t.up_pos += n;
        t.up_taken += n;
        t.last_activity = Clock::now();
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
  t.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// ---- building a transfer (caller's thread) -----------------------------------------------------

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

ClientError not_sent(std::string message) {
  return make_error(ClientErrorKind::NotSent, std::move(message));
}

std::expected<std::shared_ptr<Transfer>, ClientError> make_transfer(Core& core, ClientRequest& request,
                                                                    bool collect_all) {
  const HttpClientSettings& s = core.settings;
  if (!is_token(request.method)) return std::unexpected(not_sent("invalid request method"));

  auto t = std::make_shared<Transfer>();
  t->core = &core;
  t->collect_all = collect_all;
  t->read_timeout = s.read_timeout;
  t->easy.reset(core.take_easy());
  if (!t->easy) return std::unexpected(not_sent("cannot create a transfer"));
  CURL* e = t->easy.get();
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = curl_easy_setopt(e, option, value) == CURLE_OK && ok;
  };

  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, t->errbuf);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, s.connect_timeout.count())));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::int64_t>(1, (s.idle_keep.count() + 999) / 1000)));
  if (request.total_timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, request.total_timeout->count())));
  }
  // An empty proxy turns off the environment's proxy variables.
  set(CURLOPT_PROXY, s.proxy ? s.proxy->c_str() : "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PATH_AS_IS, s.path_as_is || request.path_as_is ? 1L : 0L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.user_agent.empty()) set(CURLOPT_USERAGENT, s.user_agent.c_str());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  set(CURLOPT_PREREQFUNCTION, &on_prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(t.get()));

  // Headers: the defaults unless the request names the same header, then the request's own.
  curl_slist* list = nullptr;
  bool headers_ok = true;
  auto append_line = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      headers_ok = false;
      return;
    }
    list = next;
  };
  auto append = [&](const Header& h) {
    if (!is_token(h.name) || !is_header_value(h.value)) {
      headers_ok = false;
      return;
    }
    // "Name;" is curl's way to send a header with an empty value ("Name:" would remove it).
    append_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  };
  for (const Header& h : s.default_headers) {
    if (!request.headers.contains(h.name)) append(h);
  }
  for (const Header& h : request.headers) append(h);
  // No "Expect: 100-continue" round trip unless the caller asks for one: "Expect:" removes curl's own.
  if (!request.headers.contains("expect")) append_line("Expect:");
  t->header_list.reset(list);
  if (!headers_ok) return std::unexpected(not_sent("invalid request header"));
  set(CURLOPT_HTTPHEADER, t->header_list.get());

  const bool head = request.method == "HEAD";
  std::optional<std::uint64_t> size;
  if (auto* bytes = std::get_if<std::string>(&request.body)) {
    if (head || (request.method == "GET" && bytes->empty())) {
      t->up_kind = UploadKind::None;
    } else {
      t->up_kind = UploadKind::Memory;
      t->up_data = std::move(*bytes);
      size = t->up_data.size();
    }
  } else if (auto* file = std::get_if<FileBody>(&request.body)) {
    Fd fd(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return std::unexpected(
          not_sent("cannot open the request body file: " + std::string(std::strerror(errno))));
    }
    t->fd = std::move(fd);
    struct stat st {};
    if (::fstat(t->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::unexpected(not_sent("the request body is not a regular file"));
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    if (file->offset > file_size || (file->length && *file->length > file_size - file->offset)) {
      return std::unexpected(not_sent("the request body range lies outside the file"));
    }
    t->file_start = file->offset;
    t->file_length = file->length.value_or(file_size - file->offset);
    if (!head) {
      t->up_kind = UploadKind::File;
      size = t->file_length;
    }
  } else if (auto* stream = std::get_if<BodyStreamPtr>(&request.body)) {
    if (!head && *stream) {
      t->up_kind = UploadKind::Stream;
      t->up_size = (*stream)->size_hint();
      size = t->up_size;
    } else if (!head && request.method != "GET") {
      t->up_kind = UploadKind::Memory;  // a missing stream is an empty body
      size = 0;
    }
  }

  if (head) {
    set(CURLOPT_NOBODY, 1L);
  } else if (t->up_kind == UploadKind::None) {
    set(CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    set(CURLOPT_INFILESIZE_LARGE, size ? static_cast<curl_off_t>(*size) : curl_off_t{-1});
    set(CURLOPT_READFUNCTION, &on_read);
    set(CURLOPT_READDATA, static_cast<void*>(t.get()));
    set(CURLOPT_SEEKFUNCTION, &on_seek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(t.get()));
  }
  if (!ok) return std::unexpected(not_sent("the transfer library refused an option"));
  return t;
}

// ---- coroutine side ------------------------------------------------------------------------------

Task<bool> cancelled_now() {
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Feeds a streamed request body to the transfer one chunk at a time: the next chunk is asked for
// only once curl has taken the previous one.
Task<void> pump(std::shared_ptr<Core> core, std::shared_ptr<Transfer> t, BodyStreamPtr body) {
  for (;;) {
    if (co_await cancelled_now()) co_return;
    std::expected<std::optional<std::string>, std::string> chunk;
    try {
      chunk = co_await body->next();
    } catch (const std::exception& e) {
      chunk = std::unexpected(std::string(e.what()));
    }
    if (co_await cancelled_now()) co_return;
    if (!chunk) {
      core->submit(FeedFailCmd{t, std::move(chunk.error())});
      co_return;
    }
    if (!*chunk) {
      core->submit(FeedEndCmd{t});
      co_return;
    }
    if ((*chunk)->empty()) continue;
    std::string data = std::move(**chunk);
    bool more = co_await core->feed(t, std::move(data));
    if (!more) co_return;
  }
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

class CurlBodyStream final : public BodyStream {
 public:
  CurlBodyStream(std::shared_ptr<Core> core, std::shared_ptr<Transfer> t, std::optional<std::uint64_t> size,
                 std::optional<std::string> whole)
      : core_(std::move(core)), t_(std::move(t)), size_(size), whole_(std::move(whole)) {}
  // A reader that leaves early takes the transfer down with it.
  ~CurlBodyStream() override {
    if (!ended_) core_->submit(CancelCmd{t_});
  }

  Task<std::expected<std::optional<std::string>, std::string>> next() override {
    if (failure_) co_return std::unexpected(*failure_);
    if (ended_) co_return std::optional<std::string>();
    if (whole_) {
      // The answer came whole with its head: its bytes (when there are any), then the end.
      std::string bytes = std::move(*whole_);
      whole_.reset();
      if (bytes.empty()) {
        ended_ = true;
        co_return std::optional<std::string>();
      }
      whole_done_ = true;
      co_return std::optional<std::string>(std::move(bytes));
    }
    if (whole_done_) {
      ended_ = true;
      co_return std::optional<std::string>();
    }
    if (co_await cancelled_now()) co_return fail(cancelled_error());
    ChunkResult r = co_await core_->read(t_);
    if (!r) co_return fail(r.error());
    if (!*r) ended_ = true;
    co_return std::move(*r);
  }

  std::optional<std::uint64_t> size_hint() const override { return size_; }

 private:
  std::unexpected<std::string> fail(const ClientError& e) {
    if (e.kind == ClientErrorKind::Cancelled) core_->submit(CancelCmd{t_});
    ended_ = true;
    failure_ = e.message;
    return std::unexpected(e.message);
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Transfer> t_;
  std::optional<std::uint64_t> size_;
  std::optional<std::string> whole_;
  bool whole_done_ = false;  // the whole answer was handed out: only its end is left
  bool ended_ = false;
  std::optional<std::string> failure_;
};

// Puts a request on the wire and feeds its streamed upload until its end; the answer is the caller's.
Task<std::expected<std::shared_ptr<Transfer>, ClientError>> start(std::shared_ptr<Core> core,
                                                                   std::shared_ptr<Transfer> t,
                                                                   ClientRequest& request) {
  BodyStreamPtr upload = std::get<BodyStreamPtr>(request.body);
  core->submit(StartCmd{t});
  co_await pump(core, t, std::move(upload));
  if (co_await cancelled_now()) {
    core->submit(CancelCmd{t});
    co_return std::unexpected(cancelled_error());
  }
  co_return t;
}

// A request with its whole body at hand is put on the wire together with the wait for its answer:
// one hand-over to the transfer thread instead of two.
// The client's transfer thread, and the transfers it drives on the lanes of the callers that run on
// one: a caller on a lane has its transfers moved by its own lane's loop.
struct Cores {
  std::shared_ptr<Core> thread;
  std::mutex mutex;
  std::vector<std::pair<const void*, std::shared_ptr<Core>>> lanes;  // under mutex
  bool closed = false;                                                // under mutex

  // The core for a caller whose coroutine runs on `ex` (and so, on a lane, on that lane's thread).
  std::shared_ptr<Core> for_caller(const Executor& ex) {
    const void* lane = lane_id(ex);
    if (!lane) return thread;
    std::lock_guard lock(mutex);
    if (closed) return thread;  // stopped: the request ends as cancelled
    for (auto& [id, core] : lanes) {
      if (id == lane) return core;
    }
    auto core = std::make_shared<Core>(thread->settings);
    if (!core->start_on_lane(ex)) return thread;
    lanes.emplace_back(lane, core);
    return core;
  }

  // Everything outstanding ends as cancelled: at once on the transfer thread, on a lane when the
  // lane gets to it.
  void close() {
    thread->stop();
    std::vector<std::pair<const void*, std::shared_ptr<Core>>> taken;
    {
      std::lock_guard lock(mutex);
      closed = true;
      taken.swap(lanes);
    }
    for (auto& [id, core] : taken) asio::post(*core->lane(), [core] { core->stop_on_lane(); });
  }

  HttpClientStats stats() {
    HttpClientStats s = thread->stats();
    std::lock_guard lock(mutex);
    for (auto& [id, core] : lanes) {
      HttpClientStats one = core->stats();
      s.transfers += one.transfers;
      s.max_stream_buffered = std::max(s.max_stream_buffered, one.max_stream_buffered);
    }
    return s;
  }
};

Task<std::expected<ClientResponse, ClientError>> send_on(std::shared_ptr<Cores> cores, ClientRequest request) {
  std::shared_ptr<Core> core = cores->for_caller(co_await asio::this_coro::executor);
  auto made = make_transfer(*core, request, true);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<Transfer> t = std::move(*made);
  if (co_await cancelled_now()) co_return std::unexpected(cancelled_error());
  if (t->up_kind == UploadKind::Stream) {
    auto started = co_await start(core, t, request);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return co_await core->done(std::move(*started));
  }
  co_return co_await core->start_and_done(std::move(t));
}

Task<std::expected<StreamedResponse, ClientError>> open_on(std::shared_ptr<Cores> cores,
                                                           ClientRequest request) {
  std::shared_ptr<Core> core = cores->for_caller(co_await asio::this_coro::executor);
  auto made = make_transfer(*core, request, false);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<Transfer> t = std::move(*made);
  if (co_await cancelled_now()) co_return std::unexpected(cancelled_error());
  HeadResult head;
  if (t->up_kind == UploadKind::Stream) {
    auto started = co_await start(core, t, request);
    if (!started) co_return std::unexpected(std::move(started.error()));
    head = co_await core->head(t);
  } else {
    head = co_await core->start_and_head(t);
  }
  if (!head) co_return std::unexpected(std::move(head.error()));
  StreamedResponse r;
  r.status = head->status;
  r.body = std::make_shared<CurlBodyStream>(core, std::move(t), content_length(head->headers),
                                            std::move(head->whole_body));
  r.headers = std::move(head->headers);
  co_return r;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::shared_ptr<Core> core) : cores_(std::make_shared<Cores>()) {
    cores_->thread = std::move(core);
  }
  ~CurlClient() override { cores_->close(); }

  const HttpClientSettings& settings() const override { return cores_->thread->settings; }
  Task<std::expected<ClientResponse, ClientError>> send(ClientRequest request) override {
    return send_on(cores_, std::move(request));
  }
  Task<std::expected<StreamedResponse, ClientError>> open(ClientRequest request) override {
    return open_on(cores_, std::move(request));
  }
  HttpClientStats stats() const override { return cores_->stats(); }

 private:
  std::shared_ptr<Cores> cores_;
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(HttpClientSettings settings) {
  if (!global_init()) return nullptr;
  auto core = std::make_shared<Core>(std::move(settings));
  if (!core->start()) return nullptr;
  return std::make_shared<CurlClient>(std::move(core));
}

}  // namespace q7::kernel
