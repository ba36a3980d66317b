// Inside the node client (for its two halves only): a transfer, the commands that reach the driver of
// curl's multi handle, and that driver. The driver runs either on a thread of its own ("q7-http"),
// which coroutines reach through a command queue and which answers them by posting completions to
// each caller's own executor, or on a lane, whose own reactor waits on curl's sockets beside the
// loopback connections and whose callers it answers on the same thread. Everything a transfer holds
// is touched by the driver alone once the transfer has been handed over, so the callbacks need no
// locks.
#pragma once
#include "kernel/fs.h"
#include "kernel/http_client.h"
#include "kernel/lanes.h"
#include "node_client/socket_waits.h"

#include <curl/curl.h>
#include <unistd.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace q7::node_client {

// The kernel's HTTP values this client speaks in.
using kernel::Body;
using kernel::BodyStream;
using kernel::BodyStreamPtr;
using kernel::ClientError;
using kernel::ClientErrorKind;
using kernel::ClientRequest;
using kernel::ClientResponse;
using kernel::Executor;
using kernel::FileBody;
using kernel::kStreamAheadLimit;
using kernel::lane_id;
using kernel::post_from_outside;
using kernel::Header;
using kernel::Headers;
using kernel::HttpClient;
using kernel::HttpClientSettings;
using kernel::HttpClientStats;
using kernel::StreamedResponse;
using kernel::Task;
namespace fs = kernel::fs;
namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

inline ClientError make_error(ClientErrorKind kind, std::string message, int code = 0, bool timed_out = false) {
  ClientError e;
  e.kind = kind;
  e.timed_out = timed_out;
  e.code = code;
  e.message = std::move(message);
  return e;
}

// The body size an answer's head announces: its Content-Length, unless a transfer coding frames it.
std::optional<std::uint64_t> content_length(const Headers& headers);

inline ClientError cancelled_error() {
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

// Completions gathered while a lane's driver handles an event of its own (one of curl's sockets
// became ready, curl's time came, a pass was asked for): a caller waiting on that same lane is resumed
// right after the driver's pass instead of through a post, which would cost the lane one more turn of
// its reactor (a system call) between the node's answer and the caller's next step. Never open while a
// caller hands a command over on the lane: resuming callers from inside that hand-over (the answer
// already there) measured slower than the post, so its own step goes on untouched, as without it.
class LaneResumes {
 public:
  LaneResumes() : outer_(current_) { current_ = this; }
  // Left without `resume` (an exception on its way): what was gathered is posted, as it would have
  // been without the gathering.
  ~LaneResumes();
  LaneResumes(const LaneResumes&) = delete;
  LaneResumes& operator=(const LaneResumes&) = delete;

  // Closes the gathering, then resumes what it took, in order. Should one of them throw, the rest
  // are posted and the exception goes on as from any handler of the lane.
  void resume();

  // Takes `fn` when a gathering is open on this thread and `ex` belongs to the io_context running
  // here (the lane's own); else leaves it to the caller.
  template <class F>
  static bool take(const asio::any_io_executor& ex, F& fn) {
    LaneResumes* r = current_;
    if (!r || !runs_here(ex)) return false;
    r->taken_.emplace_back(ex, std::move(fn));
    return true;
  }

 private:
  static bool runs_here(const asio::any_io_executor& ex);
  void close();

  LaneResumes* outer_;
  bool closed_ = false;
  std::vector<std::pair<asio::any_io_executor, std::move_only_function<void()>>> taken_;
  static thread_local LaneResumes* current_;
};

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
    std::move_only_function<void()> fn = [h = std::move(handler_), v = std::move(value), work]() mutable {
      std::move(h)(std::move(v));
    };
    if (LaneResumes::take(work, fn)) return;
    post_from_outside(work, std::move(fn));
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
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An easy handle waiting for its next transfer. `configured`: it still holds the options every
// transfer of its client sets alike (its last transfer was a plain GET, which changes nothing else),
// so the next one sets only its own.
struct SpareEasy {
  CURL* easy = nullptr;
  bool configured = false;
  // The parsed URL its last transfer was given, if any, and that URL's node part: the next transfer
  // to the same node sets only its own path and query in it.
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::string url_origin;
};

using Fd = fs::UniqueFd;

class Core;

enum class UploadKind { None, Memory, File, Stream };
enum class TransferState { Created, Running, Finished };

// One request on the wire. Built by the caller, then owned by the transfer thread.
struct Transfer {
  Core* core = nullptr;
  std::unique_ptr<CURL, EasyDeleter> easy;
  // Shared with the client's copy of the last list built, which the next request with the same
  // header lines sends again.
  std::shared_ptr<curl_slist> header_list;
  // The URL as a parsed handle, when it was given so (curl reads it, and does not copy it, while
  // the transfer runs), and its node part; both go back with the handle.
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::string url_origin;
  // A GET without a body, whose handle keeps the client's common options for the next transfer.
  bool plain = false;
  // The connection curl chose had bytes waiting on it: the request, not yet sent, goes again on a new
  // one (`retried`), once.
  bool stale_connection = false;
  bool retried = false;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the connection the request went out on
  // What curl held as its last socket error when the request last began to leave (one of a connection
  // it failed to make first, or of an attempt it made again by itself): curl never clears it, so only
  // a new one says a connection failed under this very request.
  long socket_errno_before = 0;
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
  // A status line may come next: nothing of the answer yet, or an interim answer just ended. Anywhere
  // else a line that reads as one begins no answer curl would take.
  bool status_due = true;
  bool chunked = false;  // the head said its body comes in chunks, which curl decodes
  std::size_t head_bytes = 0;  // of every head line so far: interim answers' and trailers too
  // Why the node's answer cannot be read (a head past the limit, a second head after one handed out):
  // the transfer was ended for it, and the caller is told the answer came but is not read.
  std::string unreadable;
  bool head_handed = false;  // the head went to a caller who reads the body as it comes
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

// Curl callbacks (on the transfer's driver only; callbacks.cpp).
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user);
int on_seek(void* user, curl_off_t offset, int origin);
int on_prereq(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port);
// What a transfer that ended with `rc` means for its caller.
ClientError classify(const Transfer& t, CURLcode rc);

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(HttpClientSettings s);
  ~Core();

  bool start() {
    if (!open_multi(true)) return false;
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
  // lane's reactor waits on curl's sockets itself, in the same wait as its loopback connections, and
  // the caller's coroutine resumes on the same thread as the transfer moves, without a hand-over
  // either way.
  bool start_on_lane(Executor lane);

  // Ends a lane's transfers as cancelled (on the lane).
  void stop_on_lane();
  const Executor* lane() const;

  // Curl opens and closes its connections through these (the transfer's options name them): a lane
  // knows so exactly how long a socket number is curl's and may keep it registered with its reactor
  // from one request to the next, and a connection that carried an answer is known until it closes.
  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* user, curl_socket_t s);
  // The connection curl is about to send a request on, found by its ends (curl names those, not its
  // socket); CURL_SOCKET_BAD when it is not one curl opened through `on_open_socket`. Driver only.
  curl_socket_t connection_of(std::string_view peer_ip, long peer_port, long local_port);
  // Whether the connection carried a whole answer before: only such a one can hold bytes no request of
  // ours asked for when curl takes it for the next.
  void note_carried(curl_socket_t s);
  bool carried(curl_socket_t s) const;

  // `own_set`: the transfer thread's own set of sockets and its wake-up (a lane has its reactor).
  bool open_multi(bool own_set) {
    if (own_set) {
      waits_ = std::make_unique<SocketWaits>();
      if (!waits_->ready()) return false;
    }
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
    // The connections a burst of calls opened stay for the next burst. Left to itself curl keeps four
    // per transfer in progress, so whenever the calls thin out for a moment it closes some, and the
    // next calls wait for new connections to the node.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, long{64});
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
      for (const SpareEasy& e : spare_easy_) curl_easy_cleanup(e.easy);
      spare_easy_.clear();
      last_header_list_.reset();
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
      // The caller runs on the lane: the command is taken at once, unless the lane is in the middle
      // of a pass, which takes it before it ends. Nobody needs waking either way.
      take_on_lane();
      return;
    }
    // Rung after letting go of the lock: the woken thread takes the lock at once, and would otherwise
    // sleep again on it until this thread had let go. A lane driven from another thread (a stream
    // dropped or a cancellation emitted there) is sent a pass through its inbox.
    if (first) {
      if (lane_) {
        post_from_outside(*lane(), [self = shared_from_this()] {
          LaneResumes resumes;
          self->lane_pass();
          resumes.resume();
        });
      } else {
        wake();
      }
    }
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
  // buffers and the multi's connection to the node kept), else a new one.
  SpareEasy take_easy() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_easy_.empty()) {
        SpareEasy e = std::move(spare_easy_.back());
        spare_easy_.pop_back();
        return e;
      }
    }
    SpareEasy fresh;
    fresh.easy = curl_easy_init();
    return fresh;
  }

  // The header list for these lines (`text`: the lines, each ended by a newline): the one the last
  // request sent when its lines were the same, else `build()`'s, kept for the next request.
  template <class Build>
  std::shared_ptr<curl_slist> header_list_for(const std::string& text, Build build) {
    {
      std::lock_guard lock(mutex_);
      if (last_header_list_ && last_header_text_ == text) return last_header_list_;
    }
    std::shared_ptr<curl_slist> list(build(), SlistDeleter{});
    if (!list) return list;
    std::lock_guard lock(mutex_);
    last_header_text_ = text;
    last_header_list_ = list;
    return list;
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
    // In this order: a transfer counted off the wire is counted as handing over already.
    s.transfers = transfers_.load();
    s.handing_over = handing_over_.load();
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

  // The time of the curl call in progress: its callbacks stamp their transfer's activity with it (one
  // clock read per call instead of one per header line or piece); outside one, now.
  Clock::time_point moment() const { return moment_ ? *moment_ : Clock::now(); }
  // Holds the time of one curl call for its callbacks.
  class Moment {
   public:
    explicit Moment(Core& core, Clock::time_point at = Clock::now()) : core_(core), outer_(core.moment_) {
      core.moment_ = at;
    }
    ~Moment() { core_.moment_ = outer_; }
    Moment(const Moment&) = delete;
    Moment& operator=(const Moment&) = delete;

   private:
    Core& core_;
    std::optional<Clock::time_point> outer_;
  };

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
  void take_on_lane();
  bool on_lane_thread() const;
  void handle(Command& cmd);
  void add(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<ClientError> error);
  void deliver(const std::shared_ptr<Transfer>& t);
  void resume(const std::shared_ptr<Transfer>& t);
  void collect_done();
  void send_again(const std::shared_ptr<Transfer>& t);
  void deliver_dirty();
  void expire_silent(Clock::time_point now);
  int next_wait_ms(Clock::time_point now);
  void wake() {
    if (waits_) waits_->wake();
  }
  void run_due_timer();
  // On a lane: curl's wish for socket `s`, the waits it needs, and a socket that became ready.
  struct LaneSocket;
  int lane_socket(curl_socket_t s, int what);
  void lane_arm(const std::shared_ptr<LaneSocket>& s);
  // The socket's registration with the lane's reactor made anew (reading only); none when the
  // socket is watched through a copy instead.
  std::shared_ptr<LaneSocket> lane_register_again(const std::shared_ptr<LaneSocket>& s);
  void lane_ready(const std::shared_ptr<LaneSocket>& s, int flag, const boost::system::error_code& ec);
  void lane_drop(curl_socket_t s);
  // Waits up to `wait_ms` for the sockets and the wake-up and hands curl what moved; the number of
  // events taken.
  int wait_sockets(int wait_ms);
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void* socket_user);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);

  // Keeps a finished transfer's easy handle for the next one, up to a bound (transfer thread); with
  // its common options when `plain`.
  void recycle_easy(CURL* e, bool plain, std::unique_ptr<CURLU, UrlDeleter> url, std::string url_origin);

  CURLM* multi_ = nullptr;
  std::unique_ptr<SocketWaits> waits_;  // the transfer thread's; none on a lane
  std::optional<Clock::time_point> timer_;  // when curl next wants time (transfer thread)
  std::optional<Clock::time_point> moment_;  // see `moment` (transfer thread)
  std::mutex mutex_;
  std::vector<SpareEasy> spare_easy_;  // under mutex_
  std::string last_header_text_;               // under mutex_
  std::shared_ptr<curl_slist> last_header_list_;  // under mutex_
  std::vector<Command> queue_;
  bool stopped_ = false;
  std::thread thread_;
  // Transfer thread only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> scratch_;
  // The connections curl opened, from their opening to their closing (driver only).
  struct Connection {
    std::optional<SocketEnds> ends;  // once known
    bool carried = false;
  };
  std::unordered_map<curl_socket_t, Connection> connections_;
  std::vector<CURL*> dirty_;  // easy handles of the transfers marked dirty, maybe finished since
  std::vector<CURL*> dirty_taken_;
  // No transfer's silence can run out before this; the read time-outs are looked at only then.
  Clock::time_point silence_check_at_{};
  std::atomic<std::size_t> transfers_{0};
  std::atomic<std::size_t> handing_over_{0};
  std::atomic<std::size_t> max_buffered_{0};
  // On a lane: the lane's waits for the socket set and for curl's time (lane thread only).
  struct LaneDriver;
  std::unique_ptr<LaneDriver> lane_;
};

}  // namespace q7::node_client
