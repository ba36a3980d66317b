// A SQLite file system that forwards to the platform's own and can be told to fail the way a full disk
// fails: the shared-memory file of the write-ahead log cannot grow, writes find no space, or a
// read-write opening of a database file is refused; or the way a failing device fails: the pages
// of one table cannot be read. While a FaultyVfs lives it is SQLite's default, so every connection
// the store opens goes through it.
#pragma once
#include <atomic>
#include <filesystem>
#include <string_view>

namespace q7::sync::test {

struct Faults {
  std::atomic<bool> shm_full{false};           // xShmMap fails with SQLITE_IOERR_SHMSIZE
  std::atomic<bool> writes_full{false};        // xWrite fails with SQLITE_FULL
  std::atomic<int> writes_left{-1};            // when not negative: that many more writes go through, then full
  std::atomic<int> writes{0};                  // writes that went through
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

  // From now on every read of a page that holds the table or one of its indexes in the database file
  // fails with SQLITE_IOERR_READ, on every connection. The write-ahead log is first written back into
  // the file from a connection of its own, which also makes every other connection forget the pages
  // it kept, so the table's next read goes to the file.
  void fail_reads_of(const std::filesystem::path& db, std::string_view table);
  // The same for single rows: the text column of the rows that `where` selects is padded with
  // trailing blanks (JSON stays the same value) until it needs pages of its own, and reading those
  // pages fails, so only a read that reaches one of these rows' larger columns fails.
  void fail_reads_of_rows(const std::filesystem::path& db, std::string_view table, std::string_view column,
                          std::string_view where);
  // Every page reads again.
  void heal_reads();
};

}  // namespace q7::sync::test
