#include "kernel/db_give_way.h"

#include "kernel/time_slice.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>

namespace q7::kernel::db {
namespace {

constexpr const char* kName = "q7-give-way";

// The write-ahead log gets every frame as two writes: its 24-byte header, then its page right after
// it (the log's own 32-byte header likewise comes before the first frame). Each write is a system
// call, and a first sync writes some hundred thousand frames; so a small write to the log is held
// here and goes out with the write that continues it, one call per frame. Any other call on that file
// (a read, a sync, its size, a lock, closing it) writes what is held first, so nothing but the number
// of calls changes: a failure of the held part is reported by the call that wrote it.
constexpr int kHeldMost = 32;

// One open file: SQLite's header, then the file of the layer below (allocated apart, since that
// layer's size is only known when the file is opened).
struct File {
  sqlite3_file base;
  sqlite3_file* below;
  // Set for a write-ahead log: small writes are held as told above.
  bool holds_small_writes;
  // The held write: `held_size` bytes (0: none) at `held_at`.
  int held_size;
  sqlite3_int64 held_at;
  unsigned char held[kHeldMost];
  // Where a held write and the one continuing it are put together; grown as needed, freed on close.
  unsigned char* joined;
  int joined_size;
};

sqlite3_file* below(sqlite3_file* f) {
  return reinterpret_cast<File*>(f)->below;
}
const sqlite3_io_methods& methods_below(sqlite3_file* f) {
  return *below(f)->pMethods;
}

// The layer below every call that is not about one file: the default file layer of the moment.
sqlite3_vfs* vfs_below() {
  return sqlite3_vfs_find(nullptr);
}

File& file_of(sqlite3_file* f) {
  return *reinterpret_cast<File*>(f);
}

// Writes the held write, if any; SQLite's code for a failed write otherwise.
int write_held(sqlite3_file* f) {
  File& file = file_of(f);
  if (file.held_size == 0) return SQLITE_OK;
  const int n = file.held_size;
  file.held_size = 0;
  return methods_below(f).xWrite(below(f), file.held, n, file.held_at);
}

int x_close(sqlite3_file* f) {
  const int held = write_held(f);
  const int rc = methods_below(f).xClose(below(f));
  sqlite3_free(below(f));
  sqlite3_free(file_of(f).joined);
  file_of(f).joined = nullptr;
  return held != SQLITE_OK ? held : rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  give_way();
  return methods_below(f).xRead(below(f), buf, n, off);
}
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  File& file = file_of(f);
  const bool continues = file.held_size > 0 && n > 0 && off == file.held_at + file.held_size;
  const int total = file.held_size + n;
  if (continues && total > file.joined_size) {
    // Without room to join them the two go out one after the other, as they came.
    if (auto* grown = static_cast<unsigned char*>(sqlite3_realloc(file.joined, total)); grown != nullptr) {
      file.joined = grown;
      file.joined_size = total;
    }
  }
  if (continues && total <= file.joined_size) {
    // The write that continues the held one: both in one call.
    std::memcpy(file.joined, file.held, static_cast<std::size_t>(file.held_size));
    std::memcpy(file.joined + file.held_size, buf, static_cast<std::size_t>(n));
    const sqlite3_int64 at = file.held_at;
    file.held_size = 0;
    give_way();
    return methods_below(f).xWrite(below(f), file.joined, total, at);
  }
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  if (file.holds_small_writes && n > 0 && n <= kHeldMost) {
    std::memcpy(file.held, buf, static_cast<std::size_t>(n));
    file.held_size = n;
    file.held_at = off;
    return SQLITE_OK;
  }
  give_way();
  return methods_below(f).xWrite(below(f), buf, n, off);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return methods_below(f).xTruncate(below(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  // The kernel's own work of a sync (handing the written pages to the disk) runs on this core first.
  give_way();
  return methods_below(f).xSync(below(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return methods_below(f).xFileSize(below(f), size);
}
int x_lock(sqlite3_file* f, int level) {
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return methods_below(f).xLock(below(f), level);
}
int x_unlock(sqlite3_file* f, int level) {
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return methods_below(f).xUnlock(below(f), level);
}
int x_check_reserved(sqlite3_file* f, int* out) {
  return methods_below(f).xCheckReservedLock(below(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return methods_below(f).xFileControl(below(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
  return methods_below(f).xSectorSize(below(f));
}
int x_device(sqlite3_file* f) {
  return methods_below(f).xDeviceCharacteristics(below(f));
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return methods_below(f).xShmMap(below(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return methods_below(f).xShmLock(below(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) {
  methods_below(f).xShmBarrier(below(f));
}
int x_shm_unmap(sqlite3_file* f, int del) {
  return methods_below(f).xShmUnmap(below(f), del);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  if (const int rc = write_held(f); rc != SQLITE_OK) return rc;
  return methods_below(f).xFetch(below(f), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return methods_below(f).xUnfetch(below(f), off, p);
}

// One table per version of the layer below, so that SQLite never calls what that layer lacks.
constexpr sqlite3_io_methods methods_of(int version) {
  return {version,       x_close,      x_read,      x_write,       x_truncate,  x_sync,
          x_file_size,   x_lock,       x_unlock,    x_check_reserved, x_file_control, x_sector_size,
          x_device,      x_shm_map,    x_shm_lock,  x_shm_barrier, x_shm_unmap, x_fetch,
          x_unfetch};
}
constexpr sqlite3_io_methods kMethods[] = {methods_of(1), methods_of(2), methods_of(3)};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->base.pMethods = nullptr;
  file->holds_small_writes = (flags & SQLITE_OPEN_WAL) != 0;
  file->held_size = 0;
  file->held_at = 0;
  file->joined = nullptr;
  file->joined_size = 0;
  sqlite3_vfs* vfs = vfs_below();
  auto* real = static_cast<sqlite3_file*>(sqlite3_malloc(vfs->szOsFile));
  if (real == nullptr) return SQLITE_NOMEM;
  std::memset(real, 0, static_cast<std::size_t>(vfs->szOsFile));
  const int rc = vfs->xOpen(vfs, name, real, flags, out_flags);
  if (real->pMethods == nullptr) {
    sqlite3_free(real);
    return rc == SQLITE_OK ? SQLITE_CANTOPEN : rc;
  }
  // A failed open whose file still has methods is closed by SQLite through ours.
  file->below = real;
  const int version = real->pMethods->iVersion;
  file->base.pMethods = &kMethods[version < 1 ? 0 : version > 3 ? 2 : version - 1];
  return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync) {
  return vfs_below()->xDelete(vfs_below(), name, sync);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return vfs_below()->xAccess(vfs_below(), name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return vfs_below()->xFullPathname(vfs_below(), name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) {
  return vfs_below()->xDlOpen(vfs_below(), name);
}
void x_dl_error(sqlite3_vfs*, int n, char* out) {
  vfs_below()->xDlError(vfs_below(), n, out);
}
void (*x_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return vfs_below()->xDlSym(vfs_below(), h, sym);
}
void x_dl_close(sqlite3_vfs*, void* h) {
  vfs_below()->xDlClose(vfs_below(), h);
}
int x_randomness(sqlite3_vfs*, int n, char* out) {
  return vfs_below()->xRandomness(vfs_below(), n, out);
}
int x_sleep(sqlite3_vfs*, int us) {
  return vfs_below()->xSleep(vfs_below(), us);
}
int x_current_time(sqlite3_vfs*, double* out) {
  return vfs_below()->xCurrentTime(vfs_below(), out);
}
int x_last_error(sqlite3_vfs*, int n, char* out) {
  return vfs_below()->xGetLastError(vfs_below(), n, out);
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* vfs = vfs_below();
  if (vfs->iVersion >= 2 && vfs->xCurrentTimeInt64 != nullptr) return vfs->xCurrentTimeInt64(vfs, out);
  double days = 0;
  const int rc = vfs->xCurrentTime(vfs, &days);
  *out = static_cast<sqlite3_int64>(days * 86'400'000.0);
  return rc;
}

}  // namespace

const char* give_way_vfs() {
  static std::once_flag once;
  static sqlite3_vfs vfs{};
  std::call_once(once, [] {
    sqlite3_initialize();
    const sqlite3_vfs* usual = sqlite3_vfs_find(nullptr);
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(File));
    vfs.mxPathname = usual != nullptr ? usual->mxPathname : 512;
    vfs.zName = kName;
    vfs.xOpen = x_open;
    vfs.xDelete = x_delete;
    vfs.xAccess = x_access;
    vfs.xFullPathname = x_full_pathname;
    vfs.xDlOpen = x_dl_open;
    vfs.xDlError = x_dl_error;
    vfs.xDlSym = x_dl_sym;
    vfs.xDlClose = x_dl_close;
    vfs.xRandomness = x_randomness;
    vfs.xSleep = x_sleep;
    vfs.xCurrentTime = x_current_time;
    vfs.xGetLastError = x_last_error;
    vfs.xCurrentTimeInt64 = x_current_time_int64;
    (void)sqlite3_vfs_register(&vfs, 0);
  });
  return kName;
}

}  // namespace q7::kernel::db
