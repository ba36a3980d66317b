// How the scheduler treats the calling thread. A thread that sleeps between short pieces of work (a
// runtime worker answering requests) and wakes on a core busy with a long job waits, with the usual
// slice, until that job's slice has run out: milliseconds. A short slice lets it take the core at once;
// it gets no more CPU time for it. It still waits now and then (some wake-ups in a thousand during a
// first sync): having just run, the worker is not yet due against a job of equal weight, and the switch
// then waits for the next timer tick. Less weight for the job's thread makes the worker due sooner. New
// threads inherit slice and weight from the thread that starts them.
#pragma once

namespace q7::kernel {

// Kernels that do not know the request keep the usual slice; nothing else about the thread changes.
void ask_for_short_time_slices();
void ask_for_usual_time_slices();

// Gives the calling thread less weight than the program's other threads (a higher nice value): on a
// shared core it gets a smaller share, never none, and a thread of usual weight woken there runs
// first. An ordinary user cannot take the weight back, so only a thread that serves such work alone
// for the rest of its life may call it.
void take_less_weight();

// Bulk work gives way to the program's clients. A client's request wakes the loopback server's
// thread on the client's own core, where it runs at once and leaves the client waiting to run again;
// once it has answered, the scheduler may pick a bulk thread also waiting there before the client,
// and that thread keeps the core until the next timer tick (4 ms at 250 Hz) whatever its weight or
// slice. Less weight does not help here: the client, having just run, is not yet due. So the server
// notes every answer it writes (`note_answer_written`), and bulk work calls `give_way` between small
// steps (a few hundred SQLite instructions, one entity): while answers are being written, a thread
// that took less weight (`take_less_weight`) offers its core every 100 µs — only a core an answer was
// written on lately, where a client may wait; a system call that costs little when nobody else waits
// for it. Otherwise, and on every other thread, `give_way` returns at once.
//
// It also keeps off the client's cores while a client is at work. A bulk thread that woke on the
// client's core (idle between two requests) is still waiting there when the client's next request
// wakes the server's thread, and the scheduler then sends the server's thread to another core — one
// that is usually asleep, and waking it and waking the client back from there costs tens to hundreds
// of microseconds on a virtual machine, more than the answer itself. So every 500 µs a bulk thread
// narrows the cores it may run on to those no answer was written on lately (`cores_for_bulk`), and
// takes all of its own back once no client is at work, or while those cores have no room for it
// (`CoreRoom`). The rules themselves are in bulk_placement.h.
void note_answer_written();
void give_way();

// While a thread holds something a client's request may need (a store's write lock), `give_way`
// does nothing: offering the core then would only make the request wait longer for the lock.
class NoGivingWay {
 public:
  NoGivingWay();
  ~NoGivingWay();
  NoGivingWay(const NoGivingWay&) = delete;
  NoGivingWay& operator=(const NoGivingWay&) = delete;
};

// Whether the calling thread took less weight (its long work gives way, and threads it starts are
// started for it by a thread of usual weight).
bool gives_way();

}  // namespace q7::kernel
