// The migration's one error type: seven cases, each shown by its Russian text.
#pragma once
#include "kernel/db.h"

#include <expected>

#include <cstdint>
#include <string>
#include <system_error>

namespace q7::migrate {

// A value made through the named factories, which pair each kind with the data its message uses;
// the constructor is private so that no other pairing arises.
class MigrateError {
 public:
  enum class Kind { NoLegacyData, LegacyRunning, ReadLegacy, WriteLocal, Rejected, Mismatch, ShuttingDown };

  static MigrateError no_legacy_data() { return MigrateError(Kind::NoLegacyData); }
  static MigrateError legacy_running() { return MigrateError(Kind::LegacyRunning); }
  static MigrateError read_legacy(std::string text) { return MigrateError(Kind::ReadLegacy, std::move(text)); }
  static MigrateError write_local(std::string text) { return MigrateError(Kind::WriteLocal, std::move(text)); }
  static MigrateError rejected(std::string text) { return MigrateError(Kind::Rejected, std::move(text)); }
  // `what` is "очередь" (the queue) or "файлы" (the files).
  static MigrateError mismatch(std::string what, std::uint64_t read, std::uint64_t accepted);
  static MigrateError shutting_down() { return MigrateError(Kind::ShuttingDown); }
  // Any database error counts as a failure to read the old data, so a failed write to the
  // program's own database needs `write_local` instead.
  static MigrateError from_db(const kernel::db::DbError& e) { return read_legacy(e.message); }
  // Keeps only the error's text, not its code, and files it as a failed local write.
  static MigrateError from_io(const std::error_code& e) { return write_local(e.message()); }

  Kind kind() const { return kind_; }
  // The payload text (ReadLegacy, WriteLocal, Rejected; what was counted for Mismatch).
  const std::string& detail() const { return detail_; }
  // Both counts are meaningful for Mismatch alone and stay zero for the other kinds.
  std::uint64_t read() const { return read_; }
  std::uint64_t accepted() const { return accepted_; }
  std::string message() const;

  // Compares detail and counts as well as the kind; to test for a kind, use `kind()`.
  friend bool operator==(const MigrateError&, const MigrateError&) = default;

 private:
  explicit MigrateError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t read_ = 0;
  std::uint64_t accepted_ = 0;
};

template <class T>
using Result = std::expected<T, MigrateError>;

}  // namespace q7::migrate
