/*
 * The wake-up is a function-local static, built thread-safely on first use.
 */
#include "app/account_watch.h"

namespace q7::desktop::wiring {

kernel::Notify& account_pokes() {
  static kernel::Notify pokes;
  return pokes;
}

void poke_account() {
  account_pokes().notify_one();
}

}  // namespace q7::desktop::wiring
