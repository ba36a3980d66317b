/*
 * Puts a layer between SQLite and its default file system and makes chosen calls fail. The
 * constructor registers g_vfs as the default; x_open then wraps a file in a File, whose calls go
 * through g_methods and on to the real one. Openings, writes and shared-memory mapping look at
 * g_faults first, reads at the set of armed pages. To arm reads, a Side connection writes the log
 * back, asks SQLite which pages belong to the table or rows, and arm publishes them. All this
 * state is global to the process, so the constructor resets it and only one FaultyVfs may live at
 * a time.
 */
#include "faulty_vfs.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace q7::sync::test {
namespace {

// The default file system found by the constructor. SQLite owns it; it is only borrowed here and
// made the default again by the destructor.
sqlite3_vfs* g_real = nullptr;
Faults g_faults;
// SQLite keeps a pointer to a registered file system rather than a copy, so this must have static
// storage.
sqlite3_vfs g_vfs;
sqlite3_io_methods g_methods;

// SQLite allocates szOsFile bytes for each file and sees only the sqlite3_file at the front, so
// base must stay the first member for the casts to hold. The real file's own structure lies
// directly behind this one in the same block, and real points to it.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  bool main_db;
};

// The pages (numbered from 1) of the main database files that fail to read, and their size.
std::mutex g_pages_mutex;
std::set<sqlite3_int64> g_failing_pages;
sqlite3_int64 g_page_size = 0;
// Checked before the mutex is taken, so reads cost no lock while nothing is armed.
std::atomic<bool> g_reads_failing{false};

// Turns the offset at which a read starts into a page number. With pages of 4096 bytes, offset 0
// is page 1 and offset 8192 is 8192 / 4096 + 1 = page 3. The test for a positive size comes first
// and guards the division, as heal_reads may have set it to 0 since the flag was read.
bool page_fails(sqlite3_int64 offset) {
  if (!g_reads_failing) return false;
  const std::lock_guard lock(g_pages_mutex);
  return g_page_size > 0 && g_failing_pages.contains(offset / g_page_size + 1);
}

sqlite3_file* real_of(sqlite3_file* f) {
  return reinterpret_cast<File*>(f)->real;
}

// Closes only the real file. The memory of both structures belongs to SQLite, so nothing is freed
// here.
int x_close(sqlite3_file* f) {
  return real_of(f)->pMethods->xClose(real_of(f));
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  // Logs and journals lay out their content differently, so an offset in them is no page number;
  // only main database files are matched against the set.
  if (reinterpret_cast<File*>(f)->main_db && page_fails(off)) return SQLITE_IOERR_READ;
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
// Applies to every kind of file, the log and journals included. A refused write reaches neither
// the counter nor the real file.
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (g_faults.writes_full) return SQLITE_FULL;
  // Takes one write from the allowance without a lock. With writes_left at 2, two writes pass (2
  // to 1, 1 to 0) and the third gets SQLITE_FULL, leaving the value at 0. A negative value skips
  // the loop. When another thread changes the value first, the exchange reloads left and the loop
  // checks it again, so the allowance is not spent twice.
  for (int left = g_faults.writes_left.load(); left >= 0;) {
    if (left == 0) return SQLITE_FULL;
    if (g_faults.writes_left.compare_exchange_weak(left, left - 1)) break;
  }
  ++g_faults.writes;
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int x_lock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
  return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int x_device(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  // Fails whatever extend says, so mapping a region that already exists is refused as well.
  if (g_faults.shm_full) return SQLITE_IOERR_SHMSIZE;
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int x_shm_unmap(sqlite3_file* f, int del) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), del);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  // SQLite calls xClose on a file after a failed open only if pMethods is set. It stays null until
  // the real open has succeeded, so the early returns below leave nothing for SQLite to close.
  file->base.pMethods = nullptr;
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  if ((flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_READWRITE)) {
    // Counted before the refusal, so refused openings are included.
    ++g_faults.read_write_opens;
    if (g_faults.refuse_read_write) return SQLITE_CANTOPEN;
  }
  // Cleared so that, after a failed real open, a non-null pMethods can only have been set by that
  // open.
  std::memset(file->real, 0, static_cast<std::size_t>(g_real->szOsFile));
  int rc = g_real->xOpen(g_real, name, file->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite sees a null pMethods in the wrapper and will not close it, so a real file that asks
    // to be closed after a failed open must be closed here.
    if (file->real->pMethods) file->real->pMethods->xClose(file->real);
    return rc;
  }
  file->base.pMethods = &g_methods;
  return SQLITE_OK;
}

// This and the functions below pass g_real instead of the file system they were called with,
// because the real functions expect their own structure.
int x_delete(sqlite3_vfs*, const char* name, int sync) {
  return g_real->xDelete(g_real, name, sync);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) {
  return g_real->xDlOpen(g_real, name);
}
void x_dl_error(sqlite3_vfs*, int n, char* out) {
  g_real->xDlError(g_real, n, out);
}
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return g_real->xDlSym(g_real, h, sym);
}
void x_dl_close(sqlite3_vfs*, void* h) {
  g_real->xDlClose(g_real, h);
}
int x_randomness(sqlite3_vfs*, int n, char* out) {
  return g_real->xRandomness(g_real, n, out);
}
int x_sleep(sqlite3_vfs*, int us) {
  return g_real->xSleep(g_real, us);
}
int x_current_time(sqlite3_vfs*, double* out) {
  return g_real->xCurrentTime(g_real, out);
}
int x_last_error(sqlite3_vfs*, int n, char* out) {
  return g_real->xGetLastError(g_real, n, out);
}
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

FaultyVfs::FaultyVfs() {
  // Registers the built-in file systems, without which the search for the default could find
  // nothing.
  if (sqlite3_initialize() != SQLITE_OK) throw std::runtime_error("sqlite3_initialize");
  // Must come before g_vfs is registered: afterwards the default would be g_vfs itself, and every
  // forwarded call would come back here.
  g_real = sqlite3_vfs_find(nullptr);
  if (!g_real) throw std::runtime_error("no default sqlite vfs");
  // g_faults outlives each FaultyVfs, so settings and counts of an earlier test are wiped.
  g_faults.shm_full = false;
  g_faults.writes_full = false;
  g_faults.writes_left = -1;
  g_faults.writes = 0;
  g_faults.refuse_read_write = false;
  g_faults.read_write_opens = 0;
  heal_reads();

  g_methods = sqlite3_io_methods{};
  // Version 3 tells SQLite that the shared-memory and the fetch methods are both present. They
  // forward without a check, so the real file must offer them too.
  g_methods.iVersion = 3;
  g_methods.xClose = x_close;
  g_methods.xRead = x_read;
  g_methods.xWrite = x_write;
  g_methods.xTruncate = x_truncate;
  g_methods.xSync = x_sync;
  g_methods.xFileSize = x_file_size;
  g_methods.xLock = x_lock;
  g_methods.xUnlock = x_unlock;
  g_methods.xCheckReservedLock = x_check_reserved;
  g_methods.xFileControl = x_file_control;
  g_methods.xSectorSize = x_sector_size;
  g_methods.xDeviceCharacteristics = x_device;
  g_methods.xShmMap = x_shm_map;
  g_methods.xShmLock = x_shm_lock;
  g_methods.xShmBarrier = x_shm_barrier;
  g_methods.xShmUnmap = x_shm_unmap;
  g_methods.xFetch = x_fetch;
  g_methods.xUnfetch = x_unfetch;

  g_vfs = sqlite3_vfs{};
  // Version 2 is the one that adds xCurrentTimeInt64; the system call methods of version 3 are not
  // offered.
  g_vfs.iVersion = 2;
  // Room for the wrapper and the real file's structure behind it, as x_open lays them out.
  g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_real->szOsFile;
  g_vfs.mxPathname = g_real->mxPathname;
  g_vfs.zName = "q7-faulty";
  g_vfs.xOpen = x_open;
  g_vfs.xDelete = x_delete;
  g_vfs.xAccess = x_access;
  g_vfs.xFullPathname = x_full_pathname;
  g_vfs.xDlOpen = x_dl_open;
  g_vfs.xDlError = x_dl_error;
  g_vfs.xDlSym = x_dl_sym;
  g_vfs.xDlClose = x_dl_close;
  g_vfs.xRandomness = x_randomness;
  g_vfs.xSleep = x_sleep;
  g_vfs.xCurrentTime = x_current_time;
  g_vfs.xGetLastError = x_last_error;
  g_vfs.xCurrentTimeInt64 = x_current_time64;
  if (sqlite3_vfs_register(&g_vfs, 1) != SQLITE_OK) throw std::runtime_error("sqlite3_vfs_register");
}

// Registering g_real a second time is allowed and only makes it the default again.
FaultyVfs::~FaultyVfs() {
  heal_reads();
  sqlite3_vfs_unregister(&g_vfs);
  sqlite3_vfs_register(g_real, 1);
}

Faults& FaultyVfs::faults() {
  return g_faults;
}

namespace {

// A connection of the test's own to the database file, closed when it goes.
class Side {
 public:
  // No file system is named, so this connection too goes through the default. While a FaultyVfs
  // lives, its opening counts in read_write_opens, its writes count in writes, and armed faults
  // hit it as well.
  explicit Side(const std::filesystem::path& db) {
    if (sqlite3_open_v2(db.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("open");
    sqlite3_busy_timeout(conn_, 5000);
  }
  ~Side() { sqlite3_close(conn_); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  void exec(const std::string& sql) {
    if (sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  // The first column of each row of a query with one text parameter.
  std::set<sqlite3_int64> numbers(const char* sql, std::string_view param) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn_, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sql);
    if (sqlite3_bind_parameter_count(stmt) > 0)
      sqlite3_bind_text(stmt, 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
    std::set<sqlite3_int64> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) out.insert(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }
  // Writes the log back into the file and empties it; every other connection then drops the pages it
  // kept and reads the file again.
  void write_back() {
    // Leaves no table behind but commits changes, so that other connections find the database
    // changed at their next read.
    exec("CREATE TABLE q7_fault_mark(x); DROP TABLE q7_fault_mark;");
    // TRUNCATE waits for other readers and writers under the busy timeout. A test that keeps a
    // read transaction open elsewhere gets an exception after about five seconds.
    if (sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
      fail("checkpoint");
  }
  sqlite3_int64 page_size() {
    auto sizes = numbers("PRAGMA page_size", {});
    if (sizes.empty()) fail("page size");
    return *sizes.begin();
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("faulty vfs: " + what + ": " + sqlite3_errmsg(conn_));
  }
  sqlite3* conn_ = nullptr;
};

// Replaces the earlier set, so arming a second table makes the first readable again. An empty set
// throws, so a misspelt table name stops the test instead of letting it run without a fault. The
// flag is raised last, when pages and size already match.
void arm(std::set<sqlite3_int64> pages, sqlite3_int64 page_size, std::string_view what) {
  if (pages.empty() || page_size <= 0) throw std::runtime_error("faulty vfs: no pages of " + std::string(what));
  const std::lock_guard lock(g_pages_mutex);
  g_failing_pages = std::move(pages);
  g_page_size = page_size;
  g_reads_failing = true;
}

}  // namespace

void FaultyVfs::fail_reads_of(const std::filesystem::path& db, std::string_view table) {
  Side side(db);
  side.write_back();
  // dbstat lists pages under the name of the tree they belong to, and an index is a tree of its
  // own, so the names of the table's indexes are looked up too. The pages are picked once; those
  // the table gains later are not among them.
  auto pages = side.numbers(
      "SELECT pageno FROM dbstat WHERE name=?1 OR name IN "
      "(SELECT name FROM sqlite_schema WHERE type='index' AND tbl_name=?1)",
      table);
  arm(std::move(pages), side.page_size(), table);
}

void FaultyVfs::fail_reads_of_rows(const std::filesystem::path& db, std::string_view table,
                                   std::string_view column, std::string_view where) {
  Side side(db);
  constexpr const char* kOverflow = "SELECT pageno FROM dbstat WHERE name=?1 AND pagetype='overflow'";
  // Overflow pages already in use before the padding, so that other rows with large values stay
  // readable.
  const auto before = side.numbers(kOverflow, table);
  const std::string t(table), c(column);
  // With pages of 4096 bytes this appends 12288 blanks, more than one page can hold, so the value
  // must spill into overflow pages. A NULL column stays NULL under || and gains none.
  side.exec("UPDATE " + t + " SET " + c + "=" + c + "||printf('%*s', 3*" + std::to_string(side.page_size()) +
            ", '') WHERE " + std::string(where));
  // Until the log is written back, the padded rows would be read from it and not from the main
  // file, where reads can fail.
  side.write_back();
  // Keeps only what the padding added: with {7} before and {7, 12, 13} after, pages 12 and 13 are
  // armed.
  std::set<sqlite3_int64> pages;
  for (auto page : side.numbers(kOverflow, table)) {
    if (!before.contains(page)) pages.insert(page);
  }
  arm(std::move(pages), side.page_size(), where);
}

void FaultyVfs::heal_reads() {
  // Lowered before the lock, so new reads pass at once without waiting for the set to be cleared.
  g_reads_failing = false;
  const std::lock_guard lock(g_pages_mutex);
  g_failing_pages.clear();
  g_page_size = 0;
}

}  // namespace q7::sync::test
