// A SQLite file system that forwards to the platform's own and can be told to fail the way a full disk
// fails: the shared-memory file of the write-ahead log cannot grow, writes find no space, or a
// read-write opening of a database file is refused. While a FaultyVfs lives it is SQLite's default,
// so every connection the store opens goes through it.
#pragma once
#include <atomic>

namespace q7::sync::test {

struct Faults {
  std::atomic<bool> shm_full{false};           // xShmMap fails with SQLITE_IOERR_SHMSIZE
  std::atomic<bool> writes_full{false};        // xWrite fails with SQLITE_FULL
  std::atomic<bool> refuse_read_write{false};  // opening a main database read-write: SQLITE_CANTOPEN
  std::atomic<int> read_write_opens{0};        // read-write openings of a main database asked for
};

class FaultyVfs {
 public:
  FaultyVfs();
  ~FaultyVfs();
  FaultyVfs(const FaultyVfs&) = delete;
  FaultyVfs& operator=(const FaultyVfs&) = delete;

  Faults& faults();
};

}  // namespace q7::sync::test
