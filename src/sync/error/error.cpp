/*
 * Turns failures from the file system and from SQLite into the sync error's cases and gives each
 * case its display text. The two conversions share one rule: a failure that means there is no room
 * to write becomes DiskFull, so callers test a single kind, and the rest keep their source error
 * as payload. message() then picks the text from whichever case is held.
 */
#include "sync/error/error.h"

#include <fmt/format.h>

#include <cerrno>

namespace q7::sync::error {

Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

Error Error::from_io(std::error_code code) {
  // ENOSPC is only a number, so the category is checked too: the same value from another category
  // stays Io.
  if (code.value() == ENOSPC &&
      (code.category() == std::generic_category() || code.category() == std::system_category())) {
    return Error(DiskFull{});
  }
  return Error(Io{code});
}

Error Error::from_db(kernel::db::DbError e) {
  // SQLITE_IOERR_SHMSIZE is compared with the extended code, since its primary code is the general
  // SQLITE_IOERR.
  if (e.is_sqlite() &&
      (e.code == SQLITE_FULL || e.code == SQLITE_AUTH || e.extended == SQLITE_IOERR_SHMSIZE)) {
    // The primary code stands in when no extended one was set, so sqlite_code() is non-zero here.
    return Error(DiskFull{}, e.extended != 0 ? e.extended : e.code);
  }
  return Error(Db{std::move(e)});
}

std::string Error::message() const {
  // One overload for each case: a case added to the variant does not compile until it has a text
  // here.
  struct Visitor {
    std::string operator()(const DiskFull& c) const {
      return fmt::format("на диске не хватает места: нужно {} байт, свободно {}", c.need, c.free);
    }
    std::string operator()(const Forbidden& c) const { return fmt::format("нет прав: {}", c.what); }
    std::string operator()(const NotFound& c) const { return fmt::format("не найдено: {}", c.what); }
    std::string operator()(const Offline&) const { return "нет сети"; }
    std::string operator()(const Server& c) const {
      return fmt::format("сервер ответил {}: {}", c.status_code, c.body);
    }
    std::string operator()(const BadRequest& c) const { return fmt::format("неверный запрос: {}", c.what); }
    std::string operator()(const Db& c) const { return fmt::format("база: {}", c.error.message); }
    std::string operator()(const Io& c) const { return fmt::format("файл: {}", c.code.message()); }
    std::string operator()(const Json& c) const { return fmt::format("json: {}", c.error.message); }
    std::string operator()(const RetryAfter& c) const {
      return fmt::format("сервер просит подождать {} мс", c.ms);
    }
    std::string operator()(const NewerSchema& c) const {
      return fmt::format("копия записана более новой версией программы: схема {}, эта версия знает {}",
                         c.have, c.known);
    }
  };
  return std::visit(Visitor{}, case_);
}

}  // namespace q7::sync::error
