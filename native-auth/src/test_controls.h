#pragma once
// The `__test` object of the test module: steers the stand-in sheets and reads what they were given.

#include <napi.h>

namespace q7::native_auth {

Napi::Object test_controls(Napi::Env env);

}  // namespace q7::native_auth
