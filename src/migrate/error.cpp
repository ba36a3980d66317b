/*
 * Builds the count mismatch error and turns each kind of error into the text shown to the user,
 * adding the stored detail or counts where the kind has them.
 */
#include "migrate/error.h"

#include <fmt/format.h>

namespace q7::migrate {

MigrateError MigrateError::mismatch(std::string what, std::uint64_t read, std::uint64_t accepted) {
  MigrateError e(Kind::Mismatch, std::move(what));
  e.read_ = read;
  e.accepted_ = accepted;
  return e;
}

std::string MigrateError::message() const {
  switch (kind_) {
    case Kind::NoLegacyData:
      return "старой Корвелы на этом компьютере нет";
    case Kind::LegacyRunning:
      return "старая Корвела ещё запущена — перенос подождёт, пока она закроется";
    case Kind::ReadLegacy:
      return fmt::format("не прочитали старую базу: {}", detail_);
    case Kind::WriteLocal:
      return fmt::format("не записали у себя: {}", detail_);
    case Kind::Rejected:
      return fmt::format("новая сторона не приняла данные: {}", detail_);
    case Kind::Mismatch:
      // With "очередь", 10 and 9 this reads "не сошлось: очередь: прочитали 10, принято 9".
      return fmt::format("не сошлось: {}: прочитали {}, принято {}", detail_, read_, accepted_);
    case Kind::ShuttingDown:
      return "программа закрывается — перенос продолжится при следующем запуске";
  }
  // Reached only if `kind_` holds none of the listed values.
  return {};
}

}  // namespace q7::migrate
