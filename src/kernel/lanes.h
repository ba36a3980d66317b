// Single-threaded loops ("lanes") for work whose steps should stay on one thread, such as the
// loopback server's connections. Each lane is an io_context of its own run by one thread: a completion
// posted to it from another thread (the node client's transfer thread, the blocking pool) wakes exactly
// that thread, and the steps in between run there without a hand-over. On the runtime's shared
// io_context every queued handler wakes another idle worker to carry on, which for a forwarded call
// cost a dozen thread switches.
//
// A lane's executor needs no strand: nothing on it ever runs beside anything else on it, so the
// cancellation race of a multi-threaded io_context cannot happen there either. Nothing run on a lane
// may block its thread (blocking work goes through `blocking`, as everywhere).
#pragma once
#include "task.h"

#include <functional>
#include <memory>

namespace q7::kernel {

class Lanes {
 public:
  // `count` 0 means as many as the CPUs the process may run on (at least 2).
  explicit Lanes(unsigned count = 0);
  ~Lanes();  // stops the lanes, joins their threads and waits for their blocking jobs to hand back
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Starts the lane threads (named "q7-lane"); returns at once. Until `stop` they keep running even
  // when no work is queued.
  void start();
  // Lanes return as soon as their current handler ends.
  void stop();
  void join();

  unsigned size() const;
  // The executor of lane `i` (modulo the count).
  Executor executor(unsigned i);
  // The executor of the next lane in turn: work spread over the lanes one piece after another.
  Executor next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs `fn` on `ex` from a thread that does not run it (a transfer thread, a blocking job). On a
// lane's own executor it goes through the lane's inbox, whose wake-up costs the lane one thread switch
// where Asio's post costs two; on any other executor (a strand among them) it is `asio::post`.
void post_from_outside(const Executor& ex, std::move_only_function<void()> fn);

// The lane whose own executor `ex` is (the same value for every executor of that lane), or none: for
// state kept per lane, such as the node client's transfers driven on the lane's loop.
const void* lane_id(const Executor& ex);

}  // namespace q7::kernel
