// Internal to the node client's sources: the transfer, its commands and the core that drives curl's
// multi handle on an Asio event loop. Not for other modules: it brings in curl and Asio.
#pragma once
#include "kernel/fs.h"
#include "kernel/http_client.h"

#include <curl/curl.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace q7::kernel::http_detail {

using Clock = std::chrono::steady_clock;

inline ClientError make_error(ClientErrorKind kind, std::string message, int code = 0, bool timed_out = false) {
  ClientError e;
  e.kind = kind;
  e.timed_out = timed_out;
  e.code = code;
  e.message = std::move(message);
  return e;
}

inline ClientError cancelled_error() {
  return make_error(ClientErrorKind::Cancelled, "request cancelled");
}

// Status line and headers of an answer; with the whole body when the answer had already ended well
// by then (a small answer usually has), which spares the reader a second round to the loop.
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
// does not run dry while the loop works on its behalf.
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
    // Moving out by construction leaves `handler_` empty.
    asio::post(work,
               [h = std::move(handler_), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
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

// One request on the wire. Built by the caller, then touched on the loop's strand alone.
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
// answer, in one command.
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


// Builds a transfer for `request` (caller's thread): its easy handle set up, its body taken over.
std::expected<std::shared_ptr<Transfer>, ClientError> make_transfer(Core& core, ClientRequest& request,
                                                                    bool collect_all);
// The caller's error for a transfer curl ended with `rc`.
ClientError classify(const Transfer& t, CURLcode rc);

// Owns the multi handle and every transfer on it. Everything it holds is touched on its strand alone:
// the caller's commands, the sockets curl names (gathered in one epoll set the loop watches) and curl's
// timer all arrive there. On a loop shared with the callers (the runtime's), a command from one of its
// threads runs at once on that thread when the strand is free, and a finished transfer resumes its
// coroutine through a post on the same loop: no thread is woken to hand a call over and back.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // Runs on a loop of its own, with a thread of its own ("q7-http").
  explicit Core(HttpClientSettings s);
  // Runs on `loop`, whose threads the caller runs.
  Core(HttpClientSettings s, asio::io_context& loop);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool start();
  // Whatever is still outstanding ends as cancelled. On a shared loop that still runs, from outside
  // the strand, this happens on the strand soon after; the core stays until then.
  void stop();

  void submit(Command cmd);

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
  Task<DoneResult> done(std::shared_ptr<Transfer> t) {
    DoneCmd cmd{t, {}, false};
    return initiate<DoneResult>(std::move(t), std::move(cmd));
  }
  Task<ChunkResult> read(std::shared_ptr<Transfer> t) {
    ReadCmd cmd{t, {}};
    return initiate<ChunkResult>(std::move(t), std::move(cmd));
  }

  // An easy handle for a new transfer: one a finished transfer left behind when there is one (its
  // options cleared, its buffers and the multi's connection to the node kept), else a new one.
  CURL* take_easy();

  HttpClientStats stats() const {
    HttpClientStats s;
    s.transfers = transfers_.load();
    s.max_stream_buffered = max_buffered_.load();
    return s;
  }

  // Something arrived for a waiting coroutine (from curl's callbacks): the round's end visits only
  // the transfers so marked, not every one on the wire.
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
  using Strand = asio::strand<asio::io_context::executor_type>;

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

  // Hands a command carrying the caller's completion to the strand.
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

  static void reject(Command& cmd);

  // All below on the strand.
  void handle(Command& cmd);
  void add(const std::shared_ptr<Transfer>& t);
  void finish(const std::shared_ptr<Transfer>& t, std::optional<ClientError> error);
  void deliver(const std::shared_ptr<Transfer>& t);
  void resume(const std::shared_ptr<Transfer>& t);
  void collect_done();
  void deliver_dirty();
  void expire_silent(Clock::time_point now);
  // The end of every round: curl's due time, finished transfers, waiting coroutines, the read
  // time-out, and the next wake-up.
  void settle();
  void run_due_timer();
  void arm_timer();
  void watch_sockets();
  // Hands curl what its sockets have.
  void drain_sockets();
  void teardown();
  // Keeps a finished transfer's easy handle for the next one, up to a bound.
  void recycle_easy(CURL* e);
  static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void* socket_user);
  static int on_timer(CURLM* multi, long timeout_ms, void* user);

  std::unique_ptr<asio::io_context> own_loop_;  // none on a shared loop
  asio::io_context& loop_;
  Strand strand_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> own_work_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};

  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;  // owned by `watch_` once it is built
  std::optional<asio::posix::stream_descriptor> watch_;  // the epoll set, readable when a socket moved
  asio::steady_timer wake_timer_;
  std::optional<Clock::time_point> wake_armed_;  // when the pending wake-up falls, if one is pending
  std::uint64_t wake_generation_ = 0;
  std::optional<Clock::time_point> timer_;  // when curl next wants time
  bool torn_down_ = false;

  std::mutex spare_mutex_;
  std::vector<CURL*> spare_easy_;  // under spare_mutex_

  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> scratch_;
  std::vector<CURL*> dirty_;  // easy handles of the transfers marked dirty, maybe finished since
  std::vector<CURL*> dirty_taken_;
  // No transfer's silence can run out before this; the read time-outs are looked at only then.
  Clock::time_point silence_check_at_{};
  std::atomic<std::size_t> transfers_{0};
  std::atomic<std::size_t> max_buffered_{0};
};

}  // namespace q7::kernel::http_detail
